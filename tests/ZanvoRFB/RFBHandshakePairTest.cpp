/*
 * Runs the host and viewer state machines against each other in memory, so that a disagreement
 * between the two sides shows up without a socket. Pair hands the output of one machine to the
 * other until neither has more to say, and collects the events of both. Two tests bring a Pair to
 * the running phase, one from the version exchange and one after a VeNCrypt negotiation, and then
 * share exchangeAfterHandshake for the traffic that follows. The last test feeds hand-built 3.7
 * streams to single machines.
 */
#include "RFBTestSupport.hpp"

#include "ZanvoRFB/RFBClientStateMachine.hpp"
#include "ZanvoRFB/RFBServerStateMachine.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRFB/VeNCryptClientHandshake.hpp"
#include "ZanvoRFB/VeNCryptServerHandshake.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

using CM = RFBClientMessage;
using SM = RFBServerMessage;
using E = RFBServerEvent;
using P = RFBRectanglePayload;
using testing::concat;

const RFBServerInit kPairInit{64, 32, RFBPixelFormat::bgrx32LittleEndian, "Studio"};

// No frames give an empty result, which is what ends the mutual calls between toServer and
// toClient.
Bytes join(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// A host and a viewer machine wired back to back in memory.
struct Pair {
  RFBServerStateMachine server;
  RFBClientStateMachine client;
  std::vector<RFBServerEvent> serverEvents;
  std::vector<RFBClientEvent> clientEvents;

  // Calls toClient with the server's answer, which calls back here with the client's, so one call
  // runs the conversation until a side has nothing to send. The depth of the recursion grows with
  // the number of turns.
  void toServer(const Bytes& bytes) {
    if (bytes.empty()) return;
    RFBServerStep step = server.receive(bytes);
    // Events are stored before the answer is forwarded. Otherwise events from later turns of the
    // nested calls would land ahead of these, and the index checks would fail.
    serverEvents.insert(serverEvents.end(), step.events.begin(), step.events.end());
    toClient(join(step.outgoing));
  }
  void toClient(const Bytes& bytes) {
    if (bytes.empty()) return;
    RFBClientStep step = client.receive(bytes);
    clientEvents.insert(clientEvents.end(), step.events.begin(), step.events.end());
    toServer(join(step.outgoing));
  }
  // The last client event must exist and must be a ServerMessage, because the result of as is
  // dereferenced without a check.
  const SM& lastServerMessage() const { return clientEvents.back().as<RFBClientEvent::ServerMessage>()->message; }
};

// Expects a pair that has just finished its handshake with its events still in place. enc is the
// cut text encoding used for the host's bytes, and nativeAllowed says whether the two zanvo
// features must be on.
void exchangeAfterHandshake(Pair& pair, RFBCutTextEncoding enc, bool nativeAllowed) {
  const auto& features = pair.server.features();
  EXPECT_TRUE(features.supportsZRLE);
  EXPECT_TRUE(features.supportsFence);
  EXPECT_TRUE(features.supportsContinuousUpdates);
  // Both callers list zanvoH264 and zanvoControl among the viewer's encodings, so a false here
  // comes from the connection's mode and not from a viewer that did not ask.
  EXPECT_EQ(features.supportsZanvoH264, nativeAllowed);
  EXPECT_EQ(features.supportsZanvoControl, nativeAllowed);
  ASSERT_GE(pair.serverEvents.size(), 4u);
  EXPECT_EQ(pair.serverEvents[0], RFBServerEvent(E::ClientInitialized{true}));
  EXPECT_EQ(pair.serverEvents[1], RFBServerEvent(E::PixelFormatChanged{RFBPixelFormat::bgrx32LittleEndian}));
  // The viewer's first request is non-incremental and covers the whole 64 x 32 screen of
  // kPairInit.
  EXPECT_EQ(pair.serverEvents[3], RFBServerEvent(E::FramebufferUpdateRequested{false, 0, 0, 64, 32}));
  // The one-time EndOfContinuousUpdates reached the viewer.
  EXPECT_EQ(pair.lastServerMessage(), RFBServerMessage(SM::EndOfContinuousUpdates{}));
  // Drops the handshake events so that the whole vector can be compared with expected below.
  pair.serverEvents.clear();

  const std::vector<RFBClientMessage> input = {
      CM::PointerEvent{1, 10, 20}, CM::KeyEvent{true, 0x61}, CM::ClientCutText{"caf\xC3\xA9"},
      CM::ClientFence{0x80000003u, {1, 2, 3}}, CM::ZanvoControl{bytesOf(R"({"type":"hello"})")},
      CM::FramebufferUpdateRequest{true, 0, 0, 64, 32}};
  Bytes viewerBytes;
  // Uses the encoding the client machine settled on. The accented letter is one byte in Latin-1
  // and two in UTF-8, yet the host must report the same UTF-8 text for both.
  for (const auto& m : input) viewerBytes = concat({viewerBytes, RFBWireCodec::encode(m, pair.client.cutTextEncoding())});
  pair.toServer(viewerBytes);
  std::vector<RFBServerEvent> expected = {E::PointerEvent{1, 10, 20}, E::KeyEvent{true, 0x61},
                                          E::ClipboardText{"caf\xC3\xA9"}, E::ClientFence{0x80000003u, {1, 2, 3}}};
  // Without the native features the host drops the control message without an event and still
  // parses the update request behind it.
  if (nativeAllowed) expected.push_back(E::ZanvoControl{bytesOf(R"({"type":"hello"})")});
  expected.push_back(E::FramebufferUpdateRequested{true, 0, 0, 64, 32});
  EXPECT_EQ(pair.serverEvents, expected);

  // The host answers the fence and sends an update, cut text and a control message.
  const auto* fence = pair.serverEvents[3].as<E::ClientFence>();
  // The request bit 0x80000000 is cleared in the reply, so flags 0x80000003 come back as 3 with
  // the payload unchanged.
  const Bytes reply = *RFBServerStateMachine::makeFenceReply(fence->flags, fence->payload);
  const std::vector<RFBEncodedRectangle> rects = {
      {{0, 0, 4, 4, RFBEncoding::raw}, P::Raw{testing::patterned(64)}},
      {{0, 0, 64, 32, RFBEncoding::zrle}, P::ZRLE{testing::patterned(20)}}};
  Bytes hostBytes = concat({reply, RFBWireCodec::encodeFramebufferUpdates(rects, 4096)[0],
                            RFBWireCodec::encode(SM::ServerCutText{"\xC3\xA9t\xC3\xA9"}, enc)});
  if (nativeAllowed) hostBytes = concat({hostBytes, RFBWireCodec::encode(SM::ZanvoControl{bytesOf("{}")}, enc)});
  // The handshake already left client events, so the messages below are counted from this
  // position.
  const std::size_t before = pair.clientEvents.size();
  pair.toClient(hostBytes);
  // Fence reply, update and cut text make three events; the control message makes the fourth in
  // native mode.
  ASSERT_EQ(pair.clientEvents.size(), before + (nativeAllowed ? 4 : 3));
  const auto message = [&](std::size_t i) { return pair.clientEvents[before + i].as<RFBClientEvent::ServerMessage>()->message; };
  EXPECT_EQ(message(0), RFBServerMessage(SM::ServerFence{3, {1, 2, 3}}));
  EXPECT_EQ(message(1), RFBServerMessage(SM::FramebufferUpdate{rects}));
  EXPECT_EQ(message(2), RFBServerMessage(SM::ServerCutText{"\xC3\xA9t\xC3\xA9"}));
}

TEST(RFBHandshakePairTest, NativeConnection) {
  const std::vector<RFBEncoding> encodings = {RFBEncoding::zanvoH264, RFBEncoding::zrle, RFBEncoding::raw,
                                              RFBEncoding::fence, RFBEncoding::continuousUpdates,
                                              RFBEncoding::zanvoControl};
  // The client's third argument becomes the ClientInit byte: true here leads to
  // ClientInitialized{true}, while false in the 3.7 test sends a 0.
  Pair pair{RFBServerStateMachine(kPairInit, true, RFBHandshakeMode::standardRFB38),
            RFBClientStateMachine(RFBPixelFormat::bgrx32LittleEndian, encodings, true, RFBHandshakeMode::standardRFB38), {}, {}};
  // This single call runs the whole handshake through the nested exchange, so both machines must
  // be running when it returns.
  pair.toClient(pair.server.start());
  ASSERT_EQ(pair.server.phase(), RFBServerStateMachine::Phase::running);
  ASSERT_EQ(pair.client.phase(), RFBClientStateMachine::Phase::running);
  EXPECT_EQ(pair.clientEvents.front(), RFBClientEvent(RFBClientEvent::Initialized{kPairInit}));
  exchangeAfterHandshake(pair, RFBCutTextEncoding::utf8, true);
}

TEST(RFBHandshakePairTest, StandardViewerThroughVeNCrypt) {
  // The clear-text VeNCrypt negotiation, up to the TLS switch.
  VeNCryptServerHandshake vServer;
  VeNCryptClientHandshake vClient;
  Bytes toClient = vServer.start();
  std::optional<RFBVeNCryptSubtype> serverUpgrade, clientUpgrade;
  // The limit of ten rounds turns a stalled negotiation into a failed assertion below instead of
  // an endless loop.
  for (int round = 0; round < 10 && !(serverUpgrade && clientUpgrade); ++round) {
    VeNCryptStep c = vClient.receive(toClient);
    if (c.upgradeToTLS) clientUpgrade = c.upgradeToTLS;
    if (c.outgoing.empty()) continue;
    VeNCryptStep s = vServer.receive(join(c.outgoing));
    if (s.upgradeToTLS) serverUpgrade = s.upgradeToTLS;
    toClient = join(s.outgoing);
  }
  ASSERT_EQ(serverUpgrade, RFBVeNCryptSubtype::x509None);
  ASSERT_EQ(clientUpgrade, RFBVeNCryptSubtype::x509None);

  // Inside TLS both RFB machines continue at the SecurityResult.
  const std::vector<RFBEncoding> encodings = {RFBEncoding::zrle, RFBEncoding::fence, RFBEncoding::continuousUpdates,
                                              RFBEncoding::zanvoH264, RFBEncoding::zanvoControl};
  // The machines are new and share nothing with the handshakes above. The mode alone tells them
  // that version and security type are already settled.
  Pair pair{RFBServerStateMachine(kPairInit, true, RFBHandshakeMode::postVeNCryptTLS),
            RFBClientStateMachine(RFBPixelFormat::bgrx32LittleEndian, encodings, true, RFBHandshakeMode::postVeNCryptTLS), {}, {}};
  pair.toClient(pair.server.start());
  ASSERT_EQ(pair.client.phase(), RFBClientStateMachine::Phase::running);
  exchangeAfterHandshake(pair, RFBCutTextEncoding::isoLatin1, false);
}

TEST(RFBHandshakePairTest, RFB37PeersOnBothSides) {
  // A 3.7 viewer against this host: no SecurityResult after None.
  RFBServerStateMachine server(kPairInit, true, RFBHandshakeMode::standardRFB38);
  server.start();
  // After the version come the choice of None and the ClientInit byte. The answer is two frames,
  // with ServerInit directly behind the first, where 3.8 would put a SecurityResult in between.
  const RFBServerStep s = server.receive(concat({bytesOf("RFB 003.007\n"), Bytes{1, 1}}));
  EXPECT_EQ(s.outgoing.size(), 2u);
  EXPECT_EQ(s.outgoing[1], RFBWireCodec::encodeServerInit(kPairInit));
  // This viewer against a 3.7 host: it answers 3.7 and sends ClientInit at once.
  RFBClientStateMachine client(RFBPixelFormat::bgrx32LittleEndian, {RFBEncoding::raw}, false,
                               RFBHandshakeMode::standardRFB38);
  // Here the 1, 1 is a list of one security type, None. ServerInit follows directly, and the
  // client must get through these stages within one receive call.
  const RFBClientStep c = client.receive(concat({bytesOf("RFB 003.007\n"), Bytes{1, 1}, RFBWireCodec::encodeServerInit(kPairInit)}));
  // The first three frames are the version, the chosen type and ClientInit. More may follow, since
  // the client goes on once it has ServerInit.
  ASSERT_GE(c.outgoing.size(), 3u);
  EXPECT_EQ(c.outgoing[0], bytesOf("RFB 003.007\n"));
  EXPECT_EQ(c.outgoing[1], Bytes{1});
  EXPECT_EQ(c.outgoing[2], Bytes{0});
  EXPECT_EQ(c.events.size(), 1u);
}

}  // namespace
}  // namespace zanvo
