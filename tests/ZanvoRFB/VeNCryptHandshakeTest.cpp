/*
 * Runs the server and client sides of the VeNCrypt negotiation as plain byte machines, with no
 * socket. Each receive call takes peer bytes and returns a step: frames to send and, at the end,
 * the subtype to start TLS with. The first test feeds each side's frames to the other, and the
 * later ones script one side's bytes by hand. The order is RFB version, security type, VeNCrypt
 * version, subtype, and the server must be started before it receives. Failures arrive as
 * RFBError, which on the server also carries frames still owed to the peer.
 */
#include "RFBTestSupport.hpp"

#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoRFB/VeNCryptClientHandshake.hpp"
#include "ZanvoRFB/VeNCryptServerHandshake.hpp"
#include "support/SplitGrinder.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

using testing::concat;
using testing::errorOf;
using SK = VeNCryptServerHandshake::Phase::Kind;
using CK = VeNCryptClientHandshake::Phase::Kind;

using testing::v38;

TEST(VeNCryptHandshakeTest, GoldenExchangeReachesTheTLSSwitchOnBothSides) {
  VeNCryptServerHandshake server;
  VeNCryptClientHandshake client;
  EXPECT_EQ(server.start(), v38);

  VeNCryptStep c1 = client.receive(v38);
  EXPECT_EQ(c1, (VeNCryptStep{{v38}, std::nullopt}));
  VeNCryptStep s1 = server.receive(c1.outgoing[0]);
  EXPECT_EQ(s1, (VeNCryptStep{{{0x01, 0x13}}, std::nullopt}));
  VeNCryptStep c2 = client.receive(s1.outgoing[0]);
  EXPECT_EQ(c2, (VeNCryptStep{{{0x13}}, std::nullopt}));
  VeNCryptStep s2 = server.receive(c2.outgoing[0]);
  EXPECT_EQ(s2, (VeNCryptStep{{{0x00, 0x02}}, std::nullopt}));
  VeNCryptStep c3 = client.receive(s2.outgoing[0]);
  EXPECT_EQ(c3, (VeNCryptStep{{{0x00, 0x02}}, std::nullopt}));
  VeNCryptStep s3 = server.receive(c3.outgoing[0]);
  // One frame holds three fields: status 0 accepts version 0.2, 1 is the number of subtypes, and
  // 00 00 01 04 is 260 in big-endian order, x509None.
  EXPECT_EQ(s3, (VeNCryptStep{{{0x00, 0x01, 0x00, 0x00, 0x01, 0x04}}, std::nullopt}));
  VeNCryptStep c4 = client.receive(s3.outgoing[0]);
  EXPECT_EQ(c4, (VeNCryptStep{{{0x00, 0x00, 0x01, 0x04}}, std::nullopt}));
  VeNCryptStep s4 = server.receive(c4.outgoing[0]);
  // The two status bytes have opposite senses: 0 accepted the version above, but here 1 accepts
  // the subtype. The client reads this byte as plain handshake data, so it has to go out before
  // the switch to TLS.
  EXPECT_EQ(s4, (VeNCryptStep{{{0x01}}, RFBVeNCryptSubtype::x509None}));
  EXPECT_EQ(server.phase(), (VeNCryptServerHandshake::Phase{SK::readyForTLS, RFBVeNCryptSubtype::x509None}));
  VeNCryptStep c5 = client.receive(s4.outgoing[0]);
  EXPECT_EQ(c5, (VeNCryptStep{{}, RFBVeNCryptSubtype::x509None}));
  EXPECT_EQ(client.phase(), (VeNCryptClientHandshake::Phase{CK::readyForTLS, RFBVeNCryptSubtype::x509None}));

  // Later bytes (the first TLS record) stay buffered and never upgrade again.
  EXPECT_EQ(server.receive(Bytes{0x16, 0x03, 0x01}), VeNCryptStep{});
  EXPECT_EQ(client.receive(Bytes{0x16}), VeNCryptStep{});
  // The three bytes must still be there, because they belong to the TLS layer and would be lost to
  // it if the handshake consumed them.
  EXPECT_EQ(server.receiveBuffer().unconsumedCount(), 3u);
}

// The server's whole answer to a client byte sequence fed in `plan` chunks.
std::pair<std::vector<Bytes>, std::string> serverRun(const testing::ChunkPlan& plan) {
  VeNCryptServerHandshake server;
  server.start();
  std::vector<Bytes> frames;
  try {
    for (const Bytes& chunk : plan) {
      VeNCryptStep step = server.receive(chunk);
      frames.insert(frames.end(), step.outgoing.begin(), step.outgoing.end());
      // The upgrade joins the frame list as a marker, so a split that raised it twice, too early
      // or not at all would change the compared result.
      if (step.upgradeToTLS) frames.push_back(bytesOf("<tls>"));
    }
  } catch (const RFBError& e) {
    // A throwing receive returns no step, so the frames it had already produced are taken from the
    // error. Otherwise a failing sequence would show fewer frames when fed whole than when fed
    // byte by byte.
    frames.insert(frames.end(), e.outgoing().begin(), e.outgoing().end());
    return {frames, e.what()};
  }
  return {frames, ""};
}

std::pair<std::vector<Bytes>, std::string> clientRun(const testing::ChunkPlan& plan) {
  // The client has no start call, since it speaks only once the server's version arrives. The list
  // is in order of preference.
  VeNCryptClientHandshake client({RFBVeNCryptSubtype::x509None, RFBVeNCryptSubtype::tlsNone});
  std::vector<Bytes> frames;
  try {
    for (const Bytes& chunk : plan) {
      VeNCryptStep step = client.receive(chunk);
      frames.insert(frames.end(), step.outgoing.begin(), step.outgoing.end());
      if (step.upgradeToTLS) frames.push_back(bytesOf("<tls>"));
    }
  } catch (const RFBError& e) {
    return {frames, e.what()};
  }
  return {frames, ""};
}

TEST(VeNCryptHandshakeTest, WholeSequencesGiveTheSameAnswerInEverySplit) {
  const Bytes clientBytes = concat({v38, Bytes{0x13, 0x00, 0x02, 0x00, 0x00, 0x01, 0x04}});
  const auto [frames, error] = serverRun({clientBytes});
  EXPECT_EQ(error, "");
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames.back(), bytesOf("<tls>"));
  testing::expectSameOutcomeForEverySplit(clientBytes, serverRun);

  // After the version come security types 2 and 19, VeNCrypt 0.3, status 0, subtypes 257 and 260,
  // and a final status 1. TLSNone is listed first, so the reply at index 3 shows that the client's
  // order decides, not the server's.
  const Bytes serverBytes =
      concat({v38, Bytes{0x02, 0x02, 0x13, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x04, 0x01}});
  const auto [clientFrames, clientError] = clientRun({serverBytes});
  EXPECT_EQ(clientError, "");
  ASSERT_EQ(clientFrames.size(), 5u);
  EXPECT_EQ(clientFrames[3], (Bytes{0x00, 0x00, 0x01, 0x04}));  // preferred X509None over TLSNone
  testing::expectSameOutcomeForEverySplit(serverBytes, clientRun);
}

TEST(VeNCryptHandshakeTest, ServerFailuresCarryTheStatusOwedToThePeer) {
  // Each case goes in as one receive call, so the owed list holds every frame since the type list,
  // not just the last. Version 0.3 ends with 01 and a bad subtype with 00, each the refusing value
  // of its own status. Subtype 00 00 01 06 is 256 + 6 = 262. A type that was not offered gets no
  // status byte.
  const struct {
    Bytes clientBytes;
    RFBError error;
    std::vector<Bytes> owed;  // frames of the failing call, on the error
  } cases[] = {
      {bytesOf("RFB 003.003\n"), RFBError::unsupportedVersion(3, 3), {}},
      {bytesOf("RFB 003.0x8\n"), RFBError::invalidVersionString("RFB 003.0x8\n"), {}},
      {concat({v38, Bytes{0x01}}), RFBError::unsupportedSecurityType(1), {{0x01, 0x13}}},
      {concat({v38, Bytes{0x13, 0x00, 0x03}}), RFBError::unsupportedVersion(0, 3), {{0x01, 0x13}, {0x00, 0x02}, {0x01}}},
      {concat({v38, Bytes{0x13, 0x00, 0x02, 0, 0, 1, 6}}),
       RFBError::authenticationFailed("Unsupported VeNCrypt subtype 262"),
       {{0x01, 0x13}, {0x00, 0x02}, {0x00, 0x01, 0x00, 0x00, 0x01, 0x04}, {0x00}}},
      {concat({v38, Bytes{0x13, 0x00, 0x02, 0, 0, 0, 5}}),
       RFBError::authenticationFailed("Unsupported VeNCrypt subtype 5"),
       {{0x01, 0x13}, {0x00, 0x02}, {0x00, 0x01, 0x00, 0x00, 0x01, 0x04}, {0x00}}},
  };
  for (const auto& c : cases) {
    VeNCryptServerHandshake server;
    server.start();
    try {
      server.receive(c.clientBytes);
      ADD_FAILURE() << "no failure for " << c.error;
    } catch (const RFBError& e) {
      EXPECT_EQ(e, c.error);
      EXPECT_EQ(e.outgoing(), c.owed) << c.error;
    }
  }
  // Fed step by step, only the status byte travels with the error.
  VeNCryptServerHandshake server;
  server.start();
  server.receive(v38);
  server.receive(Bytes{0x13});
  // The earlier frames were already returned by earlier calls, so repeating them on the error
  // would make the caller send them twice.
  const RFBError e = errorOf([&] { server.receive(Bytes{0x00, 0x03}); });
  EXPECT_EQ(e.outgoing(), std::vector<Bytes>{Bytes{0x01}});
}

TEST(VeNCryptHandshakeTest, ServerStartRules) {
  VeNCryptServerHandshake server(std::vector<RFBVeNCryptSubtype>{}, RFBLimits{});
  EXPECT_EQ(server.supportedSubtypes(), std::vector{RFBVeNCryptSubtype::x509None});
  EXPECT_EQ(server.receiveBuffer().maxBytes(), 5120u);
  // The refused v38 must not stay buffered: it would be read first after start, and the 3.7
  // version below would then be taken for a security type.
  EXPECT_EQ(errorOf([&] { server.receive(v38); }), RFBError::invalidStateTransition("started", "awaitingStart"));
  EXPECT_EQ(server.start(), v38);
  EXPECT_EQ(errorOf([&] { server.start(); }),
            RFBError::invalidStateTransition("awaitingStart", "awaitingClientVersion"));
  // A 3.7 client and a newer one are answered alike.
  EXPECT_EQ(server.receive(bytesOf("RFB 003.007\n")).outgoing, std::vector<Bytes>{Bytes({0x01, 0x13})});
  VeNCryptServerHandshake newer;
  newer.start();
  EXPECT_EQ(newer.receive(bytesOf("RFB 004.001\n")).outgoing, std::vector<Bytes>{Bytes({0x01, 0x13})});
}

TEST(VeNCryptHandshakeTest, ClientFailures) {
  const auto fail = [](std::vector<RFBVeNCryptSubtype> prefs, const Bytes& serverBytes) {
    VeNCryptClientHandshake client(std::move(prefs));
    return errorOf([&] { client.receive(serverBytes); });
  };
  const std::vector<RFBVeNCryptSubtype> x509 = {RFBVeNCryptSubtype::x509None};
  // Ends right after the accepting version status, so the next byte a case adds is the subtype
  // count.
  const Bytes toList = concat({v38, Bytes{0x01, 0x13, 0x00, 0x02, 0x00}});
  EXPECT_EQ(fail(x509, bytesOf("RFB 003.003\n")), RFBError::unsupportedVersion(3, 3));
  EXPECT_EQ(fail(x509, concat({v38, Bytes{0x02, 0x01, 0x02}})), RFBError::noSupportedSecurityTypes());
  EXPECT_EQ(fail(x509, concat({v38, Bytes{0x00, 0, 0, 0, 4}, bytesOf("busy")})), RFBError::authenticationFailed("busy"));
  EXPECT_EQ(fail(x509, concat({v38, Bytes{0x00, 0, 0, 0, 1, 0xFF}})), RFBError::authenticationFailed("Security rejected"));
  // 0x1001 is 4097, one over the limit. No reason bytes follow, so the length alone must bring the
  // refusal instead of a wait for more input.
  EXPECT_EQ(fail(x509, concat({v38, Bytes{0x00, 0, 0, 0x10, 0x01}})),
            RFBError::payloadLimitExceeded("vencryptReason", 4097, 4096));
  EXPECT_EQ(fail(x509, concat({v38, Bytes{0x01, 0x13, 0x00, 0x01}})), RFBError::unsupportedVersion(0, 1));
  // A minor version of 2 does not help when the major is 1, whereas 0.3 is accepted in the next
  // test.
  EXPECT_EQ(fail(x509, concat({v38, Bytes{0x01, 0x13, 0x01, 0x02}})), RFBError::unsupportedVersion(1, 2));
  EXPECT_EQ(fail(x509, concat({v38, Bytes{0x01, 0x13, 0x00, 0x02, 0x05}})),
            RFBError::authenticationFailed("Server rejected VeNCrypt 0.2 (status 5)"));
  EXPECT_EQ(fail(x509, concat({toList, Bytes{0x00}})), RFBError::noSupportedSecurityTypes());
  const std::vector<RFBVeNCryptSubtype> both = {RFBVeNCryptSubtype::x509None, RFBVeNCryptSubtype::tlsNone};
  EXPECT_EQ(fail(both, concat({toList, Bytes{0x01, 0, 0, 1, 2}})), RFBError::noSupportedSecurityTypes());
  EXPECT_EQ(fail(x509, concat({toList, Bytes{0x01, 0, 0, 1, 1}})), RFBError::noSupportedSecurityTypes());
  EXPECT_EQ(fail(x509, concat({toList, Bytes{0x01, 0, 0, 1, 4, 0x00}})),
            RFBError::authenticationFailed("Server rejected VeNCrypt subtype X509None"));
}

TEST(VeNCryptHandshakeTest, ClientChoicesAndVersions) {
  VeNCryptClientHandshake client({RFBVeNCryptSubtype::x509None, RFBVeNCryptSubtype::tlsNone});
  EXPECT_EQ(client.receive(bytesOf("RFB 003.007\n")).outgoing, std::vector<Bytes>{bytesOf("RFB 003.007\n")});
  client.receive(Bytes{0x01, 0x13});
  // A newer VeNCrypt version is still answered with 0.2.
  EXPECT_EQ(client.receive(Bytes{0x00, 0x03}).outgoing, std::vector<Bytes>{Bytes({0x00, 0x02})});
  EXPECT_EQ(client.receive(Bytes{0x00}), VeNCryptStep{});
  const Bytes list{0x02, 0, 0, 1, 1, 0, 0, 1, 4};
  // Eight of the nine bytes go in singly and yield empty steps. Subtype 257 is complete after five
  // bytes and acceptable to this client, but choosing it then would miss the preferred 260 at the
  // end.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) EXPECT_EQ(client.receive(ByteView(list).subspan(i, 1)), VeNCryptStep{});
  EXPECT_EQ(client.receive(ByteView(list).last(1)).outgoing, std::vector<Bytes>{Bytes({0, 0, 1, 4})});
  EXPECT_EQ(client.phase(), (VeNCryptClientHandshake::Phase{CK::awaitingSubtypeStatus, RFBVeNCryptSubtype::x509None}));

  VeNCryptClientHandshake newer;
  EXPECT_EQ(newer.receive(bytesOf("RFB 004.000\n")).outgoing, std::vector<Bytes>{v38});
  VeNCryptClientHandshake fallback(std::vector<RFBVeNCryptSubtype>{});
  EXPECT_EQ(fallback.preferredSubtypes(), std::vector{RFBVeNCryptSubtype::x509None});
}

TEST(VeNCryptHandshakeTest, SubtypesAndBufferCap) {
  EXPECT_EQ(rfbVeNCryptSubtypeFromRaw(256), std::nullopt);
  EXPECT_EQ(rfbVeNCryptSubtypeFromRaw(263), std::nullopt);
  EXPECT_EQ(rfbVeNCryptSubtypeFromRaw(260), RFBVeNCryptSubtype::x509None);
  EXPECT_EQ(displayName(RFBVeNCryptSubtype::tlsPlain), "TLSPlain");
  VeNCryptClientHandshake client;
  // These zero bytes are no version string either, yet the error names the size, so the cap takes
  // effect before the content is judged.
  EXPECT_EQ(errorOf([&] { client.receive(Bytes(5121, 0)); }), RFBError::payloadLimitExceeded("receiveBuffer", 5121, 5120));
}

}  // namespace
}  // namespace zanvo
