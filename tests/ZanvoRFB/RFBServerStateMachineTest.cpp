/*
 * Drives the server side of an RFB connection entirely in memory: bytes go into receive(), and
 * each call returns a step with frames to send and events for the application. start() has to come
 * first and yields the opening frame; the handshake then moves through version, security type and
 * client init until the phase is running. Most tests skip that part through runningServer and feed
 * encoded client messages. Errors arrive as exceptions, which may carry frames of their own. The
 * server keeps state between calls, so the order of receive() calls within a test matters.
 */
#include "RFBTestSupport.hpp"

#include "ZanvoRFB/RFBServerStateMachine.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "support/SplitGrinder.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

using M = RFBClientMessage;
using E = RFBServerEvent;
using ServerPhase = RFBServerStateMachine::Phase;
using testing::concat;
using testing::errorOf;

using testing::utf8;
const RFBServerInit kServerInit{1920, 1080, RFBPixelFormat::bgrx32LittleEndian, "Mac"};
using testing::v38;
using testing::securityOk;

// Encodes with UTF-8 cut text, matching what a server in standardRFB38 mode reports as its cut
// text encoding.
Bytes wire(const RFBClientMessage& m) { return RFBWireCodec::encode(m, utf8); }

// Completes the handshake in one chunk: the version, then 1 to choose the security type, then 1 as
// the shared flag. The handshake frames and events are discarded, so later steps in a test hold
// only what its own messages caused.
RFBServerStateMachine runningServer(bool allowRemoteInput = true,
                                    std::optional<RFBAllowedExtensions> allowed = std::nullopt) {
  RFBServerStateMachine server(kServerInit, allowRemoteInput, RFBHandshakeMode::standardRFB38, allowed);
  server.start();
  server.receive(concat({v38, Bytes{1, 1}}));
  return server;
}

// One receive() call can pass through several phases. The frames must come out in protocol order:
// the list with one security type {1, 1}, the success result, then the server init. The last input
// byte is the shared flag, which becomes ClientInitialized{true}.
TEST(RFBServerStateMachineTest, HandshakeInOneChunk) {
  RFBServerStateMachine server(kServerInit, true, RFBHandshakeMode::standardRFB38);
  EXPECT_EQ(server.start(), v38);
  EXPECT_EQ(server.phase(), ServerPhase::awaitingClientVersion);
  const RFBServerStep step = server.receive(concat({v38, Bytes{1, 1}}));
  EXPECT_EQ(step.outgoing, (std::vector<Bytes>{{1, 1}, securityOk, RFBWireCodec::encodeServerInit(kServerInit)}));
  EXPECT_EQ(step.events, std::vector<RFBServerEvent>{E::ClientInitialized{true}});
  EXPECT_EQ(server.phase(), ServerPhase::running);
  EXPECT_EQ(server.cutTextEncoding(), utf8);
  EXPECT_EQ(server.allowedExtensions(), RFBAllowedExtensions::all);
}

TEST(RFBServerStateMachineTest, VersionInPiecesAndAcceptedVersions) {
  RFBServerStateMachine server(kServerInit, true, RFBHandshakeMode::standardRFB38);
  server.start();
  // Five of the twelve version bytes give an empty step, neither an error nor a partial reply. The
  // remaining seven complete the line and release the security list.
  EXPECT_EQ(server.receive(ByteView(v38).first(5)), RFBServerStep{});
  EXPECT_EQ(server.receive(ByteView(v38).subspan(5)).outgoing, std::vector<Bytes>{Bytes({1, 1})});

  // Both are answered like 3.8, including the SecurityResult after the type is chosen, whereas 3.3
  // is refused.
  for (const char* version : {"RFB 004.001\n", "RFB 003.889\n"}) {
    RFBServerStateMachine s(kServerInit, true, RFBHandshakeMode::standardRFB38);
    s.start();
    EXPECT_EQ(s.receive(concat({bytesOf(version), Bytes{1}})).outgoing, (std::vector<Bytes>{{1, 1}, securityOk})) << version;
  }
  RFBServerStateMachine old(kServerInit, true, RFBHandshakeMode::standardRFB38);
  old.start();
  EXPECT_EQ(errorOf([&] { old.receive(bytesOf("RFB 003.003\n")); }), RFBError::unsupportedVersion(3, 3));
}

// With 3.7 the server init follows the security list directly. Sending the four zero bytes of a
// result here would make such a client read them as the start of the server init.
TEST(RFBServerStateMachineTest, A37ClientGetsNoSecurityResultAfterNone) {
  RFBServerStateMachine server(kServerInit, true, RFBHandshakeMode::standardRFB38);
  server.start();
  const RFBServerStep step = server.receive(concat({bytesOf("RFB 003.007\n"), Bytes{1, 0}}));
  EXPECT_EQ(step.outgoing, (std::vector<Bytes>{{1, 1}, RFBWireCodec::encodeServerInit(kServerInit)}));
  EXPECT_EQ(step.events, std::vector<RFBServerEvent>{E::ClientInitialized{false}});
  EXPECT_EQ(server.clientVersion(), RFBVersion::v37);
}

// The refusal is both thrown and sent: the error carries a result of 1, the reason's length of 25
// and the reason text. The caller has to send outgoing() before closing, or the client never
// learns why.
TEST(RFBServerStateMachineTest, RefusedSecurityTypeCarriesTheFailedResult) {
  RFBServerStateMachine server(kServerInit, true, RFBHandshakeMode::standardRFB38);
  server.start();
  server.receive(v38);
  const RFBError e = errorOf([&] { server.receive(Bytes{2}); });
  EXPECT_EQ(e, RFBError::unsupportedSecurityType(2));
  const Bytes failed = concat({Bytes{0, 0, 0, 1, 0, 0, 0, 25}, bytesOf("Unsupported security type")});
  EXPECT_EQ(e.outgoing(), std::vector<Bytes>{failed});

  // In one chunk with the version, the security list precedes the failure.
  RFBServerStateMachine both(kServerInit, true, RFBHandshakeMode::standardRFB38);
  both.start();
  const RFBError e2 = errorOf([&] { both.receive(concat({v38, Bytes{19}})); });
  EXPECT_EQ(e2.outgoing(), (std::vector<Bytes>{{1, 1}, failed}));
}

// The error names the expected state first and the actual one second. receive() before start() and
// a second start() are both rejected.
TEST(RFBServerStateMachineTest, StartRules) {
  RFBServerStateMachine server(kServerInit, true, RFBHandshakeMode::standardRFB38);
  EXPECT_EQ(errorOf([&] { server.receive(v38); }), RFBError::invalidStateTransition("started", "awaitingStart"));
  server.start();
  EXPECT_EQ(errorOf([&] { server.start(); }),
            RFBError::invalidStateTransition("awaitingStart", "awaitingClientVersion"));
}

// In this mode version and type selection are skipped: start() returns the success result and the
// next byte is the client init. The requested extensions are overridden to none, so the three
// private encodings in the list below switch nothing on while 16 still enables ZRLE.
TEST(RFBServerStateMachineTest, PostVeNCryptModeStartsAtSecurityResultWithoutExtensions) {
  RFBServerStateMachine server(kServerInit, true, RFBHandshakeMode::postVeNCryptTLS, RFBAllowedExtensions::all);
  EXPECT_EQ(server.cutTextEncoding(), RFBCutTextEncoding::isoLatin1);
  EXPECT_EQ(server.allowedExtensions(), RFBAllowedExtensions::none);
  EXPECT_EQ(server.start(), securityOk);
  EXPECT_EQ(server.phase(), ServerPhase::awaitingClientInit);
  const RFBServerStep init = server.receive(Bytes{0});
  EXPECT_EQ(init.events, std::vector<RFBServerEvent>{E::ClientInitialized{false}});
  const RFBServerStep enc = server.receive(wire(M::SetEncodings{{0x50450001, 0x50450002, 0x50450010, 16}}));
  EXPECT_FALSE(server.features().supportsZanvoH264);
  EXPECT_FALSE(server.features().supportsZanvoHEVC);
  EXPECT_FALSE(server.features().supportsZanvoControl);
  EXPECT_TRUE(server.features().supportsZRLE);
  // Standard viewers' cut text is ISO Latin-1.
  const RFBServerStep cut = server.receive(Bytes{6, 0, 0, 0, 0, 0, 0, 1, 0xE9});
  EXPECT_EQ(cut.events, std::vector<RFBServerEvent>{E::ClipboardText{"\xC3\xA9"}});
}

// Seven messages in one chunk must give seven events in the same order, with no reply frames. The
// fence is only reported; the server does not answer it by itself. Two of the messages also change
// state that later calls see: the pixel format and the continuous updates flag.
TEST(RFBServerStateMachineTest, RunningMessagesBecomeEvents) {
  RFBServerStateMachine server = runningServer();
  RFBPixelFormat sixteen{16, 16, false, true, 31, 63, 31, 11, 5, 0};
  const Bytes chunk = concat({
      wire(M::SetPixelFormat{sixteen}),
      wire(M::FramebufferUpdateRequest{true, 1, 2, 3, 4}),
      wire(M::KeyEvent{true, 0x61}),
      wire(M::PointerEvent{1, 10, 20}),
      wire(M::ClientCutText{"hi"}),
      wire(M::EnableContinuousUpdates{true, 0, 0, 5, 6}),
      wire(M::ClientFence{0x80000005u, {1, 2}}),
  });
  const RFBServerStep step = server.receive(chunk);
  EXPECT_TRUE(step.outgoing.empty());
  const std::vector<RFBServerEvent> expected = {
      E::PixelFormatChanged{sixteen},      E::FramebufferUpdateRequested{true, 1, 2, 3, 4},
      E::KeyEvent{true, 0x61},             E::PointerEvent{1, 10, 20},
      E::ClipboardText{"hi"},              E::ContinuousUpdatesChanged{true, 0, 0, 5, 6},
      E::ClientFence{0x80000005u, {1, 2}},
  };
  EXPECT_EQ(step.events, expected);
  EXPECT_EQ(server.pixelFormat(), sixteen);
  EXPECT_TRUE(server.features().continuousUpdatesEnabled);
}

// Each blocked message gives its own event, and they are not merged: three pointer events and one
// key event make a count of 4. Clipboard text keeps its place between them. Allowing input again
// takes effect on the next message.
TEST(RFBServerStateMachineTest, ViewOnlyDropsInputButNotClipboard) {
  RFBServerStateMachine server = runningServer(false);
  const Bytes p = wire(M::PointerEvent{0, 1, 1});
  const RFBServerStep step = server.receive(concat({p, p, p, wire(M::ClientCutText{"x"}), wire(M::KeyEvent{true, 1})}));
  const std::vector<RFBServerEvent> expected = {E::DroppedInputDueToViewOnly{}, E::DroppedInputDueToViewOnly{},
                                                E::DroppedInputDueToViewOnly{}, E::ClipboardText{"x"},
                                                E::DroppedInputDueToViewOnly{}};
  EXPECT_EQ(step.events, expected);
  EXPECT_EQ(server.droppedInputCount(), 4);
  server.setAllowRemoteInput(true);
  EXPECT_EQ(server.receive(p).events, (std::vector<RFBServerEvent>{E::PointerEvent{0, 1, 1}}));
}

// The byte 150 is sent the first time a client lists -313, and not again when the list is
// repeated. Enabling updates gets no reply, but each disable request is answered with 150, even
// when updates are already off.
TEST(RFBServerStateMachineTest, ContinuousUpdatesAcknowledgement) {
  RFBServerStateMachine server = runningServer();
  const Bytes withCU = wire(M::SetEncodings{{16, -313}});
  EXPECT_EQ(server.receive(withCU).outgoing, std::vector<Bytes>{Bytes{150}});
  EXPECT_TRUE(server.advertisedContinuousUpdatesAck());
  EXPECT_TRUE(server.receive(withCU).outgoing.empty());
  EXPECT_TRUE(server.receive(wire(M::EnableContinuousUpdates{true, 0, 0, 1, 1})).outgoing.empty());
  EXPECT_TRUE(server.features().continuousUpdatesEnabled);
  server.receive(wire(M::SetEncodings{{16}}));
  EXPECT_TRUE(server.features().continuousUpdatesEnabled);  // SetEncodings keeps it
  const Bytes off = wire(M::EnableContinuousUpdates{false, 0, 0, 1, 1});
  EXPECT_EQ(server.receive(off).outgoing, std::vector<Bytes>{Bytes{150}});
  EXPECT_EQ(server.receive(off).outgoing, std::vector<Bytes>{Bytes{150}});
  EXPECT_FALSE(server.features().continuousUpdatesEnabled);
}

// Features are the overlap of what the client lists and what the server allows. 0x50450002 is
// listed but its extension is switched off here, so HEVC stays false. The duplicate 0x50450001
// changes nothing, and 2, 5 and 99 set no flag.
TEST(RFBServerStateMachineTest, NegotiatedFeaturesFollowMembershipAndAllowance) {
  RFBServerStateMachine server = runningServer(true, RFBAllowedExtensions{true, false, true});
  const RFBServerStep step =
      server.receive(wire(M::SetEncodings{{0x50450002, 0x50450001, 0x50450001, 1, -239, -223, -308, -224, -312, 2, 5, 99}}));
  RFBNegotiatedFeatures expected;
  expected.supportsCopyRect = expected.supportsCursor = expected.supportsDesktopSize = true;
  expected.supportsExtendedDesktopSize = expected.supportsLastRect = expected.supportsFence = true;
  expected.supportsZanvoH264 = true;
  EXPECT_EQ(step.events, std::vector<RFBServerEvent>{E::EncodingsUpdated{expected}});
  // A later list replaces the features.
  server.receive(wire(M::SetEncodings{{16}}));
  RFBNegotiatedFeatures zrleOnly;
  zrleOnly.supportsZRLE = true;
  EXPECT_EQ(server.features(), zrleOnly);
}

// A control message sent before its encoding was listed is dropped without an error, but its bytes
// must still be consumed; otherwise they would block the messages behind it. Listing the encoding
// does not help when extensions are disallowed.
TEST(RFBServerStateMachineTest, ControlMessagesOnlyOnceNegotiated) {
  RFBServerStateMachine server = runningServer();
  const Bytes control = wire(M::ZanvoControl{bytesOf("{}")});
  EXPECT_EQ(server.receive(control), RFBServerStep{});
  EXPECT_TRUE(server.receiveBuffer().empty());
  server.receive(wire(M::SetEncodings{{0x50450010}}));
  EXPECT_EQ(server.receive(control).events, std::vector<RFBServerEvent>{E::ZanvoControl{bytesOf("{}")}});
  RFBServerStateMachine refused = runningServer(true, RFBAllowedExtensions::none);
  refused.receive(wire(M::SetEncodings{{0x50450010}}));
  EXPECT_TRUE(refused.receive(control).events.empty());
}

// The top bit marks a request. The reply clears it and keeps only the two lowest flags, so
// 0x80000007 becomes 3. Flags of 7 have no request bit and get no reply, which stops two peers
// from answering each other forever. A 100-byte payload is cut to 64 after the 9-byte header.
TEST(RFBServerStateMachineTest, FenceReplies) {
  const Bytes p{9, 8, 7};
  EXPECT_EQ(RFBServerStateMachine::makeFenceReply(0x80000007u, p),
            RFBWireCodec::encode(RFBServerMessage::ServerFence{3, p}, utf8));
  EXPECT_EQ(RFBServerStateMachine::makeFenceReply(7, p), std::nullopt);
  const auto longReply = RFBServerStateMachine::makeFenceReply(0x80000000u, testing::patterned(100));
  ASSERT_TRUE(longReply);
  EXPECT_EQ(longReply->size(), 9u + 64u);
}

TEST(RFBServerStateMachineTest, SplitMessagesWaitForTheirLastByte) {
  const Bytes stream = concat({v38, Bytes{1, 1}, wire(M::SetEncodings{{16, -313}}), wire(M::KeyEvent{true, 0xFF0D}),
                               wire(M::ClientCutText{"caf\xC3\xA9"}), wire(M::ClientFence{0x80000001u, {4}})});
  // Runs one way of cutting the stream through a fresh server and joins all steps, so that results
  // can be compared whatever the chunk borders were.
  const auto run = [](const testing::ChunkPlan& plan) {
    RFBServerStateMachine server(kServerInit, true, RFBHandshakeMode::standardRFB38);
    server.start();
    RFBServerStep all;
    for (const Bytes& chunk : plan) {
      RFBServerStep step = server.receive(chunk);
      all.outgoing.insert(all.outgoing.end(), step.outgoing.begin(), step.outgoing.end());
      all.events.insert(all.events.end(), step.events.begin(), step.events.end());
    }
    return all;
  };
  // Confirms that the uncut stream yields its five events: client init, encodings, key, clipboard
  // and fence. Without this, splits that all produced nothing would also agree.
  EXPECT_EQ(run({stream}).events.size(), 5u);
  testing::expectSameOutcomeForEverySplit(stream, run);

  RFBServerStateMachine server = runningServer();
  const Bytes key = wire(M::KeyEvent{true, 1});
  EXPECT_EQ(server.receive(ByteView(key).first(3)), RFBServerStep{});
  EXPECT_EQ(server.receive(ByteView(key).subspan(3)).events, (std::vector<RFBServerEvent>{E::KeyEvent{true, 1}}));
}

// 0x001E8480 is 2000000. Only the 8-byte header is supplied, so the declared length is refused
// before any text has arrived.
TEST(RFBServerStateMachineTest, BadClientMessagesEndTheConnection) {
  RFBServerStateMachine server = runningServer();
  EXPECT_EQ(errorOf([&] { server.receive(Bytes{6, 0, 0, 0, 0x00, 0x1E, 0x84, 0x80}); }),
            RFBError::payloadLimitExceeded("clientCutText", 2000000, 1048576));
  RFBServerStateMachine other = runningServer();
  EXPECT_EQ(errorOf([&] { other.receive(Bytes{1}); }), RFBError::unsupportedMessageType(1));
  RFBLimits small;
  // The 65 zero bytes are no valid version either; getting the buffer error shows that the cap is
  // checked before parsing.
  small.maxBufferedStreamBytes = 64;
  RFBServerStateMachine capped(kServerInit, true, RFBHandshakeMode::standardRFB38, std::nullopt, std::nullopt, small);
  capped.start();
  EXPECT_EQ(errorOf([&] { capped.receive(Bytes(65, 0)); }), RFBError::payloadLimitExceeded("receiveBuffer", 65, 64));
}

}  // namespace
}  // namespace zanvo
