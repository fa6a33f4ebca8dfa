/*
 * Checks how relay JSON text becomes session records, and how registration and join parameters
 * become request JSON. The decoding tests wrap text as bytes and call decodeRendezvousAnswer,
 * expecting either a filled record or a ControlEnvelopeError. Later ones build their text with
 * registeredWith and reduce the outcome to a bool through decodes, so that a table row can pair an
 * input with accepted or refused. The payload tests compare whole JSON objects, so an additional
 * key fails them just as a missing one does.
 */
#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoTransport/RendezvousRecords.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace zanvo {
namespace {

// The view is made from the string's own buffer, so the string has to live through the decode
// call. A temporary passed inline does, since it lasts until the end of the full expression.
ByteView view(const std::string& text) { return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

// The "extra" member is not part of the record and holds nested values; decoding has to pass over
// it.
const char* const joinedJSON = R"({"sessionId":"s1","serverFingerprint":"ab","serverName":"Desk","platform":"ios",
  "remoteInput":true,"serverEphemeralPublicKeyBase64":"AAAA","viewerTicket":"t","expiresAtMs":1700000000000,
  "extra":{"ignored":[1,2]}})";

TEST(RendezvousRecords, JoinedSessionDecodesAndRoundTrips) {
  auto joined = decodeRendezvousAnswer<RelayJoinedSession>(view(joinedJSON));
  EXPECT_EQ(joined.sessionId, "s1");
  EXPECT_EQ(joined.platform, ZanvoPlatform::iOS);
  EXPECT_TRUE(joined.remoteInput);
  EXPECT_EQ(joined.expiresAtMs, 1700000000000);
  // Records are compared, not texts, because the written form may differ from the sample in
  // spacing and key order.
  const std::string written = nlohmann::json(joined).dump();
  EXPECT_EQ(decodeRendezvousAnswer<RelayJoinedSession>(view(written)), joined);
}

TEST(RendezvousRecords, StatusOptionalFieldsMayBeMissingOrNull) {
  const std::string missing =
      R"({"sessionId":"s","sessionCode":"ABC-234","serverFingerprint":"f","viewerJoined":false,"expiresAtMs":5})";
  const std::string nulls =
      R"({"sessionId":"s","sessionCode":"ABC-234","serverFingerprint":"f","viewerJoined":false,"expiresAtMs":5,
      "viewerFingerprint":null,"viewerName":null,"viewerEphemeralPublicKeyBase64":null})";
  for (const auto& text : {missing, nulls}) {
    auto status = decodeRendezvousAnswer<RelaySessionStatus>(view(text));
    EXPECT_FALSE(status.viewerFingerprint);
    EXPECT_FALSE(status.viewerName);
    EXPECT_FALSE(status.viewerEphemeralPublicKeyBase64);
    EXPECT_EQ(status.expiresAtMs, 5);
    // Absent optionals are left out when written back.
    EXPECT_FALSE(nlohmann::json(status).contains("viewerName"));
  }
}

TEST(RendezvousRecords, MalformedAnswersFailWithTheDecodingError) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"status without expiresAtMs",
       R"({"sessionId":"s","sessionCode":"c","serverFingerprint":"f","viewerJoined":false})"},
      {"status with string viewerJoined",
       R"({"sessionId":"s","sessionCode":"c","serverFingerprint":"f","viewerJoined":"no","expiresAtMs":1})"},
      {"status with numeric viewerName",
       R"({"sessionId":"s","sessionCode":"c","serverFingerprint":"f","viewerJoined":true,"expiresAtMs":1,"viewerName":3})"},
      {"status with fractional expiry",
       R"({"sessionId":"s","sessionCode":"c","serverFingerprint":"f","viewerJoined":true,"expiresAtMs":1.5})"},
      {"status with expiry beyond Int64",
       R"({"sessionId":"s","sessionCode":"c","serverFingerprint":"f","viewerJoined":true,"expiresAtMs":9223372036854775808})"},
      {"status that is an array", "[1,2]"},
      {"status that is not JSON", "<html>busy</html>"},
      {"status with trailing text",
       R"({"sessionId":"s","sessionCode":"c","serverFingerprint":"f","viewerJoined":true,"expiresAtMs":1} x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW((void)decodeRendezvousAnswer<RelaySessionStatus>(view(c.text)), ControlEnvelopeError);
  }
  // Only the platform value differs from the valid sample: five characters, quotes included, are
  // replaced. If the sample no longer contained "ios", find would return npos and replace would
  // throw std::out_of_range.
  std::string unknownPlatform = joinedJSON;
  unknownPlatform.replace(unknownPlatform.find("\"ios\""), 5, "\"windows\"");
  // Returning the caught error lets its value be compared, not just its type. When nothing is
  // thrown the lambda returns encodingFailed instead, so a platform accepted by mistake shows up
  // as a mismatch.
  EXPECT_EQ(
      [&] {
        try {
          (void)decodeRendezvousAnswer<RelayJoinedSession>(view(unknownPlatform));
        } catch (const ControlEnvelopeError& e) {
          return e;
        }
        return ControlEnvelopeError::encodingFailed();
      }(),
      ControlEnvelopeError::decodingFailed());
  EXPECT_THROW((void)decodeRendezvousAnswer<RelayRegisteredSession>(view(R"({"sessionId":"s"})")),
               ControlEnvelopeError);
}

TEST(RendezvousRecords, IntegralFloatExpiryIsAccepted) {
  // The JSON parser stores 2.0 as a floating-point number, so the decoder has to take that type
  // too when the value is whole.
  auto registered = decodeRendezvousAnswer<RelayRegisteredSession>(
      view(R"({"sessionId":"s","sessionCode":"XYZ-789","serverTicket":"t","expiresAtMs":2.0})"));
  EXPECT_EQ(registered.expiresAtMs, 2);
}

// The expiry is pasted in without quotes, so a caller can choose its spelling, such as 2.5e14. The
// code is not escaped: a quote or backslash in it would change the JSON around it.
std::string registeredWith(const std::string& code, const std::string& expiry) {
  return R"({"sessionId":"s","sessionCode":")" + code + R"(","serverTicket":"t","expiresAtMs":)" + expiry + "}";
}

// False means a refusal with decodingFailed. Another ControlEnvelopeError also gives false but
// records a test failure, and an exception of a different type passes through to the test.
bool decodes(const std::string& text) {
  try {
    (void)decodeRendezvousAnswer<RelayRegisteredSession>(view(text));
    return true;
  } catch (const ControlEnvelopeError& e) {
    EXPECT_EQ(e, ControlEnvelopeError::decodingFailed());
    return false;
  }
}

TEST(RendezvousRecords, OnlyCodesOfTheCodeFormAreAccepted) {
  struct Case {
    std::string code;
    bool accepted;
  };
  // Accepted rows have three characters, a hyphen and three more. The refused ones change one
  // thing at a time: lower case, a missing hyphen, a wrong length, the characters I, O, 1 or 0, a
  // space or en dash as separator, or a letter that takes two bytes in UTF-8.
  const Case cases[] = {
      {"ABC-234", true},  {"ZZZ-999", true},      {"HJK-MNP", true},   {"abc-234", false},
      {"ABC234", false},  {"ABC-2345", false},    {"AB-234", false},   {"ABI-234", false},
      {"ABC-O34", false}, {"ABC-134", false},     {"AB0-234", false},  {"ABC 234", false},
      {"", false},        {"ABC\u2013234", false}, {"\u00c9BC-234", false}, {std::string(1040000, 'A'), false},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that the code of 1040000 letters does not flood a failure message.
    SCOPED_TRACE(c.code.substr(0, 20));
    EXPECT_EQ(decodes(registeredWith(c.code, "1")), c.accepted);
    // The same code goes through the status record as well, since both record types must agree on
    // what a valid code is.
    const std::string status = R"({"sessionId":"s","sessionCode":")" + c.code +
                               R"(","serverFingerprint":"f","viewerJoined":false,"expiresAtMs":1})";
    bool statusDecodes = true;
    try {
      (void)decodeRendezvousAnswer<RelaySessionStatus>(view(status));
    } catch (const ControlEnvelopeError&) {
      statusDecodes = false;
    }
    EXPECT_EQ(statusDecodes, c.accepted);
  }
}

TEST(RendezvousRecords, ExpiriesTheSystemClockCannotHoldAreRefused) {
  using std::chrono::milliseconds;
  // duration_cast rounds toward zero, so both limits are whole milliseconds the clock can hold.
  // With nanosecond ticks the maximum of 9223372036854775807 gives 9223372036854 ms, and one
  // millisecond more would overflow the tick count.
  const int64_t latest =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::duration::max()).count();
  const int64_t earliest =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::duration::min()).count();
  struct Case {
    int64_t expiresAtMs;
    bool accepted;
  };
  const Case cases[] = {
      {0, true},
      {1700000000000, true},
      {-1, true},
      {latest, true},
      {earliest, true},
      {latest + 1, false},
      {earliest - 1, false},
      {253402300800000, false},  // 10000-01-01
      {std::numeric_limits<int64_t>::max(), false},
      {std::numeric_limits<int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresAtMs);
    // ASSERT stops the test on a mismatch, before the second decode below, which runs outside
    // decodes and would throw on refused text.
    ASSERT_EQ(decodes(registeredWith("ABC-234", std::to_string(c.expiresAtMs))), c.accepted);
    if (!c.accepted) continue;
    // What is accepted is a point in time the clock holds as it is.
    const auto registered =
        decodeRendezvousAnswer<RelayRegisteredSession>(view(registeredWith("ABC-234", std::to_string(c.expiresAtMs))));
    // Building the time point converts milliseconds to clock ticks; getting the same count back
    // shows that the conversion did not overflow.
    const std::chrono::system_clock::time_point expiry{milliseconds(registered.expiresAtMs)};
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(expiry.time_since_epoch()).count(), c.expiresAtMs);
  }
  // An expiry in exponent form reaches the range check as a floating-point number, unlike the
  // integers in the table.
  EXPECT_FALSE(decodes(registeredWith("ABC-234", "2.5e14")));
}

TEST(RendezvousRecords, NestingDeeperThanTheLimitIsRefused) {
  // Depth counts the outer object plus depth - 1 arrays, so depth 3 gives "extra":[[]]. It must be
  // at least 1, because depth - 1 is unsigned and would wrap.
  const auto nested = [](std::size_t depth) {
    // The record itself is the first level.
    return R"({"sessionId":"s","sessionCode":"ABC-234","serverTicket":"t","expiresAtMs":1,"extra":)" +
           std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(decodes(nested(maxRendezvousJSONDepth)));
  EXPECT_FALSE(decodes(nested(maxRendezvousJSONDepth + 1)));
  // 1048575 brackets that are opened and not closed must still end in the ordinary decoding error,
  // not exhaust the stack.
  EXPECT_FALSE(decodes(std::string((1 << 20) - 1, '[')));
  EXPECT_FALSE(decodes(std::string(100000, '[') + std::string(100000, ']')));
  std::string objects;
  for (int i = 0; i < 100; ++i) objects += R"({"a":)";
  EXPECT_FALSE(decodes(objects + "1" + std::string(100, '}')));
}

TEST(RendezvousRecords, RegisterPayloadCarriesOnlyPlatformAndRemoteInputOfTheCapabilities) {
  RelayRegistrationParams params;
  params.serverFingerprint = DeviceFingerprint("ABCDEF0123");
  params.serverName = "Desk";
  params.capabilities.platform = ZanvoPlatform::iOS;
  params.capabilities.remoteInput = true;
  // Set so that the whole-object comparison below fails if this capability ever reaches the
  // payload.
  params.capabilities.multiMonitor = true;
  // 32 bytes are ten groups of three and two left over: forty slashes, then "//8=". This pins the
  // standard Base64 alphabet and its padding.
  params.serverEphemeralPublicKey = Bytes(32, 0xFF);
  const auto payload = makeRegisterPayload(params);
  EXPECT_EQ(payload, (nlohmann::json{{"serverFingerprint", "abcdef0123"},
                                     {"serverName", "Desk"},
                                     {"platform", "ios"},
                                     {"remoteInput", true},
                                     {"serverEphemeralPublicKeyBase64",
                                      "//////////////////////////////////////////8="}}));
}

TEST(RendezvousRecords, JoinPayloadKeepsTheCodeAsEntered) {
  RelayJoinParams params;
  // Spaces stay in and no code form is enforced here, although decoding an answer would refuse
  // such a code.
  params.sessionCode = " 12 34 ";
  params.viewerFingerprint = DeviceFingerprint("00ff");
  params.viewerName = "Laptop";
  params.viewerEphemeralPublicKey = Bytes{1, 2, 3};
  EXPECT_EQ(makeJoinPayload(params), (nlohmann::json{{"sessionCode", " 12 34 "},
                                                     {"viewerFingerprint", "00ff"},
                                                     {"viewerName", "Laptop"},
                                                     {"viewerEphemeralPublicKeyBase64", "AQID"}}));
}

}  // namespace
}  // namespace zanvo
