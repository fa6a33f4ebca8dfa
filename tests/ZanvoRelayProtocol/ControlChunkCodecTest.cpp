// The chunk fast path held to the general control codec: the same wire bytes
// on random chunks, the same limit, and on reading either the general
// reader's value or a refusal that leaves the payload for the general reader.
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRelayProtocol/ControlChunkCodec.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

namespace zanvo {
namespace {

using Case = ControlChunkCodec::Case;
using Chunk = ControlChunkCodec::Chunk;
using uuid = boost::uuids::uuid;

constexpr Case bothCases[] = {Case::downloadChunk, Case::uploadChunk};

/// What the general codec writes for the same chunk, framed as message 252.
Bytes generalMessage(Case chunkCase, const uuid& id, uint32_t index, const Bytes& data) {
  Bytes json;
  if (chunkCase == Case::downloadChunk) {
    // The general message carries its data as text, so the Base64 step happens here. The fast path
    // takes the raw bytes and has to produce the same text itself.
    const ZanvoControlServerMessage message = ZanvoControlServerMessage::DownloadChunk{id, index, StrictBase64::encode(data)};
    json = ZanvoControlCodec::encode(message);
    const RFBServerMessage wrapped = RFBServerMessage::ZanvoControl{std::move(json)};
    return RFBWireCodec::encode(wrapped, RFBCutTextEncoding::utf8);
  }
  const ZanvoControlClientMessage message = ZanvoControlClientMessage::UploadChunk{id, index, StrictBase64::encode(data)};
  json = ZanvoControlCodec::encode(message);
  const RFBClientMessage wrapped = RFBClientMessage::ZanvoControl{std::move(json)};
  return RFBWireCodec::encode(wrapped, RFBCutTextEncoding::utf8);
}

// Common result type for both readers, so that one comparison covers the transfer ID, the index
// and the decoded bytes.
struct Read {
  Chunk chunk;
  Bytes data;
  bool operator==(const Read&) const = default;
};

/// The general reader's chunk, its Base64 decoded (nothing when it refuses
/// the payload or reads another message).
std::optional<Read> generalRead(Case chunkCase, const Bytes& payload) {
  try {
    // Stays empty when the payload decodes to some other message, which keeps that outcome apart
    // from a chunk whose data is an empty string.
    std::optional<std::pair<Chunk, std::string>> fields;
    if (chunkCase == Case::downloadChunk) {
      auto message = ZanvoControlCodec::decode<ZanvoControlServerMessage>(payload);
      if (auto* c = std::get_if<ZanvoControlServerMessage::DownloadChunk>(&message.value)) {
        fields.emplace(Chunk{c->transferID, c->chunkIndex}, c->dataBase64);
      }
    } else {
      auto message = ZanvoControlCodec::decode<ZanvoControlClientMessage>(payload);
      if (auto* c = std::get_if<ZanvoControlClientMessage::UploadChunk>(&message.value)) {
        fields.emplace(Chunk{c->transferID, c->chunkIndex}, c->dataBase64);
      }
    }
    if (!fields) return std::nullopt;
    // The general codec hands back the Base64 text undecoded, so bad Base64 shows up only here.
    // Counting it as a refusal puts this reader on the same terms as the fast one, which decodes
    // in the same call.
    std::optional<Bytes> data = StrictBase64::decode(fields->second);
    if (!data) return std::nullopt;
    return Read{fields->first, std::move(*data)};
  } catch (const ControlEnvelopeError&) {
    return std::nullopt;
  }
}

// Takes the payload by value because decodeInPlace replaces its contents with the decoded data.
// The caller's bytes stay usable for the next read, and after a success the local copy is itself
// the chunk's data.
std::optional<Read> fastRead(Case chunkCase, Bytes payload) {
  std::optional<Chunk> chunk = ControlChunkCodec::decodeInPlace(chunkCase, payload);
  if (!chunk) return std::nullopt;
  return Read{*chunk, std::move(payload)};
}

// The generator has a fixed seed and the fixture is built anew for each test, so a test draws the
// same sequence on each run and a failure can be repeated.
class ControlChunkCodecTest : public ::testing::Test {
 protected:
  uuid randomID() {
    uuid id{};
    for (auto& b : id.data) b = static_cast<uint8_t>(random());
    return id;
  }
  Bytes randomBytes(std::size_t length) {
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
  }
  uint32_t randomIndex() {
    // The edges sit where the number of decimal digits changes or reaches its largest, such as 9
    // to 10 and the ten-digit maximum. About a third of the draws come from them, since a plain
    // 32-bit draw would rarely give a short number.
    const uint32_t edges[] = {0, 1, 9, 10, 99999, std::numeric_limits<uint32_t>::max()};
    return random() % 3 == 0 ? edges[random() % 6] : static_cast<uint32_t>(random());
  }

  std::mt19937 random{2024};
};

TEST_F(ControlChunkCodecTest, WritesTheGeneralCodecsBytesOnRandomChunks) {
  // Lengths 0 to 4 cover the three Base64 endings: 3 bytes need no padding, 4 bytes leave one over
  // and take two signs, and 2 bytes take one. The larger fixed values straddle powers of two.
  std::vector<std::size_t> lengths = {0, 1, 2, 3, 4, 31, 32, 33, 65535, 65536};
  for (int i = 0; i < 300; ++i) lengths.push_back(random() % 3000);
  for (Case chunkCase : bothCases) {
    for (std::size_t length : lengths) {
      const uuid id = randomID();
      const uint32_t index = randomIndex();
      const Bytes data = randomBytes(length);
      SCOPED_TRACE(testing::Message() << ControlChunkCodec::caseName(chunkCase) << " " << length << " bytes #" << index);
      ASSERT_EQ(ControlChunkCodec::encodeMessage(chunkCase, id, index, data), generalMessage(chunkCase, id, index, data));
    }
  }
}

TEST_F(ControlChunkCodecTest, ChunksPastTheChannelsLimitAreRefusedAsTheGeneralCodecRefusesThem) {
  for (Case chunkCase : bothCases) {
    const uuid id = randomID();
    // The largest whole-group chunk that still fits 262144 bytes of JSON.
    const std::size_t overhead = generalMessage(chunkCase, id, 7, {}).size() - 8;
    // The overhead is the JSON size with empty data, after taking off the 8 framing bytes. The
    // index stays 7 throughout, so its digit count matches the measurement. Dividing by 4 first
    // drops an incomplete group: with 10 characters left, 10 / 4 * 3 gives 6 bytes, which take 8
    // characters.
    const std::size_t fits = (ZanvoControlCodec::maxPayloadBytes - overhead) / 4 * 3;
    const Bytes largest = randomBytes(fits);
    EXPECT_EQ(ControlChunkCodec::encodeMessage(chunkCase, id, 7, largest), generalMessage(chunkCase, id, 7, largest));
    // One more byte opens a new group of four characters, padding included, and fewer than four
    // are left, so the JSON must pass the limit.
    const Bytes tooLarge = randomBytes(fits + 1);
    std::optional<ControlEnvelopeError> fast, general;
    try {
      ControlChunkCodec::encodeMessage(chunkCase, id, 7, tooLarge);
    } catch (const ControlEnvelopeError& error) {
      fast = error;
    }
    try {
      generalMessage(chunkCase, id, 7, tooLarge);
    } catch (const ControlEnvelopeError& error) {
      general = error;
    }
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(general->kind(), ControlEnvelopeError::Kind::payloadTooLarge);
    // Comparing the optionals also catches a fast path that did not throw, because an empty value
    // differs from the general codec's error.
    EXPECT_EQ(fast, general);
  }
}

TEST_F(ControlChunkCodecTest, ReadsWhatItWritesWithTheGeneralReadersValue) {
  for (Case chunkCase : bothCases) {
    for (std::size_t length : {0, 1, 2, 3, 100, 65536}) {
      const uuid id = randomID();
      const uint32_t index = randomIndex();
      const Bytes data = randomBytes(length);
      Bytes message = ControlChunkCodec::encodeMessage(chunkCase, id, index, data);
      // Both readers expect the JSON alone, so the 8 bytes of message framing in front of it are
      // cut off.
      const Bytes payload(message.begin() + 8, message.end());
      const Read expected{Chunk{id, index}, data};
      EXPECT_EQ(generalRead(chunkCase, payload), expected);
      EXPECT_EQ(fastRead(chunkCase, payload), expected);
      // The other direction's case is not this one.
      const Case other = chunkCase == Case::downloadChunk ? Case::uploadChunk : Case::downloadChunk;
      EXPECT_EQ(fastRead(other, payload), std::nullopt);
    }
  }
}

const std::string idText = "0E4A6F1C-3B2D-4C5E-8F90-A1B2C3D4E5F6";

std::string downloadChunk(const std::string& fields) { return "{\"downloadChunk\":{" + fields + "}}"; }

TEST_F(ControlChunkCodecTest, OtherPlainFormsReadAsTheGeneralReaderReadsThem) {
  const std::string accepted[] = {
      // Another writer's key order and whitespace.
      "{\"downloadChunk\":{\"transferID\":\"" + idText + "\",\"chunkIndex\":3,\"dataBase64\":\"Zm9v\"}}",
      " {\n\t\"downloadChunk\" : { \"dataBase64\" : \"Zm9vYg==\" ,\r\n \"chunkIndex\" : 0 , \"transferID\" : \"" + idText +
          "\" } } \n",
      // The UUID in lower case, the largest index, no bytes at all.
      downloadChunk("\"chunkIndex\":4294967295,\"dataBase64\":\"\",\"transferID\":\"0e4a6f1c-3b2d-4c5e-8f90-a1b2c3d4e5f6\""),
  };
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    const Bytes payload = bytesOf(text);
    const std::optional<Read> general = generalRead(Case::downloadChunk, payload);
    // Without this check, two readers that both refused the text would compare equal and the test
    // would pass for the wrong reason.
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(fastRead(Case::downloadChunk, payload), general);
  }
}

TEST_F(ControlChunkCodecTest, AnyOtherFormIsLeftUntouchedForTheGeneralReader) {
  // These three fragments are valid on their own. Most cases below replace or repeat just one of
  // them, so the refusal can be traced to that change.
  const std::string id = "\"transferID\":\"" + idText + "\"";
  const std::string data = "\"dataBase64\":\"Zm9v\"";
  const std::string index = "\"chunkIndex\":3";
  // Some entries are near misses. 4294967296 is one past the largest 32-bit index. "Zh==" decodes
  // to the same byte as "Zg==" but leaves nonzero bits unused, so it is not the canonical
  // spelling. The braced UUID is 37 characters long and the cut one 35, against the usual 36. The
  // last entry is a valid chunk that only its trailing spaces push over the limit.
  const std::string declined[] = {
      // Forms the general reader accepts: escapes, repeated and foreign keys.
      downloadChunk(index + ",\"dataBase64\":\"Zm\\/v\"," + id),
      downloadChunk("\"chunk\\u0049ndex\":3," + data + "," + id),
      downloadChunk(index + "," + index + "," + data + "," + id),
      downloadChunk(index + "," + data + "," + id + ",\"extra\":1"),
      downloadChunk(index + "," + data + ",\"transferID\":\"0E4A6F1C-3B2D-4C5E-8F90-A1B2C3D4E5F\\u0036\""),
      "{\"downloadChunk\":{" + index + "," + data + "," + id + "},\"other\":{}}",
      "{\"\\u0064ownloadChunk\":{" + index + "," + data + "," + id + "}}",
      // Numbers the general reader takes for integers, and ones it refuses.
      downloadChunk("\"chunkIndex\":3.0," + data + "," + id),
      downloadChunk("\"chunkIndex\":3e0," + data + "," + id),
      downloadChunk("\"chunkIndex\":-0," + data + "," + id),
      downloadChunk("\"chunkIndex\":03," + data + "," + id),
      downloadChunk("\"chunkIndex\":4294967296," + data + "," + id),
      downloadChunk("\"chunkIndex\":99999999999," + data + "," + id),
      downloadChunk("\"chunkIndex\":\"3\"," + data + "," + id),
      // Absent, null and mistyped fields.
      downloadChunk(data + "," + id),
      downloadChunk("\"chunkIndex\":null," + data + "," + id),
      downloadChunk(index + ",\"dataBase64\":null," + id),
      downloadChunk(index + ",\"dataBase64\":[]," + id),
      // Texts that are not canonical Base64 or not a UUID.
      downloadChunk(index + ",\"dataBase64\":\"Zh==\"," + id),
      downloadChunk(index + ",\"dataBase64\":\"Zm9v YmFy\"," + id),
      downloadChunk(index + ",\"dataBase64\":\"Zm9v\\nYmFy\"," + id),
      downloadChunk(index + ",\"dataBase64\":\"Zm9\"," + id),
      downloadChunk(index + "," + data + ",\"transferID\":\"{" + idText.substr(1) + "}\""),
      downloadChunk(index + "," + data + ",\"transferID\":\"" + idText.substr(1) + "\""),
      // Not JSON, or more than one value.
      downloadChunk(index + "," + data + "," + id) + "x",
      downloadChunk(index + "," + data + "," + id + ","),
      "{\"downloadChunk\":{" + index + "," + data + "," + id + "}",
      "[" + downloadChunk(index + "," + data + "," + id) + "]",
      "",
      // The other direction's case.
      "{\"uploadChunk\":{" + index + "," + data + "," + id + "}}",
      // Past the channel's limit, whitespace making up the size.
      downloadChunk(index + "," + data + "," + id) + std::string(ZanvoControlCodec::maxPayloadBytes, ' '),
  };
  for (const std::string& text : declined) {
    // Cut short so that a failure in the last case does not print its hundreds of thousands of
    // spaces.
    SCOPED_TRACE(text.substr(0, 200));
    Bytes payload = bytesOf(text);
    EXPECT_EQ(ControlChunkCodec::decodeInPlace(Case::downloadChunk, payload), std::nullopt);
    // The general reader is given this same buffer after a refusal, so it must be intact. That
    // includes faults found behind the data, such as a bad transferID or the trailing x: by then
    // no decoded byte may have been left over the Base64 text.
    EXPECT_EQ(payload, bytesOf(text));
  }
}

}  // namespace
}  // namespace zanvo
