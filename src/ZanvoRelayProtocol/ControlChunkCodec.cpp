#include "ZanvoRelayProtocol/ControlChunkCodec.hpp"

#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBWriter.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/UUIDText.hpp"

#include <charconv>
#include <cstring>

namespace zanvo {

namespace {

// The general writer's text for these three fields: keys in sorted order,
// no whitespace (the UUID and Base64 texts need no escapes).
constexpr std::string_view openCase = "{\"";
constexpr std::string_view openIndex = "\":{\"chunkIndex\":";
constexpr std::string_view openData = ",\"dataBase64\":\"";
constexpr std::string_view openID = "\",\"transferID\":\"";
constexpr std::string_view close = "\"}}";

constexpr uint8_t controlMessageType = 252;
constexpr std::size_t controlHeaderBytes = 8;
constexpr std::size_t uuidTextLength = 36;

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

/// A forward reader over the JSON text of one payload.
class Scanner {
 public:
  Scanner(const uint8_t* begin, const uint8_t* end) : at_(begin), end_(end) {}

  bool atEnd() {
    skipSpace();
    return at_ == end_;
  }

  bool take(char c) {
    skipSpace();
    if (at_ == end_ || *at_ != static_cast<uint8_t>(c)) return false;
    ++at_;
    return true;
  }

  /// The text up to the next quote: the string's text when it holds no
  /// escape (callers compare it with texts that hold no backslash).
  std::optional<std::string_view> plainString() {
    if (!take('"')) return std::nullopt;
    const void* quote = std::memchr(at_, '"', static_cast<std::size_t>(end_ - at_));
    if (quote == nullptr) return std::nullopt;
    const auto* stop = static_cast<const uint8_t*>(quote);
    const std::string_view text(reinterpret_cast<const char*>(at_), static_cast<std::size_t>(stop - at_));
    at_ = stop + 1;
    return text;
  }

  /// A JSON integer of plain digits (no sign, fraction or exponent) within 32 bits.
  std::optional<uint32_t> plainIndex() {
    skipSpace();
    const uint8_t* start = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const auto digits = static_cast<std::size_t>(at_ - start);
    // JSON has no leading zeros; a fraction or exponent after the digits
    // makes the next token fail to match.
    if (digits == 0 || digits > 10 || (digits > 1 && *start == '0')) return std::nullopt;
    uint64_t value = 0;
    for (const uint8_t* d = start; d != at_; ++d) value = value * 10 + (*d - '0');
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
  }

 private:
  void skipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  const uint8_t* at_;
  const uint8_t* end_;
};

struct ScannedChunk {
  ControlChunkCodec::Chunk chunk;
  std::string_view dataBase64;
};

std::optional<ScannedChunk> scan(std::string_view name, const Bytes& payload) {
  Scanner in(payload.data(), payload.data() + payload.size());
  if (!in.take('{')) return std::nullopt;
  const std::optional<std::string_view> outerKey = in.plainString();
  if (outerKey != name || !in.take(':') || !in.take('{')) return std::nullopt;
  std::optional<uint32_t> index;
  std::optional<boost::uuids::uuid> transferID;
  std::optional<std::string_view> data;
  for (int field = 0; field < 3; ++field) {
    if (field > 0 && !in.take(',')) return std::nullopt;
    const std::optional<std::string_view> key = in.plainString();
    if (!key || !in.take(':')) return std::nullopt;
    // Each field once: a repeated key is left to the general reader.
    if (*key == "chunkIndex" && !index) {
      index = in.plainIndex();
      if (!index) return std::nullopt;
    } else if (*key == "dataBase64" && !data) {
      data = in.plainString();
      // Canonical Base64 holds neither escapes nor control characters.
      if (!data || !StrictBase64::isCanonical(*data)) return std::nullopt;
    } else if (*key == "transferID" && !transferID) {
      const std::optional<std::string_view> text = in.plainString();
      if (!text || text->size() != uuidTextLength) return std::nullopt;
      transferID = parseUUIDText(*text);
      if (!transferID) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!in.take('}') || !in.take('}') || !in.atEnd()) return std::nullopt;
  return ScannedChunk{{*transferID, *index}, *data};
}

}  // namespace

std::string_view ControlChunkCodec::caseName(Case chunkCase) {
  return chunkCase == Case::downloadChunk ? "downloadChunk" : "uploadChunk";
}

Bytes ControlChunkCodec::encodeMessage(Case chunkCase, const boost::uuids::uuid& transferID, uint32_t chunkIndex,
                                       ByteView data) {
  char digits[10];
  const auto [digitsEnd, unused] = std::to_chars(digits, digits + sizeof digits, chunkIndex);
  const std::string_view indexText(digits, static_cast<std::size_t>(digitsEnd - digits));
  const std::string idText = uuidText(transferID);
  const std::string_view name = caseName(chunkCase);
  const std::size_t dataLength = StrictBase64::encodedLength(data.size());
  const std::size_t jsonLength = openCase.size() + name.size() + openIndex.size() + indexText.size() +
                                 openData.size() + dataLength + openID.size() + idText.size() + close.size();
  const auto limit = static_cast<std::size_t>(RFBLimits{}.maxControlPayloadBytes);
  if (jsonLength > limit) throw ControlEnvelopeError::payloadTooLarge(jsonLength, limit);

  RFBWriter header(static_cast<std::ptrdiff_t>(controlHeaderBytes + jsonLength));
  header.writeUInt8(controlMessageType);
  header.writePadding(3);
  header.writeUInt32(static_cast<uint32_t>(jsonLength));
  Bytes message = header.take();
  message.resize(controlHeaderBytes + jsonLength);
  char* out = reinterpret_cast<char*>(message.data() + controlHeaderBytes);
  out = put(out, openCase);
  out = put(out, name);
  out = put(out, openIndex);
  out = put(out, indexText);
  out = put(out, openData);
  StrictBase64::encodeInto(data, out);
  out += dataLength;
  out = put(out, openID);
  out = put(out, idText);
  put(out, close);
  return message;
}

std::optional<ControlChunkCodec::Chunk> ControlChunkCodec::decodeInPlace(Case chunkCase, Bytes& payload) {
  if (payload.size() > static_cast<std::size_t>(RFBLimits{}.maxControlPayloadBytes)) return std::nullopt;
  const std::optional<ScannedChunk> scanned = scan(caseName(chunkCase), payload);
  if (!scanned) return std::nullopt;
  // Checked whole before the first byte is written, so this cannot fail
  // half-way; the decoded bytes move to the front of the payload.
  const std::optional<std::size_t> written = StrictBase64::decodeInto(scanned->dataBase64, payload.data());
  if (!written) return std::nullopt;
  payload.resize(*written);
  return scanned->chunk;
}

}  // namespace zanvo
