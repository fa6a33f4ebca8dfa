/*
 * Pins down the JSON form of control messages in both directions: an object with one known key
 * that names the case, whose value holds the fields. Sample constants and two list functions feed
 * a round trip that encodes, decodes and compares. Other tests use literal text, so an encoder and
 * decoder that changed together would still be caught. Refusals go through a helper that turns a
 * thrown ControlEnvelopeError into a value to compare. Size limits are tested on both sides of the
 * boundary, for reading and for writing.
 */
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace zanvo {
namespace {

using namespace std::chrono;
using nlohmann::json;
using Client = ZanvoControlClientMessage;
using Server = ZanvoControlServerMessage;

// The optional is dereferenced unchecked during program start, so the literal has to parse.
// Constants further down are built from idA and idB, which works only because objects in one
// source file are initialised in order of definition.
const boost::uuids::uuid idA = *parseUUIDText("0E4A6F1C-3B2D-4C5E-8F90-A1B2C3D4E5F6");
const boost::uuids::uuid idB = *parseUUIDText("11111111-2222-4333-8444-555555555555");
// The same identifier as idA, in the uppercase form the encoder writes. It is spliced into
// payloads and also compared with written output.
const std::string idAText = "0E4A6F1C-3B2D-4C5E-8F90-A1B2C3D4E5F6";

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// M cannot be deduced from the argument, so the caller names the direction, Client or Server, and
// with it the set of case names that is accepted.
template <class M>
M controlDecoded(const std::string& payload) {
  return ZanvoControlCodec::decode<M>(bytesOf(payload));
}

// Gives the error that decoding threw, or nullopt if the payload was accepted, so comparing the
// result with an expected error also fails on acceptance. An exception of another type is not
// caught here and fails the test by escaping.
template <class M>
std::optional<ControlEnvelopeError> failure(const std::string& payload) {
  try {
    ZanvoControlCodec::decode<M>(bytesOf(payload));
  } catch (const ControlEnvelopeError& error) {
    return error;
  }
  return std::nullopt;
}

const DisplayDescriptor display{7, "Side", 2560, 1440, -2560, 0, false, 1.5};
// Midnight UTC on 1 March 2025 plus nine hours, on a whole second, to match the text
// 2025-03-01T09:00:00Z used further down.
const RemoteFileEntry entry{"a.txt", "docs/a.txt", false, 42, sys_days(year{2025} / March / 1) + hours{9}};
const FileUploadMetadata upload{idA, "docs/a.bin", 65537, 2, std::string(64, 'a'), UploadConflictPolicy::keepBoth, 8};
const FileDownloadMetadata download{idB, idA, "a.bin", 10, 1, std::string(64, 'b')};

// A new case has to be added here by hand, or the round trip will not cover it. ListDirectory and
// DownloadFile appear with and without their optional fields. The index 4294967295 is the largest
// unsigned 32-bit value.
std::vector<Client> everyClientMessage() {
  return {
      Client::SelectDisplay{2},
      Client::SetVideoMode{VideoCodecPreference::automatic},
      Client::SetVideoMode{VideoCodecPreference::losslessZRLE},
      Client::ListDirectory{idA, "", std::nullopt, std::nullopt},
      Client::ListDirectory{idA, "docs", "page-2", 100},
      Client::DownloadFile{idA, "docs/a.txt", std::nullopt},
      Client::DownloadFile{idA, "docs/a.txt", 8},
      Client::DownloadAck{idB, 4294967295u},
      Client::UploadStart{upload},
      Client::UploadChunk{idA, 0, StrictBase64::encode(bytesOf("chunk"))},
      Client::CancelTransfer{idB},
  };
}

// Lists appear both empty and filled, and optional fields both set and unset. The directory
// listing repeats one entry, so a reader that dropped duplicates would fail the comparison.
std::vector<Server> everyServerMessage() {
  return {
      Server::RemoteInputChanged{true},
      Server::DisplaysUpdated{{display}, 7u},
      Server::DisplaysUpdated{{}, std::nullopt},
      Server::VideoModeActive{"HEVC (fallback)", 12000000},
      Server::SessionMetrics{17.25, 8000000, "H.264"},
      Server::ControlError{"selectDisplay", "Display 9 is not available"},
      Server::DirectoryListing{idA, "docs", {entry, entry}, "next"},
      Server::DirectoryListing{idA, "", {}, std::nullopt},
      Server::DownloadStart{download},
      Server::DownloadChunk{idB, 3, StrictBase64::encode(Bytes(100, 0xAB))},
      Server::UploadAck{idA, 1, true, "docs/a 2.bin"},
      Server::UploadAck{idA, 0, false, std::nullopt},
      Server::TransferError{idA, idB, "Too many active downloads", TransferErrorCode::policyDenied},
      Server::TransferError{std::nullopt, std::nullopt, "Invalid base64 chunk payload", std::nullopt},
  };
}

TEST(ZanvoControlCodecTest, EveryMessageOfBothDirectionsRoundTrips) {
  for (const auto& message : everyClientMessage()) {
    SCOPED_TRACE(message.caseName());
    EXPECT_EQ(ZanvoControlCodec::decode<Client>(ZanvoControlCodec::encode(message)), message);
  }
  for (const auto& message : everyServerMessage()) {
    SCOPED_TRACE(message.caseName());
    EXPECT_EQ(ZanvoControlCodec::decode<Server>(ZanvoControlCodec::encode(message)), message);
  }
}

TEST(ZanvoControlCodecTest, GoldenTexts) {
  // Comparing the whole text also fixes that no spaces are written.
  EXPECT_EQ(text(ZanvoControlCodec::encode(Client(Client::SelectDisplay{2}))), R"({"selectDisplay":{"displayID":2}})");
  EXPECT_EQ(text(ZanvoControlCodec::encode(Client(Client::SetVideoMode{VideoCodecPreference::hevc}))),
            R"({"setVideoMode":{"_0":"hevc"}})");
  EXPECT_EQ(text(ZanvoControlCodec::encode(Server(Server::RemoteInputChanged{false}))),
            R"({"remoteInputChanged":{"_0":false}})");
  EXPECT_EQ(text(ZanvoControlCodec::encode(Server(Server::TransferError{{}, {}, "Disk full", {}}))),
            R"({"transferError":{"message":"Disk full"}})");
  // The wire name of automatic is "auto". Letter case counts: "Auto" is refused in
  // MalformedPayloadsFail.
  EXPECT_EQ(controlDecoded<Client>(R"({"setVideoMode":{"_0":"auto"}})"), Client(Client::SetVideoMode{VideoCodecPreference::automatic}));
}

// The default json object sorts its keys, so its text would not match the key order of these
// payloads. They are only decoded, and the written form is checked by key at the end.
TEST(ZanvoControlCodecTest, GoldenTextsOfTheTransferExchangeDecode) {
  EXPECT_EQ(controlDecoded<Client>(R"({"uploadStart":{"_0":{"transferID":")" + idAText +
                            R"(","relativePath":"docs/a.bin","totalSize":65537,"totalChunks":2,"sha256Hex":")" +
                            std::string(64, 'a') + R"(","conflictPolicy":"keepBoth","acknowledgementWindow":8}}})"),
            Client(Client::UploadStart{upload}));
  // The lowercase identifier must decode to the same idA: reading accepts either letter case,
  // while writing gives uppercase.
  EXPECT_EQ(controlDecoded<Server>(R"({"uploadAck":{"transferID":"0e4a6f1c-3b2d-4c5e-8f90-a1b2c3d4e5f6","chunkIndex":1,"completed":true,"resolvedRelativePath":"docs/a 2.bin"}})"),
            Server(Server::UploadAck{idA, 1, true, "docs/a 2.bin"}));
  // The payload has no key for the last field of DirectoryListing, which therefore has to come out
  // as nullopt.
  EXPECT_EQ(controlDecoded<Server>(R"({"directoryListing":{"requestID":")" + idAText +
                            R"(","relativePath":"docs","entries":[{"name":"a.txt","relativePath":"docs/a.txt","isDirectory":false,"sizeBytes":42,"modifiedAt":"2025-03-01T09:00:00Z"}]}})"),
            Server(Server::DirectoryListing{idA, "docs", {entry}, std::nullopt}));
  // Converting straight to json skips encode and its text, so single values can be looked up.
  const json written = Server(Server::DirectoryListing{idA, "docs", {entry}, std::nullopt});
  EXPECT_EQ(written["directoryListing"]["entries"][0]["modifiedAt"], "2025-03-01T09:00:00Z");
  EXPECT_EQ(written["directoryListing"]["requestID"], idAText);
}

TEST(ZanvoControlCodecTest, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
  const json listing = Client(Client::ListDirectory{idA, "", std::nullopt, std::nullopt});
  // Counting the keys is what rules out optionals written as null: those would make it 4.
  EXPECT_EQ(listing["listDirectory"].size(), 2u);
  EXPECT_TRUE(listing["listDirectory"].contains("requestID"));
  EXPECT_TRUE(listing["listDirectory"].contains("relativePath"));
  // Null stands for absent only where a field is optional; the required "_0" of setVideoMode is
  // refused when null.
  EXPECT_EQ(controlDecoded<Client>(R"({"listDirectory":{"requestID":")" + idAText +
                            R"(","relativePath":"x","cursor":null,"limit":null}})"),
            Client(Client::ListDirectory{idA, "x", std::nullopt, std::nullopt}));
  const auto error = controlDecoded<Server>(R"({"transferError":{"message":"m"}})");
  EXPECT_EQ(error, Server(Server::TransferError{std::nullopt, std::nullopt, "m", std::nullopt}));
}

TEST(ZanvoControlCodecTest, ExactlyOneCaseNameIsRequired) {
  // Unknown keys are ignored both beside the case name and among its fields, so a peer may send
  // additional ones.
  EXPECT_EQ(controlDecoded<Client>(R"({"selectDisplay":{"displayID":1},"extra":true})"), Client(Client::SelectDisplay{1}));
  EXPECT_EQ(controlDecoded<Client>(R"({"selectDisplay":{"displayID":1,"later":"x"}})"), Client(Client::SelectDisplay{1}));
  // These fail for having no known case name, or two of them, for a body or top level that is not
  // an object, or for a missing field.
  const std::string refused[] = {
      "{}",
      R"({"extra":true})",
      R"({"selectDisplay":{"displayID":1},"cancelTransfer":{"transferID":")" + idAText + R"("}})",
      R"({"selectDisplay":null})",
      R"({"selectDisplay":[1]})",
      R"({"selectDisplay":{}})",
      R"(["selectDisplay"])",
      R"("selectDisplay")",
      R"({"remoteInputChanged":{"_0":true}})",  // a host message is no viewer message
  };
  for (const auto& payload : refused) {
    EXPECT_EQ(failure<Client>(payload), ControlEnvelopeError::decodingFailed()) << payload;
  }
  EXPECT_EQ(failure<Server>(R"({"selectDisplay":{"displayID":1}})"), ControlEnvelopeError::decodingFailed());
}

TEST(ZanvoControlCodecTest, MalformedPayloadsFail) {
  // The index -1 and 4294967296, one past the unsigned 32-bit range, must fail instead of wrapping
  // to 4294967295 and 0. A number in quotes or a fraction is not converted to an integer either.
  const std::string client[] = {
      R"({"setVideoMode":{"_0":"vp9"}})",
      R"({"setVideoMode":{"_0":"Auto"}})",
      R"({"setVideoMode":{"_0":null}})",
      R"({"uploadChunk":{"transferID":")" + idAText + R"(","chunkIndex":-1,"dataBase64":""}})",
      R"({"uploadChunk":{"transferID":")" + idAText + R"(","chunkIndex":4294967296,"dataBase64":""}})",
      R"({"uploadChunk":{"transferID":")" + idAText + R"(","chunkIndex":0}})",
      R"({"uploadChunk":{"transferID":"not-a-uuid","chunkIndex":0,"dataBase64":""}})",
      R"({"downloadAck":{"transferID":")" + idAText + R"(","chunkIndex":"1"}})",
      R"({"selectDisplay":{"displayID":-1}})",
      R"({"listDirectory":{"requestID":")" + idAText + R"(","relativePath":"x","limit":1.5}})",
      R"({"uploadStart":{"_0":{"transferID":")" + idAText + R"("}}})",
  };
  for (const auto& payload : client) {
    EXPECT_EQ(failure<Client>(payload), ControlEnvelopeError::decodingFailed()) << payload;
  }
  // An unknown code or a malformed requestID fails the whole message although both fields are
  // optional: only a missing key or null counts as absent. The date is refused because it has no
  // time of day.
  const std::string server[] = {
      R"({"transferError":{"message":"m","code":"diskFull"}})",
      R"({"transferError":{"requestID":"x","message":"m"}})",
      R"({"sessionMetrics":{"rttMs":"fast","targetBitrateBps":1,"activeCodec":""}})",
      R"({"directoryListing":{"requestID":")" + idAText +
          R"(","relativePath":"","entries":[{"name":"a","relativePath":"a","isDirectory":false,"sizeBytes":1,"modifiedAt":"2025-03-01"}]}})",
      R"({"displaysUpdated":{"activeDisplayID":1}})",
      R"({"uploadAck":{"transferID":")" + idAText + R"(","chunkIndex":0,"completed":"yes"}})",
  };
  for (const auto& payload : server) {
    EXPECT_EQ(failure<Server>(payload), ControlEnvelopeError::decodingFailed()) << payload;
  }
}

TEST(ZanvoControlCodecTest, SizeLimitIsCheckedBeforeParsing) {
  // A valid message padded with a foreign key to exactly the limit.
  const std::string head = R"({"selectDisplay":{"displayID":3},"pad":")";
  // The 2 covers the closing quote and brace, so head, filler and tail add up to exactly 262144. A
  // payload of that size is still accepted.
  const std::string exact = head + std::string(262144 - head.size() - 2, 'p') + R"("})";
  ASSERT_EQ(exact.size(), 262144u);
  EXPECT_EQ(controlDecoded<Client>(exact), Client(Client::SelectDisplay{3}));

  // A run of brackets is also broken JSON, so parsing first would end in decodingFailed. Getting
  // payloadTooLarge shows that the length was looked at before.
  const std::string tooLong(262145, '[');
  const auto error = failure<Client>(tooLong);
  EXPECT_EQ(error, ControlEnvelopeError::payloadTooLarge(262145, 262144));
  EXPECT_STREQ(error->what(), "Control envelope size 262145 exceeds limit 262144");
}

TEST(ZanvoControlCodecTest, EncodingRefusesMessagesOverTheLimit) {
  // {"uploadChunk":{"chunkIndex":0,"dataBase64":"…","transferID":"…"}} is 97 bytes around the data.
  const std::size_t frame = text(ZanvoControlCodec::encode(Client(Client::UploadChunk{idA, 0, ""}))).size();
  // The frame is measured with empty data, and each A adds one byte because it needs no escaping.
  // So 262144 - frame letters land on the limit and one more passes it.
  const Client atLimit = Client::UploadChunk{idA, 0, std::string(262144 - frame, 'A')};
  EXPECT_EQ(ZanvoControlCodec::encode(atLimit).size(), 262144u);
  const Client overLimit = Client::UploadChunk{idA, 0, std::string(262145 - frame, 'A')};
  try {
    ZanvoControlCodec::encode(overLimit);
    // Without this line an encode that did not throw would let the test pass.
    ADD_FAILURE() << "encoded a message over the limit";
  } catch (const ControlEnvelopeError& error) {
    EXPECT_EQ(error, ControlEnvelopeError::payloadTooLarge(262145, 262144));
  }
  // The largest chunk the transfer side sends fits comfortably.
  const Client bigChunk = Client::UploadChunk{idA, 0, StrictBase64::encode(Bytes(128 * 1024, 0x5A))};
  // 131072 bytes become 43691 groups of four, or 174764 characters, which leaves ample room for
  // the fields around them.
  EXPECT_LT(ZanvoControlCodec::encode(bigChunk).size(), ZanvoControlCodec::maxPayloadBytes);
}

TEST(ZanvoControlCodecTest, ValuesJSONCannotCarryAreEncodingFailures) {
  // The json library writes NaN as null, which would lose the value without an error, so encoding
  // has to refuse it.
  const Server metrics = Server::SessionMetrics{std::numeric_limits<double>::quiet_NaN(), 0, ""};
  // A lone 0xC3 opens a two-byte UTF-8 sequence that is not completed, and JSON text has to be
  // valid UTF-8.
  const Server badText = Server::ControlError{"clipboard", "\xC3"};
  // Year 10000 needs five digits, one more than the date form has room for.
  const Server farDate = Server::DirectoryListing{
      idA, "", {RemoteFileEntry{"a", "a", false, 0, sys_days(year{10000} / January / 1)}}, std::nullopt};
  for (const Server& message : {metrics, badText, farDate}) {
    SCOPED_TRACE(message.caseName());
    try {
      ZanvoControlCodec::encode(message);
      ADD_FAILURE() << "encoded";
    } catch (const ControlEnvelopeError& error) {
      EXPECT_EQ(error, ControlEnvelopeError::encodingFailed());
    }
  }
}

}  // namespace
}  // namespace zanvo
