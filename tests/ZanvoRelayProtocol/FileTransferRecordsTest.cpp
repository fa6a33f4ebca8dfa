/*
 * Checks how file-transfer and display records are written as JSON and read back through
 * ControlEnvelopeCodec. decoded and refuses hand plain JSON text to the decoder, while
 * roundTripped encodes a value, skips the four bytes in front of the JSON and decodes the rest.
 * Together the tests settle which keys may be missing and what value then applies, which are left
 * out on writing, and which bad values make the whole record fail with decodingFailed.
 */
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"
#include "ZanvoRelayProtocol/FileTransferMetadata.hpp"
#include "ZanvoRelayProtocol/RemoteFileEntry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zanvo {
namespace {

using namespace std::chrono;
using nlohmann::json;

// The text has to be a valid UUID, because the optional is dereferenced unchecked while the
// globals are being initialised.
const boost::uuids::uuid transferID = *parseUUIDText("0E4A6F1C-3B2D-4C5E-8F90-A1B2C3D4E5F6");
const boost::uuids::uuid requestID = *parseUUIDText("11111111-2222-4333-8444-555555555555");

template <class T>
T decoded(const std::string& text) {
  return ControlEnvelopeCodec::decode<T>(bytesOf(text));
}

// True just for decodingFailed. A successful decode or another ControlEnvelopeError gives false,
// and an exception of another type escapes and fails the test.
template <class T>
bool refuses(const std::string& text) {
  try {
    ControlEnvelopeCodec::decode<T>(bytesOf(text));
  } catch (const ControlEnvelopeError& error) {
    return error == ControlEnvelopeError::decodingFailed();
  }
  return false;
}

template <class T>
T roundTripped(const T& value) {
  // The view made below points into this buffer, so it needs a name that outlives the decode call.
  const Bytes envelope = ControlEnvelopeCodec::encode(value);
  return ControlEnvelopeCodec::decode<T>(ByteView(envelope).subspan(4));
}

TEST(FileTransferPolicyTest, CasesTitlesAndPermissions) {
  EXPECT_EQ(allCases<FileTransferPolicy>(),
            (std::array{FileTransferPolicy::disabled, FileTransferPolicy::downloadOnly, FileTransferPolicy::readWrite}));
  EXPECT_EQ(displayTitle(FileTransferPolicy::disabled), "Off");
  EXPECT_EQ(displayTitle(FileTransferPolicy::downloadOnly), "Download Only");
  EXPECT_EQ(displayTitle(FileTransferPolicy::readWrite), "Upload & Download");
  EXPECT_FALSE(allowsDownload(FileTransferPolicy::disabled));
  EXPECT_FALSE(allowsUpload(FileTransferPolicy::disabled));
  EXPECT_TRUE(allowsDownload(FileTransferPolicy::downloadOnly));
  EXPECT_FALSE(allowsUpload(FileTransferPolicy::downloadOnly));
  EXPECT_TRUE(allowsUpload(FileTransferPolicy::readWrite));
  EXPECT_EQ(fromRawValue<FileTransferPolicy>("readWrite"), FileTransferPolicy::readWrite);
  EXPECT_EQ(fromRawValue<FileTransferPolicy>("ReadWrite"), std::nullopt);
  EXPECT_EQ(fromRawValue<UploadConflictPolicy>("keepBoth"), UploadConflictPolicy::keepBoth);
  EXPECT_EQ(fromRawValue<UploadConflictPolicy>("overwrite"), std::nullopt);
  // Going through allCases ties the raw name, its lookup and its JSON form together for each
  // listed code.
  for (auto code : allCases<TransferErrorCode>()) {
    EXPECT_EQ(fromRawValue<TransferErrorCode>(rawValue(code)), code);
    EXPECT_EQ(json(code), json(std::string(rawValue(code))));
  }
  EXPECT_EQ(rawValue(TransferErrorCode::integrityMismatch), "integrityMismatch");
}

TEST(DisplayDescriptorTest, ScaleDefaultsToOneAndNegativeOriginsRoundTrip) {
  const std::string base = R"("id":7,"name":"Studio Display","width":5120,"height":2880,"originX":-2560,"originY":-120,"isPrimary":false)";
  const DisplayDescriptor withoutScale = decoded<DisplayDescriptor>("{" + base + "}");
  EXPECT_EQ(withoutScale.backingScaleFactor, 1.0);
  EXPECT_EQ(withoutScale.originX, -2560);
  EXPECT_EQ(decoded<DisplayDescriptor>("{" + base + R"(,"backingScaleFactor":null})").backingScaleFactor, 1.0);
  const DisplayDescriptor retina = decoded<DisplayDescriptor>("{" + base + R"(,"backingScaleFactor":2})");
  EXPECT_EQ(retina.backingScaleFactor, 2.0);
  EXPECT_EQ(roundTripped(retina), retina);
  EXPECT_EQ(json(retina).size(), 8u);
}

TEST(DisplayDescriptorTest, MalformedObjectsFail) {
  // 4294967296 is one more than a uint32_t holds. 1e400 overflows a double, which the JSON parser
  // itself rejects, and that too has to reach the caller as decodingFailed.
  const std::string refused[] = {
      R"({"name":"A","width":1,"height":1,"originX":0,"originY":0,"isPrimary":true})",
      R"({"id":4294967296,"name":"A","width":1,"height":1,"originX":0,"originY":0,"isPrimary":true})",
      R"({"id":-1,"name":"A","width":1,"height":1,"originX":0,"originY":0,"isPrimary":true})",
      R"({"id":1,"name":"A","width":1.5,"height":1,"originX":0,"originY":0,"isPrimary":true})",
      R"({"id":1,"name":"A","width":1,"height":1,"originX":0,"originY":0,"isPrimary":1})",
      R"({"id":1,"name":5,"width":1,"height":1,"originX":0,"originY":0,"isPrimary":true})",
      R"({"id":1,"name":"A","width":1,"height":1,"originX":0,"originY":0,"isPrimary":true,"backingScaleFactor":"2"})",
      R"({"id":1,"name":"A","width":1,"height":1,"originX":0,"originY":0,"isPrimary":true,"backingScaleFactor":1e400})",
  };
  for (const auto& text : refused) EXPECT_TRUE(refuses<DisplayDescriptor>(text)) << text;
  // An integral number written as a float reads as that integer.
  EXPECT_EQ(decoded<DisplayDescriptor>(
                R"({"id":1.0,"name":"A","width":1,"height":1,"originX":0,"originY":0,"isPrimary":true})")
                .id,
            1u);
}

TEST(RemoteFileEntryTest, DatesTravelAsWholeSecondInternetDates) {
  const RemoteFileEntry entry{"notes.txt", "docs/notes.txt", false, 1234,
                              sys_days(year{2025} / March / 1) + hours{9} + minutes{30}};
  const json written = entry;
  EXPECT_EQ(written["modifiedAt"], "2025-03-01T09:30:00Z");
  EXPECT_EQ(written.size(), 5u);
  EXPECT_EQ(roundTripped(entry), entry);
  EXPECT_TRUE(refuses<RemoteFileEntry>(
      R"({"name":"a","relativePath":"a","isDirectory":false,"sizeBytes":1,"modifiedAt":"2025-03-01T09:30:00.250Z"})"));
  EXPECT_TRUE(refuses<RemoteFileEntry>(R"({"name":"a","relativePath":"a","isDirectory":false,"sizeBytes":1})"));
  // 1740821400 is the Unix time of the same moment as entry, but a date is accepted as text alone.
  EXPECT_TRUE(refuses<RemoteFileEntry>(
      R"({"name":"a","relativePath":"a","isDirectory":false,"sizeBytes":1,"modifiedAt":1740821400})"));

  RemoteFileEntry farFuture = entry;
  // An Internet date has room for four year digits, so encoding has to throw instead of sending a
  // record without a usable date.
  farFuture.modifiedAt = sys_days(year{12000} / January / 1);
  EXPECT_THROW(ControlEnvelopeCodec::encode(farFuture), ControlEnvelopeError);
}

TEST(FileUploadMetadataTest, OptionalKeysDefaultAndAreLeftOutWhenEmpty) {
  // The UUID is lower case here and is written back in upper case below, so compare parsed values,
  // not texts.
  const auto metadata = decoded<FileUploadMetadata>(
      R"({"transferID":"0e4a6f1c-3b2d-4c5e-8f90-a1b2c3d4e5f6","relativePath":"in/a.bin","totalSize":65537,"totalChunks":2,"sha256Hex":"ABCDEF"})");
  EXPECT_EQ(metadata.transferID, transferID);
  EXPECT_EQ(metadata.conflictPolicy, UploadConflictPolicy::failIfExists);
  EXPECT_EQ(metadata.acknowledgementWindow, std::nullopt);
  EXPECT_EQ(metadata.sha256Hex, "ABCDEF");  // kept as sent; the receiver lower-cases it to compare

  const json written = metadata;
  // The default is written out although the input had no such key; the window, which has no
  // default, is left out.
  EXPECT_EQ(written["conflictPolicy"], "failIfExists");
  // contains is needed here: operator[] on a const json requires the key to exist.
  EXPECT_FALSE(written.contains("acknowledgementWindow"));
  EXPECT_EQ(written["transferID"], "0E4A6F1C-3B2D-4C5E-8F90-A1B2C3D4E5F6");

  FileUploadMetadata windowed = metadata;
  windowed.acknowledgementWindow = 8;
  windowed.conflictPolicy = UploadConflictPolicy::keepBoth;
  EXPECT_EQ(json(windowed)["acknowledgementWindow"], 8);
  EXPECT_EQ(roundTripped(windowed), windowed);
}

TEST(FileUploadMetadataTest, MalformedMetadataFails) {
  // An open object ending in a comma; the cases that use it supply the rest and the closing brace.
  const std::string prefix = R"({"transferID":"0E4A6F1C-3B2D-4C5E-8F90-A1B2C3D4E5F6","relativePath":"a","totalSize":1,)";
  const std::string refused[] = {
      prefix + R"("totalChunks":1,"sha256Hex":"x","conflictPolicy":"overwrite"})",
      prefix + R"("totalChunks":-1,"sha256Hex":"x"})",
      prefix + R"("totalChunks":4294967296,"sha256Hex":"x"})",
      prefix + R"("sha256Hex":"x"})",
      prefix + R"("totalChunks":1,"sha256Hex":"x","acknowledgementWindow":"8"})",
      R"({"transferID":"0E4A6F1C3B2D4C5E8F90A1B2C3D4E5F6","relativePath":"a","totalSize":1,"totalChunks":1,"sha256Hex":"x"})",
  };
  for (const auto& text : refused) EXPECT_TRUE(refuses<FileUploadMetadata>(text)) << text;
}

TEST(FileUploadMetadataTest, ChunkCountsRoundUp) {
  // Division rounded up: 65537 / 65536 gives one full chunk and one of a single byte, and an empty
  // file has no chunks.
  EXPECT_EQ(chunkCount(0, 65536), 0u);
  EXPECT_EQ(chunkCount(1, 65536), 1u);
  EXPECT_EQ(chunkCount(65536, 65536), 1u);
  EXPECT_EQ(chunkCount(65537, 65536), 2u);
  EXPECT_EQ(chunkCount(-1, 65536), std::nullopt);
  // The size is 2^48 bytes, which fits int64_t, but it needs 2^32 chunks, one more than a uint32_t
  // can count.
  EXPECT_EQ(chunkCount(int64_t{65536} * 4294967296, 65536), std::nullopt);
}

TEST(FileDownloadMetadataTest, EveryKeyIsRequired) {
  const FileDownloadMetadata metadata{transferID, requestID, "report.pdf", 0, 0,
                                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
  EXPECT_EQ(roundTripped(metadata), metadata);
  const json written = metadata;
  EXPECT_EQ(written.size(), 6u);
  // Each pass removes one key from a fresh copy of an object known to decode, so the missing key
  // is the sole reason for the refusal.
  for (const auto& [key, value] : written.items()) {
    json missing = written;
    missing.erase(key);
    EXPECT_TRUE(refuses<FileDownloadMetadata>(missing.dump())) << key;
  }
}

}  // namespace
}  // namespace zanvo
