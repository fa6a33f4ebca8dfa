// The JSON forms of the display, listing-entry and transfer-metadata records.
#include "ZanvoRelayProtocol/ControlJson.hpp"
#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"
#include "ZanvoRelayProtocol/FileTransferMetadata.hpp"
#include "ZanvoRelayProtocol/RemoteFileEntry.hpp"

#include <nlohmann/json.hpp>

namespace zanvo {

// The scale is the one value here that is checked while writing; a name that is not valid UTF-8 is
// refused later, when the finished value is dumped to text.
void to_json(nlohmann::json& json, const DisplayDescriptor& display) {
  // Built aside and moved in at the end: a writer that throws halfway must
  // leave nothing allocated in `json`, which may be under construction.
  nlohmann::json out = nlohmann::json::object();
  out["id"] = display.id;
  out["name"] = display.name;
  out["width"] = display.width;
  out["height"] = display.height;
  out["originX"] = display.originX;
  out["originY"] = display.originY;
  out["isPrimary"] = display.isPrimary;
  // Throws for NaN or an infinity; `json` still holds its earlier value then, because the move
  // comes last.
  out["backingScaleFactor"] = controljson::number(display.backingScaleFactor);
  json = std::move(out);
}

// Fields are assigned one by one, so a throw part-way leaves `display` with a mix of new and old
// values; do not use it after a failure.
void from_json(const nlohmann::json& json, DisplayDescriptor& display) {
  const controljson::ObjectReader reader(json);
  // The target type sets the range: 4294967295 reads, while 4294967296 and -1 throw
  // `decodingFailed`.
  display.id = reader.required<uint32_t>("id");
  display.name = reader.required<std::string>("name");
  display.width = reader.required<int64_t>("width");
  display.height = reader.required<int64_t>("height");
  display.originX = reader.required<int64_t>("originX");
  display.originY = reader.required<int64_t>("originY");
  display.isPrimary = reader.required<bool>("isPrimary");
  // Only an absent or null scale becomes 1.0; a present value of the wrong type, such as a string,
  // still throws.
  display.backingScaleFactor = reader.optional<double>("backingScaleFactor", 1.0);
}

void to_json(nlohmann::json& json, const RemoteFileEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = entry.name;
  out["relativePath"] = entry.relativePath;
  out["isDirectory"] = entry.isDirectory;
  out["sizeBytes"] = entry.sizeBytes;
  // A time outside the years 0000-9999 throws here, before `json` is replaced.
  out["modifiedAt"] = controljson::date(entry.modifiedAt);
  json = std::move(out);
}

void from_json(const nlohmann::json& json, RemoteFileEntry& entry) {
  const controljson::ObjectReader reader(json);
  entry.name = reader.required<std::string>("name");
  entry.relativePath = reader.required<std::string>("relativePath");
  entry.isDirectory = reader.required<bool>("isDirectory");
  entry.sizeBytes = reader.required<int64_t>("sizeBytes");
  entry.modifiedAt = reader.required<WholeSecondDate>("modifiedAt");
}

// Divides and rounds up: 10 bytes in 4-byte chunks give 2 full chunks and a remainder, so 3; 8
// bytes give 2.
std::optional<uint32_t> chunkCount(int64_t totalSize, int64_t chunkSize) {
  // Must come before the division, which is undefined for a zero `chunkSize`.
  if (totalSize < 0 || chunkSize <= 0) return std::nullopt;
  // The remainder test rounds up without adding to `totalSize`; `totalSize + chunkSize - 1` could
  // overflow near the int64_t maximum.
  const int64_t count = totalSize / chunkSize + (totalSize % chunkSize == 0 ? 0 : 1);
  // With a `chunkSize` of 1, a `totalSize` of 4294967295 still fits, while 4294967296 gives
  // nothing instead of a count wrapped to 0.
  if (!std::in_range<uint32_t>(count)) return std::nullopt;
  return static_cast<uint32_t>(count);
}

void to_json(nlohmann::json& json, const FileUploadMetadata& metadata) {
  nlohmann::json out = nlohmann::json::object();
  out["transferID"] = controljson::uuid(metadata.transferID);
  out["relativePath"] = metadata.relativePath;
  out["totalSize"] = metadata.totalSize;
  out["totalChunks"] = metadata.totalChunks;
  out["sha256Hex"] = metadata.sha256Hex;
  // Goes through the enumeration's own `to_json`, which writes the raw-value string; the JSON
  // library would otherwise write an enum as its integer.
  out["conflictPolicy"] = metadata.conflictPolicy;
  // Tests presence, not value: a window of 0 is still written.
  if (metadata.acknowledgementWindow) out["acknowledgementWindow"] = *metadata.acknowledgementWindow;
  json = std::move(out);
}

void from_json(const nlohmann::json& json, FileUploadMetadata& metadata) {
  const controljson::ObjectReader reader(json);
  metadata.transferID = reader.required<boost::uuids::uuid>("transferID");
  metadata.relativePath = reader.required<std::string>("relativePath");
  metadata.totalSize = reader.required<int64_t>("totalSize");
  metadata.totalChunks = reader.required<uint32_t>("totalChunks");
  metadata.sha256Hex = reader.required<std::string>("sha256Hex");
  // An unknown policy string throws; it does not fall back to `failIfExists`.
  metadata.conflictPolicy = reader.optional<UploadConflictPolicy>("conflictPolicy", UploadConflictPolicy::failIfExists);
  // Without a fallback argument this is the overload returning `std::optional`, so an absent
  // window stays distinct from 0.
  metadata.acknowledgementWindow = reader.optional<int64_t>("acknowledgementWindow");
}

void to_json(nlohmann::json& json, const FileDownloadMetadata& metadata) {
  nlohmann::json out = nlohmann::json::object();
  out["transferID"] = controljson::uuid(metadata.transferID);
  out["requestID"] = controljson::uuid(metadata.requestID);
  out["fileName"] = metadata.fileName;
  out["totalSize"] = metadata.totalSize;
  out["totalChunks"] = metadata.totalChunks;
  out["sha256Hex"] = metadata.sha256Hex;
  json = std::move(out);
}

void from_json(const nlohmann::json& json, FileDownloadMetadata& metadata) {
  const controljson::ObjectReader reader(json);
  metadata.transferID = reader.required<boost::uuids::uuid>("transferID");
  metadata.requestID = reader.required<boost::uuids::uuid>("requestID");
  metadata.fileName = reader.required<std::string>("fileName");
  metadata.totalSize = reader.required<int64_t>("totalSize");
  metadata.totalChunks = reader.required<uint32_t>("totalChunks");
  metadata.sha256Hex = reader.required<std::string>("sha256Hex");
}

}  // namespace zanvo
