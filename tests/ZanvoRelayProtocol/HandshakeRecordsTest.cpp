/*
 * Tests the JSON form of the handshake records and the rules for combining their values. JSON text
 * goes through ControlEnvelopeCodec to become ServerCapabilities, ZanvoHello or ZanvoClientAck,
 * and the helpers report the value, a refusal or the result of a full round trip. Much of the work
 * concerns the clipboard, where an on/off switch and a three-step policy must agree, and the one
 * that wins differs between reading JSON and calling the constructor. Optional keys fall back to
 * defaults, unknown keys are ignored, and a wrongly typed value fails the whole record.
 */
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoHello.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zanvo {
namespace {

using nlohmann::json;

// Different values for the two ends; both are 64 lower-case hex digits, the text length of a
// SHA-256 hash.
const std::string hostHex = "3fa9c0d1e2f30415263748596a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f7";
const std::string viewerHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

template <class T>
T handshakeDecoded(const std::string& text) {
  return ControlEnvelopeCodec::decode<T>(bytesOf(text));
}

template <class T>
bool handshakeRefuses(const std::string& text) {
  try {
    ControlEnvelopeCodec::decode<T>(bytesOf(text));
  } catch (const ControlEnvelopeError& error) {
    return error == ControlEnvelopeError::decodingFailed();
  }
  return false;
}

template <class T>
T handshakeRoundTripped(const T& value) {
  const Bytes envelope = ControlEnvelopeCodec::encode(value);
  // The length is read back from the four-byte prefix instead of being taken from the buffer size,
  // so a wrong prefix also breaks the round trip.
  const std::size_t length = ControlEnvelopeCodec::decodeLength(ByteView(envelope).first(4));
  return ControlEnvelopeCodec::decode<T>(ByteView(envelope).subspan(4, length));
}

// The four keys that have no default. Leaving out any of them is refused, as
// MalformedValuesFailTheWholeRecord and ClipboardSwitchGovernsThePolicyOnReading show.
const std::string minimalCapabilities = R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos"})";

TEST(ClipboardPolicyTest, CasesRawValuesAndTitles) {
  // The order counts as well as the members: the negotiation test below uses these enumerators as
  // table indexes 0 to 2.
  EXPECT_EQ(allCases<ClipboardPolicy>(),
            (std::array{ClipboardPolicy::off, ClipboardPolicy::viewerToServer, ClipboardPolicy::bidirectional}));
  EXPECT_EQ(rawValue(ClipboardPolicy::viewerToServer), "viewerToServer");
  EXPECT_EQ(displayTitle(ClipboardPolicy::off), "Off");
  EXPECT_EQ(displayTitle(ClipboardPolicy::viewerToServer), "Viewer to Host");
  EXPECT_EQ(displayTitle(ClipboardPolicy::bidirectional), "Two Way");
  EXPECT_EQ(fromRawValue<ClipboardPolicy>("Bidirectional"), std::nullopt);
  EXPECT_EQ(rawValue(ZanvoPlatform::macOS), "macos");
  EXPECT_EQ(rawValue(ZanvoPlatform::iOS), "ios");
  // Raw names differ from enumerator names: the wire text is macos, and lookup is case-sensitive.
  EXPECT_EQ(fromRawValue<ZanvoPlatform>("macOS"), std::nullopt);
}

TEST(ServerCapabilitiesTest, NegotiatedPolicyIsTheMoreRestrictive) {
  using P = ClipboardPolicy;
  // Rows are the host's policy and columns the requested one; each cell is the lower of the two. A
  // host at viewerToServer asked for bidirectional reads expected[1][2], which is viewerToServer.
  // Reordering the enumerators would make the casts below pick the wrong cells.
  const P expected[3][3] = {
      {P::off, P::off, P::off},
      {P::off, P::viewerToServer, P::viewerToServer},
      {P::off, P::viewerToServer, P::bidirectional},
  };
  for (P host : allCases<P>()) {
    for (P requested : allCases<P>()) {
      ServerCapabilities capabilities;
      capabilities.clipboardPolicy = host;
      EXPECT_EQ(capabilities.effectiveClipboardPolicy(requested),
                expected[static_cast<int>(host)][static_cast<int>(requested)])
          << rawValue(host) << " / " << rawValue(requested);
    }
  }
}

TEST(ServerCapabilitiesTest, MinimalObjectDecodesWithDefaults) {
  const auto capabilities = handshakeDecoded<ServerCapabilities>(minimalCapabilities);
  EXPECT_TRUE(capabilities.framebuffer);
  // There is no policy key but the switch is on, which reads as the widest policy.
  EXPECT_EQ(capabilities.clipboardPolicy, ClipboardPolicy::bidirectional);
  EXPECT_TRUE(capabilities.remoteInput);
  EXPECT_FALSE(capabilities.remoteInputUpdates);
  EXPECT_FALSE(capabilities.fileTransferCredits);
  EXPECT_EQ(capabilities.platform, ZanvoPlatform::macOS);
  EXPECT_TRUE(capabilities.supportedVideoCodecs.empty());
  EXPECT_FALSE(capabilities.multiMonitor);
  // A missing key means no file transfer, in contrast to the clipboard policy above, where it
  // means both directions.
  EXPECT_EQ(capabilities.fileTransfer, FileTransferPolicy::disabled);
  EXPECT_TRUE(capabilities.displays.empty());
  EXPECT_EQ(capabilities.activeDisplayID, std::nullopt);
  // Nulls count as absent for the keys that may be absent.
  EXPECT_EQ(handshakeDecoded<ServerCapabilities>(
                R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos","clipboardPolicy":null,"remoteInputUpdates":null,"supportedVideoCodecs":null,"multiMonitor":null,"fileTransfer":null,"displays":null,"activeDisplayID":null})"),
            capabilities);
}

TEST(ServerCapabilitiesTest, ClipboardSwitchGovernsThePolicyOnReading) {
  const auto read = [](const std::string& clipboardKeys) {
    return handshakeDecoded<ServerCapabilities>(R"({"framebuffer":true,"remoteInput":false,"platform":"ios",)" + clipboardKeys +
                                       "}")
        .clipboardPolicy;
  };
  // On reading, a switch that is off overrides the policy, so this pair gives off and not
  // bidirectional.
  EXPECT_EQ(read(R"("clipboard":false,"clipboardPolicy":"bidirectional")"), ClipboardPolicy::off);
  EXPECT_EQ(read(R"("clipboard":true,"clipboardPolicy":"viewerToServer")"), ClipboardPolicy::viewerToServer);
  EXPECT_EQ(read(R"("clipboard":true)"), ClipboardPolicy::bidirectional);
  EXPECT_EQ(read(R"("clipboard":false)"), ClipboardPolicy::off);
  // The policy cannot stand in for the switch: without the clipboard key the record is refused.
  EXPECT_TRUE(handshakeRefuses<ServerCapabilities>(
      R"({"framebuffer":true,"remoteInput":true,"platform":"macos","clipboardPolicy":"bidirectional"})"));
}

TEST(ServerCapabilitiesTest, CodecsTravelAsWireNames) {
  // Known names match in either case and keep their order. The unknown vp9 is dropped, so a peer
  // may list codecs this side does not know without losing the whole record.
  const auto capabilities = handshakeDecoded<ServerCapabilities>(
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos","supportedVideoCodecs":["H264","vp9","HEVC"]})");
  EXPECT_EQ(capabilities.supportedVideoCodecs, (std::vector{RFBVideoCodec::h264, RFBVideoCodec::hevc}));
  ServerCapabilities hevcOnly;
  hevcOnly.supportedVideoCodecs = {RFBVideoCodec::hevc};
  EXPECT_EQ(json(hevcOnly)["supportedVideoCodecs"], json::parse(R"(["hevc"])"));
  // Skipping covers unknown names, not wrong types: numbers in the list, or a bare string in its
  // place, fail the record.
  EXPECT_TRUE(handshakeRefuses<ServerCapabilities>(
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos","supportedVideoCodecs":[1,2]})"));
  EXPECT_TRUE(handshakeRefuses<ServerCapabilities>(
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos","supportedVideoCodecs":"h264"})"));
}

TEST(ServerCapabilitiesTest, WritingDerivesTheSwitchAndLeavesOutAnAbsentDisplay) {
  ServerCapabilities capabilities;
  capabilities.clipboardPolicy = ClipboardPolicy::viewerToServer;
  json written = capabilities;
  // Nothing set the switch; writing derives it from the policy, on here and off in the second
  // half.
  EXPECT_EQ(written["clipboard"], true);
  EXPECT_EQ(written["clipboardPolicy"], "viewerToServer");
  // contains has to be used: operator[] on this non-const json would insert the missing key and
  // upset the size check below.
  EXPECT_FALSE(written.contains("activeDisplayID"));
  EXPECT_EQ(written.size(), 11u);

  capabilities.clipboardPolicy = ClipboardPolicy::off;
  capabilities.activeDisplayID = 4294967295u;
  written = capabilities;
  EXPECT_EQ(written["clipboard"], false);
  EXPECT_EQ(written["clipboardPolicy"], "off");
  EXPECT_EQ(written["activeDisplayID"], 4294967295u);
  EXPECT_EQ(written.size(), 12u);
  EXPECT_EQ(handshakeRoundTripped(capabilities), capabilities);
}

TEST(ServerCapabilitiesTest, InitializerPolicyWinsOverTheSwitch) {
  const auto make = [](bool clipboard, std::optional<ClipboardPolicy> policy) {
    return ServerCapabilities(true, clipboard, policy, true, ZanvoPlatform::macOS, {}, false,
                              FileTransferPolicy::disabled, {}, std::nullopt);
  };
  EXPECT_EQ(make(true, std::nullopt).clipboardPolicy, ClipboardPolicy::bidirectional);
  EXPECT_EQ(make(false, std::nullopt).clipboardPolicy, ClipboardPolicy::off);
  // Here the explicit policy beats the switch, the reverse of reading JSON, where a false switch
  // forces off. clipboard() then reports true although false was passed.
  EXPECT_EQ(make(false, ClipboardPolicy::bidirectional).clipboardPolicy, ClipboardPolicy::bidirectional);
  EXPECT_TRUE(make(false, ClipboardPolicy::bidirectional).clipboard());
}

TEST(ServerCapabilitiesTest, CurrentHostOffersEverythingThisHostCan) {
  const DisplayDescriptor display{1, "Built-in", 3024, 1964, 0, 0, true, 2.0};
  // The call names no platform and no codecs; currentHost supplies those itself, which is why the
  // checks below expect macOS and both codecs.
  const auto host = ServerCapabilities::currentHost(true, ClipboardPolicy::viewerToServer, false,
                                                    FileTransferPolicy::readWrite, {display}, 1u);
  EXPECT_TRUE(host.framebuffer);
  EXPECT_TRUE(host.remoteInput);
  EXPECT_TRUE(host.remoteInputUpdates);
  EXPECT_TRUE(host.fileTransferCredits);
  EXPECT_EQ(host.platform, ZanvoPlatform::macOS);
  EXPECT_EQ(host.supportedVideoCodecs, (std::vector{RFBVideoCodec::h264, RFBVideoCodec::hevc}));
  EXPECT_EQ(host.clipboardPolicy, ClipboardPolicy::viewerToServer);
  EXPECT_EQ(host.fileTransfer, FileTransferPolicy::readWrite);
  EXPECT_EQ(host.displays, std::vector{display});
  EXPECT_EQ(host.activeDisplayID, 1u);
  EXPECT_EQ(ServerCapabilities::currentHost(false, std::nullopt, true, FileTransferPolicy::disabled, {}, std::nullopt)
                .clipboardPolicy,
            ClipboardPolicy::off);
  EXPECT_EQ(handshakeRoundTripped(host), host);
}

TEST(ServerCapabilitiesTest, MalformedValuesFailTheWholeRecord) {
  // The first three each lack a required key; the rest hold a value of the wrong type, an unknown
  // name, a number out of range or an incomplete display. An unknown platform is fatal, unlike an
  // unknown codec. Null is accepted for optional keys, but 0 is not taken as false.
  const std::string refused[] = {
      R"({"clipboard":true,"remoteInput":true,"platform":"macos"})",
      R"({"framebuffer":true,"clipboard":true,"platform":"macos"})",
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true})",
      R"({"framebuffer":"yes","clipboard":true,"remoteInput":true,"platform":"macos"})",
      R"({"framebuffer":true,"clipboard":1,"remoteInput":true,"platform":"macos"})",
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"windows"})",
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos","clipboardPolicy":"always"})",
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos","fileTransfer":"all"})",
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos","activeDisplayID":-3})",
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos","displays":[{"id":1}]})",
      R"({"framebuffer":true,"clipboard":true,"remoteInput":true,"platform":"macos","multiMonitor":0})",
  };
  for (const auto& text : refused) EXPECT_TRUE(handshakeRefuses<ServerCapabilities>(text)) << text;
}

TEST(ZanvoHelloTest, GoldenHelloDecodes) {
  // The text carries cases a plain record would not: a key unknown to this side, a second display
  // without a scale, and remoteInput false beside remoteInputUpdates true, which decodes without
  // complaint.
  const std::string text = R"({
    "protocolVersion": 1,
    "deviceName": "Studio Mac",
    "fingerprint": {"sha256Hex": ")" + hostHex + R"("},
    "capabilities": {
      "framebuffer": true, "clipboard": true, "clipboardPolicy": "bidirectional", "remoteInput": false,
      "remoteInputUpdates": true, "fileTransferCredits": true, "platform": "macos",
      "supportedVideoCodecs": ["h264", "hevc"], "multiMonitor": true, "fileTransfer": "downloadOnly",
      "displays": [
        {"id": 1, "name": "Built-in", "width": 3024, "height": 1964, "originX": 0, "originY": 0,
         "isPrimary": true, "backingScaleFactor": 2},
        {"id": 2, "name": "Left", "width": 1920, "height": 1080, "originX": -1920, "originY": 0, "isPrimary": false}
      ],
      "activeDisplayID": 2,
      "futureKey": {"nested": [1, 2, 3]}
    }
  })";
  const auto hello = handshakeDecoded<ZanvoHello>(text);
  EXPECT_EQ(hello.protocolVersion, 1);
  EXPECT_EQ(hello.deviceName, "Studio Mac");
  EXPECT_EQ(hello.fingerprint, DeviceFingerprint(hostHex));
  EXPECT_EQ(hello.capabilities.clipboardPolicy, ClipboardPolicy::bidirectional);
  EXPECT_FALSE(hello.capabilities.remoteInput);
  EXPECT_TRUE(hello.capabilities.multiMonitor);
  EXPECT_EQ(hello.capabilities.fileTransfer, FileTransferPolicy::downloadOnly);
  ASSERT_EQ(hello.capabilities.displays.size(), 2u);
  EXPECT_EQ(hello.capabilities.displays[1].originX, -1920);
  EXPECT_EQ(hello.capabilities.displays[1].backingScaleFactor, 1.0);
  EXPECT_EQ(hello.capabilities.activeDisplayID, 2u);
  EXPECT_EQ(handshakeRoundTripped(hello), hello);
}

TEST(ZanvoHelloTest, EveryRequiredKeyAndTheFingerprintShapeAreChecked) {
  // protocolVersion and capabilities keep their defaults, which must form a valid record, since
  // each case below starts from it and changes it.
  ZanvoHello hello;
  hello.deviceName = "Host";
  hello.fingerprint = DeviceFingerprint(hostHex);
  const json written = hello;
  EXPECT_EQ(written["fingerprint"], json::parse(R"({"sha256Hex":")" + hostHex + R"("})"));
  for (const auto& [key, value] : written.items()) {
    json missing = written;
    missing.erase(key);
    EXPECT_TRUE(handshakeRefuses<ZanvoHello>(missing.dump())) << key;
  }
  json wrongVersionType = written;
  wrongVersionType["protocolVersion"] = "1";
  EXPECT_TRUE(handshakeRefuses<ZanvoHello>(wrongVersionType.dump()));
  json noHex = written;
  noHex["fingerprint"] = json::object({{"sha256", hostHex}});
  EXPECT_TRUE(handshakeRefuses<ZanvoHello>(noHex.dump()));
  json windows = written;
  windows["capabilities"]["platform"] = "windows";
  EXPECT_TRUE(handshakeRefuses<ZanvoHello>(windows.dump()));

  // A wrong version or fingerprint is the caller's to refuse, not the codec's.
  json otherVersion = written;
  otherVersion["protocolVersion"] = 2;
  otherVersion["fingerprint"]["sha256Hex"] = "ABCDEF";
  const auto accepted = handshakeDecoded<ZanvoHello>(otherVersion.dump());
  EXPECT_EQ(accepted.protocolVersion, 2);
  EXPECT_EQ(accepted.fingerprint.sha256Hex(), "ABCDEF");  // kept as sent
  // Even a fingerprint built from the same short text is not equal to the one read, so equal input
  // texts do not imply equal fingerprints.
  EXPECT_NE(accepted.fingerprint, DeviceFingerprint("ABCDEF"));
}

TEST(ZanvoClientAckTest, OptionalInputUpdatesFlag) {
  const auto ack = handshakeDecoded<ZanvoClientAck>(R"({"protocolVersion":1,"clientName":"Laptop","fingerprint":{"sha256Hex":")" +
                                           viewerHex + R"("},"requestedClipboard":"viewerToServer"})");
  EXPECT_EQ(ack.clientName, "Laptop");
  EXPECT_EQ(ack.requestedClipboard, ClipboardPolicy::viewerToServer);
  // An absent flag stays distinct from false, and is left out again on writing.
  EXPECT_EQ(ack.supportsRemoteInputUpdates, std::nullopt);
  EXPECT_FALSE(json(ack).contains("supportsRemoteInputUpdates"));

  ZanvoClientAck updating = ack;
  updating.supportsRemoteInputUpdates = true;
  EXPECT_EQ(json(updating)["supportsRemoteInputUpdates"], true);
  EXPECT_EQ(handshakeRoundTripped(updating), updating);
  EXPECT_EQ(handshakeRoundTripped(ack), ack);

  const json written = updating;
  // Listed by hand because the written object also holds supportsRemoteInputUpdates, whose absence
  // is allowed.
  for (const auto& key : {"protocolVersion", "clientName", "fingerprint", "requestedClipboard"}) {
    json missing = written;
    missing.erase(key);
    EXPECT_TRUE(handshakeRefuses<ZanvoClientAck>(missing.dump())) << key;
  }
  json badPolicy = written;
  badPolicy["requestedClipboard"] = "sometimes";
  EXPECT_TRUE(handshakeRefuses<ZanvoClientAck>(badPolicy.dump()));
}

}  // namespace
}  // namespace zanvo
