#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoTransport/RendezvousRecords.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zanvo {
namespace {

ByteView view(const std::string& text) { return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

const char* const joinedJSON = R"({"sessionId":"s1","serverFingerprint":"ab","serverName":"Desk","platform":"ios",
  "remoteInput":true,"serverEphemeralPublicKeyBase64":"AAAA","viewerTicket":"t","expiresAtMs":1700000000000,
  "extra":{"ignored":[1,2]}})";

TEST(RendezvousRecords, JoinedSessionDecodesAndRoundTrips) {
  auto joined = decodeRendezvousAnswer<RelayJoinedSession>(view(joinedJSON));
  EXPECT_EQ(joined.sessionId, "s1");
  EXPECT_EQ(joined.platform, ZanvoPlatform::iOS);
  EXPECT_TRUE(joined.remoteInput);
  EXPECT_EQ(joined.expiresAtMs, 1700000000000);
  const std::string written = nlohmann::json(joined).dump();
  EXPECT_EQ(decodeRendezvousAnswer<RelayJoinedSession>(view(written)), joined);
}

TEST(RendezvousRecords, StatusOptionalFieldsMayBeMissingOrNull) {
  const std::string missing =
      R"({"sessionId":"s","sessionCode":"123456","serverFingerprint":"f","viewerJoined":false,"expiresAtMs":5})";
  const std::string nulls =
      R"({"sessionId":"s","sessionCode":"123456","serverFingerprint":"f","viewerJoined":false,"expiresAtMs":5,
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
  std::string unknownPlatform = joinedJSON;
  unknownPlatform.replace(unknownPlatform.find("\"ios\""), 5, "\"windows\"");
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
  auto registered = decodeRendezvousAnswer<RelayRegisteredSession>(
      view(R"({"sessionId":"s","sessionCode":"c","serverTicket":"t","expiresAtMs":2.0})"));
  EXPECT_EQ(registered.expiresAtMs, 2);
}

TEST(RendezvousRecords, RegisterPayloadCarriesOnlyPlatformAndRemoteInputOfTheCapabilities) {
  RelayRegistrationParams params;
  params.serverFingerprint = DeviceFingerprint("ABCDEF0123");
  params.serverName = "Desk";
  params.capabilities.platform = ZanvoPlatform::iOS;
  params.capabilities.remoteInput = true;
  params.capabilities.multiMonitor = true;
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
