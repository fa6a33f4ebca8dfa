/*
 * Checks an envelope made of a four-byte big-endian length and a JSON body of at most 16384 bytes.
 * A reader calls decodeLength on the header first, then passes that many body bytes to decode, and
 * the size limit is tested at both stages as well as in encode. A small record with its own JSON
 * conversions serves as the payload. Failures come out as one of three ControlEnvelopeError kinds,
 * which the tests compare by value.
 */
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zanvo {
namespace {

// A record of the kind other modules send in the envelope (a proof, a
// readiness notice): any type with nlohmann JSON conversions.
struct NoteRecord {
  std::string text;
  bool operator==(const NoteRecord&) const = default;
};

void to_json(nlohmann::json& json, const NoteRecord& note) { json = {{"text", note.text}}; }
// nlohmann finds this pair by argument-dependent lookup, so both must stay in the record's
// namespace. A missing or null text makes the required read fail instead of leaving the field
// empty.
void from_json(const nlohmann::json& json, NoteRecord& note) {
  note.text = controljson::ObjectReader(json).required<std::string>("text");
}

// '{"text":""}' is 11 bytes; the body is 11 + n.
NoteRecord noteWithBodySize(std::size_t bodySize) { return NoteRecord{std::string(bodySize - 11, 'x')}; }

// The shifts put the high byte first: 16385 is 0x4001 and becomes 00 00 40 01.
Bytes header(uint32_t length) {
  return {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

// Returns the caught error so that tests can compare it whole. If nothing is thrown the failure is
// already recorded, so the value returned at the end cannot make a test pass, even one that
// expects encodingFailed.
template <class F>
ControlEnvelopeError thrown(F f) {
  try {
    f();
  } catch (const ControlEnvelopeError& error) {
    return error;
  }
  ADD_FAILURE() << "no ControlEnvelopeError thrown";
  return ControlEnvelopeError::encodingFailed();
}

TEST(ControlEnvelopeCodecTest, EnvelopeIsBigEndianLengthThenJSONAndRoundTrips) {
  const NoteRecord note{"héllo"};
  const Bytes envelope = ControlEnvelopeCodec::encode(note);
  const std::string body = R"({"text":"héllo"})";
  ASSERT_EQ(envelope.size(), 4 + body.size());
  EXPECT_EQ(Bytes(envelope.begin(), envelope.begin() + 4), header(static_cast<uint32_t>(body.size())));
  EXPECT_EQ(std::string(envelope.begin() + 4, envelope.end()), body);

  const std::size_t length = ControlEnvelopeCodec::decodeLength(ByteView(envelope).first(4));
  EXPECT_EQ(length, body.size());
  EXPECT_EQ(ControlEnvelopeCodec::decode<NoteRecord>(ByteView(envelope).subspan(4, length)), note);
}

TEST(ControlEnvelopeCodecTest, BodyOfExactlyTheLimitPassesAndOneMoreByteIsRefusedOnBothPaths) {
  const Bytes atLimit = ControlEnvelopeCodec::encode(noteWithBodySize(16384));
  EXPECT_EQ(atLimit.size(), 4u + 16384u);
  EXPECT_EQ(ControlEnvelopeCodec::decodeLength(ByteView(atLimit).first(4)), 16384u);
  EXPECT_EQ(ControlEnvelopeCodec::decode<NoteRecord>(ByteView(atLimit).subspan(4)), noteWithBodySize(16384));

  const auto overLimit = ControlEnvelopeError::payloadTooLarge(16385, 16384);
  EXPECT_EQ(thrown([] { ControlEnvelopeCodec::encode(noteWithBodySize(16385)); }), overLimit);
  // Built by hand, since encode refuses to produce a body of this size.
  const Bytes oversizedBody = bytesOf(R"({"text":")" + std::string(16385 - 11, 'x') + R"("})");
  ASSERT_EQ(oversizedBody.size(), 16385u);
  EXPECT_EQ(thrown([&] { ControlEnvelopeCodec::decode<NoteRecord>(oversizedBody); }), overLimit);
}

TEST(ControlEnvelopeCodecTest, OversizedBodyIsRefusedBeforeParsing) {
  // Not JSON at all: only the size can have made it fail with this case.
  const Bytes garbage(20000, '{');
  const auto error = thrown([&] { ControlEnvelopeCodec::decode<NoteRecord>(garbage); });
  EXPECT_EQ(error, ControlEnvelopeError::payloadTooLarge(20000, 16384));
  EXPECT_STREQ(error.what(), "Control envelope size 20000 exceeds limit 16384");
}

TEST(ControlEnvelopeCodecTest, HeaderIsCheckedBeforeAnyBodyByte) {
  struct Case {
    Bytes header;
    std::optional<std::size_t> length;
    ControlEnvelopeError error;
  };
  // Cases with a length compare just that length, the others just the error. Zero passes here and
  // fails later as an empty body. A header of three or five bytes is refused even though its first
  // bytes look plausible, so callers must pass exactly four.
  const Case cases[] = {
      {header(0), 0, ControlEnvelopeError::decodingFailed()},
      {header(16384), 16384, ControlEnvelopeError::decodingFailed()},
      {header(16385), std::nullopt, ControlEnvelopeError::payloadTooLarge(16385, 16384)},
      {header(0xFFFFFFFF), std::nullopt, ControlEnvelopeError::payloadTooLarge(4294967295u, 16384)},
      {{0x00, 0x00, 0x40}, std::nullopt, ControlEnvelopeError::decodingFailed()},
      {{0x00, 0x00, 0x40, 0x00, 0x00}, std::nullopt, ControlEnvelopeError::decodingFailed()},
      {{}, std::nullopt, ControlEnvelopeError::decodingFailed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.header));
    if (c.length) {
      EXPECT_EQ(ControlEnvelopeCodec::decodeLength(c.header), *c.length);
    } else {
      EXPECT_EQ(thrown([&] { ControlEnvelopeCodec::decodeLength(c.header); }), c.error);
    }
  }
}

TEST(ControlEnvelopeCodecTest, BodiesThatAreNotTheRecordFailToDecode) {
  const std::string bodies[] = {
      "",                              // the empty body a zero length announces
      "{",                             // truncated
      R"({"text":"a"} trailing)",      // something after the value
      R"({"text":"a"} // note)",       // comments are not JSON
      R"(["text"])",                   // not an object
      R"({"text":5})",                 // wrong type
      R"({"other":"a"})",              // required key missing
      R"({"text":null})",              // null for a required key
      "{\"text\":\"\xC3\x28\"}",       // invalid UTF-8
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Syntax errors, wrong types and missing keys all end in the same error, so a caller cannot
    // tell them apart.
    EXPECT_EQ(thrown([&] { ControlEnvelopeCodec::decode<NoteRecord>(bytesOf(body)); }),
              ControlEnvelopeError::decodingFailed());
  }
}

TEST(ControlEnvelopeCodecTest, UnknownKeysAndKeyOrderDoNotMatter) {
  EXPECT_EQ(ControlEnvelopeCodec::decode<NoteRecord>(bytesOf(R"( {"later":[1,{"x":null}], "text" : "a"} )")),
            NoteRecord{"a"});
}

TEST(ControlEnvelopeCodecTest, RecordThatCannotBeWrittenIsAnEncodingFailure) {
  // These bytes are not valid UTF-8, which nlohmann refuses to write by default. Callers must see
  // that as encodingFailed, not as the library's own exception.
  const auto error = thrown([] { ControlEnvelopeCodec::encode(NoteRecord{"\xFF\xFE"}); });
  EXPECT_EQ(error, ControlEnvelopeError::encodingFailed());
  EXPECT_STREQ(error.what(), "Failed to encode control envelope");
}

TEST(ControlEnvelopeErrorTest, TextsAndEquality) {
  EXPECT_STREQ(ControlEnvelopeError::decodingFailed().what(), "Failed to decode control envelope");
  EXPECT_STREQ(ControlEnvelopeError::payloadTooLarge(4294967295u, 16384).what(),
               "Control envelope size 4294967295 exceeds limit 16384");
  // Equality covers the numbers as well as the kind, which the limit checks above rely on.
  EXPECT_NE(ControlEnvelopeError::payloadTooLarge(1, 2), ControlEnvelopeError::payloadTooLarge(1, 3));
  EXPECT_NE(ControlEnvelopeError::encodingFailed(), ControlEnvelopeError::decodingFailed());
}

}  // namespace
}  // namespace zanvo
