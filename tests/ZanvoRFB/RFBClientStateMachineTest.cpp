/*
 * Feeds server bytes to the RFB client state machine, without a socket, and checks what comes out.
 * Each receive call returns a step holding the messages to send and the events to report, or
 * throws an RFBError that errorOf hands back for comparison. The order is fixed: version, security
 * types, security result, ServerInit, then running messages. Input may be cut anywhere, so several
 * tests split it to show that partial data waits and that limits apply as soon as the deciding
 * field is in. The fixture further down covers the byte limit on one framebuffer update.
 */
#include "RFBTestSupport.hpp"

#include "ZanvoRFB/RFBClientStateMachine.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "support/SplitGrinder.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

using M = RFBClientMessage;
using S = RFBServerMessage;
using ClientPhase = RFBClientStateMachine::Phase;
using testing::concat;
using testing::errorOf;

using testing::utf8;
const RFBPixelFormat kFormat = RFBPixelFormat::bgrx32LittleEndian;
// This 16-bit format differs from the 32-bit kFormat, so a test can tell which of the two the
// client is reading with.
const RFBServerInit kHostInit{800, 600, RFBPixelFormat{16, 16, false, true, 31, 63, 31, 11, 5, 0}, "Desk"};
const std::vector<RFBEncoding> kEncodings = {RFBEncoding::zrle, RFBEncoding::raw, RFBEncoding::lastRect};
using testing::v38;
using testing::securityOk;

// In postVeNCryptTLS mode the client starts out waiting for the security result, so tests of later
// phases use it to skip the version and security type exchange.
RFBClientStateMachine makeClient(bool shared = true, RFBHandshakeMode mode = RFBHandshakeMode::standardRFB38,
                                 RFBLimits limits = {}) {
  return RFBClientStateMachine(kFormat, kEncodings, shared, mode, std::nullopt, limits);
}

// The three messages a client sends once ServerInit is read, in wire order. The format and
// encodings go out before the first request, so that the reply already uses them; false makes that
// request a full, not an incremental, one. The numbers 16, 0 and -224 are kEncodings in the same
// order.
std::vector<Bytes> afterInit(uint16_t w, uint16_t h, RFBCutTextEncoding enc = utf8) {
  return {RFBWireCodec::encode(M::SetPixelFormat{kFormat}, enc),
          RFBWireCodec::encode(M::SetEncodings{{16, 0, -224}}, enc),
          RFBWireCodec::encode(M::FramebufferUpdateRequest{false, 0, 0, w, h}, enc)};
}

TEST(RFBClientStateMachineTest, HandshakeAndFirstRequests) {
  RFBClientStateMachine client = makeClient();
  EXPECT_EQ(client.preferredEncodings(), (std::vector<int32_t>{16, 0, -224}));
  EXPECT_EQ(client.receive(v38).outgoing, std::vector<Bytes>{v38});
  // Two types are offered, 2 and 1. The client answers with type 1 although it is listed second.
  EXPECT_EQ(client.receive(Bytes{2, 2, 1}).outgoing, std::vector<Bytes>{Bytes{1}});
  // This byte is the shared flag, 1 by makeClient's default; a client made with false sends 0.
  EXPECT_EQ(client.receive(securityOk).outgoing, std::vector<Bytes>{Bytes{1}});
  EXPECT_EQ(client.phase(), ClientPhase::awaitingServerInit);
  const RFBClientStep step = client.receive(RFBWireCodec::encodeServerInit(kHostInit));
  EXPECT_EQ(step.outgoing, afterInit(800, 600));
  EXPECT_EQ(step.events, std::vector<RFBClientEvent>{RFBClientEvent::Initialized{kHostInit}});
  EXPECT_EQ(client.serverInit(), kHostInit);
  EXPECT_EQ(client.activePixelFormat(), kFormat);  // the viewer's format, not the server's
  EXPECT_EQ(client.phase(), ClientPhase::running);
}

TEST(RFBClientStateMachineTest, VersionAnswers) {
  RFBClientStateMachine newer = makeClient();
  EXPECT_EQ(newer.receive(bytesOf("RFB 004.000\n")).outgoing, std::vector<Bytes>{v38});
  RFBClientStateMachine old = makeClient();
  EXPECT_EQ(errorOf([&] { old.receive(bytesOf("RFB 003.003\n")); }), RFBError::unsupportedVersion(3, 3));
  RFBClientStateMachine bad = makeClient();
  // The text is malformed but has the full 12 bytes of a version message, so it is judged at once
  // instead of waiting for more input.
  EXPECT_EQ(errorOf([&] { bad.receive(bytesOf("RFB 3.8\n\n\n\n\n")); }),
            RFBError::invalidVersionString("RFB 3.8\n\n\n\n\n"));
}

TEST(RFBClientStateMachineTest, A37ServerGets37AndNoSecurityResultIsExpected) {
  RFBClientStateMachine client = makeClient(false);
  EXPECT_EQ(client.receive(bytesOf("RFB 003.007\n")).outgoing, std::vector<Bytes>{bytesOf("RFB 003.007\n")});
  // Under 3.7 the chosen type 1 and the shared flag 0 leave in the same step, because no security
  // result has to arrive between them.
  EXPECT_EQ(client.receive(Bytes{1, 1}).outgoing, (std::vector<Bytes>{{1}, {0}}));
  EXPECT_EQ(client.phase(), ClientPhase::awaitingServerInit);
  // The ServerInit follows directly; four zero bytes here would be a width and height.
  const RFBClientStep step = client.receive(RFBWireCodec::encodeServerInit(kHostInit));
  EXPECT_EQ(step.events.size(), 1u);
}

TEST(RFBClientStateMachineTest, SecurityFailures) {
  const auto fail = [](const Bytes& serverBytes) {
    RFBClientStateMachine client = makeClient();
    return errorOf([&] { client.receive(serverBytes); });
  };
  EXPECT_EQ(fail(concat({v38, Bytes{1, 2}})), RFBError::noSupportedSecurityTypes());
  // Offers that consist only of type 2 or type 19 leave the client nothing to choose.
  EXPECT_EQ(fail(concat({v38, Bytes{1, 19}})), RFBError::noSupportedSecurityTypes());
  // A type count of 0 means refusal, followed by a 4-byte reason length. 0x1001 is 4097, one over
  // the limit, and it is rejected before a single reason byte has come.
  EXPECT_EQ(fail(concat({v38, Bytes{0, 0, 0, 0x10, 0x01}})), RFBError::payloadLimitExceeded("securityReason", 4097, 4096));
  // The lone reason byte 0xFF is not valid UTF-8, so a fixed text takes its place.
  EXPECT_EQ(fail(concat({v38, Bytes{0, 0, 0, 0, 1, 0xFF}})), RFBError::authenticationFailed("Security rejected"));
  // Type 1 is offered and taken, then the result 1 reports failure with a reason of its own. That
  // reason has the same 4096 limit under another field name.
  EXPECT_EQ(fail(concat({v38, Bytes{1, 1, 0, 0, 0, 1, 0, 0, 0x10, 0x01}})),
            RFBError::payloadLimitExceeded("authReason", 4097, 4096));
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, which again leads to the fixed text.
  EXPECT_EQ(fail(concat({v38, Bytes{1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xC3}})),
            RFBError::authenticationFailed("Authentication rejected"));
  EXPECT_EQ(fail(concat({v38, Bytes{1, 1, 0, 0, 0, 1, 0, 0, 0, 2}, bytesOf("no")})),
            RFBError::authenticationFailed("no"));

  // A refusal is reported only once its whole reason is there.
  RFBClientStateMachine client = makeClient();
  client.receive(v38);
  const Bytes refusal = concat({Bytes{0, 0, 0, 0, 4}, bytesOf("busy")});
  // The refusal is 1 count byte, 4 length bytes and 4 text bytes. The first eight each give an
  // empty step, and the ninth, sent after the loop, throws.
  for (std::size_t i = 0; i + 1 < refusal.size(); ++i) {
    EXPECT_EQ(client.receive(ByteView(refusal).subspan(i, 1)), RFBClientStep{});
  }
  const RFBError e = errorOf([&] { client.receive(ByteView(refusal).last(1)); });
  EXPECT_EQ(e, RFBError::authenticationFailed("busy"));
}

TEST(RFBClientStateMachineTest, ServerInitChecksComeAsSoonAsTheFieldsArrive) {
  RFBClientStateMachine wide = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
  wide.receive(securityOk);
  // Width 0x4001 is 16385, one over the limit. Four bytes are enough to fail; the pixel format and
  // name are not waited for.
  EXPECT_EQ(errorOf([&] { wide.receive(Bytes{0x40, 0x01, 0x00, 0x01}); }),
            RFBError::dimensionLimitExceeded(16385, 1, 16384));
  RFBClientStateMachine huge = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
  huge.receive(securityOk);
  // Each side is 0x4000, or 16384, and passes the limit on its own; it is the product of 268435456
  // pixels that is refused.
  EXPECT_EQ(errorOf([&] { huge.receive(Bytes{0x40, 0x00, 0x40, 0x00}); }),
            RFBError::integerOverflow("framebuffer pixel count"));
  RFBClientStateMachine named = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
  named.receive(securityOk);
  Bytes init = RFBWireCodec::encodeServerInit({1, 1, kFormat, std::string(1025, 'x')});
  // Width, height, pixel format and name length take 2 + 2 + 16 + 4 bytes. Cutting there leaves
  // the length 1025 readable with none of the name present.
  init.resize(24);
  EXPECT_EQ(errorOf([&] { named.receive(init); }), RFBError::payloadLimitExceeded("serverInitName", 1025, 1024));
  RFBClientStateMachine latin = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
  latin.receive(securityOk);
  Bytes e9 = RFBWireCodec::encodeServerInit({1, 1, kFormat, "x"});
  // A single 0xE9 is not valid UTF-8, so the name is read as Latin-1 and stored as the UTF-8 pair
  // C3 A9.
  e9.back() = 0xE9;
  latin.receive(e9);
  EXPECT_EQ(latin.serverInit()->name, "\xC3\xA9");
}

TEST(RFBClientStateMachineTest, PostVeNCryptModeFromSecurityResultToRequestsInOneChunk) {
  RFBClientStateMachine client = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
  EXPECT_EQ(client.phase(), ClientPhase::awaitingSecurityResult);
  EXPECT_EQ(client.cutTextEncoding(), RFBCutTextEncoding::isoLatin1);
  // One call has to run through two phases: the shared flag comes first in the output, then the
  // three messages that answer ServerInit.
  const RFBClientStep step = client.receive(concat({securityOk, RFBWireCodec::encodeServerInit(kHostInit)}));
  std::vector<Bytes> expected = {Bytes{1}};
  for (Bytes& b : afterInit(800, 600, RFBCutTextEncoding::isoLatin1)) expected.push_back(b);
  EXPECT_EQ(step.outgoing, expected);
  EXPECT_EQ(step.events, std::vector<RFBClientEvent>{RFBClientEvent::Initialized{kHostInit}});
}

TEST(RFBClientStateMachineTest, RunningMessagesAndPartialUpdates) {
  RFBClientStateMachine client = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
  client.receive(concat({securityOk, RFBWireCodec::encodeServerInit(kHostInit)}));
  Bytes all;
  for (const RFBServerMessage& m : testing::sampleServerMessages()) {
    const Bytes w = RFBWireCodec::encode(m, RFBCutTextEncoding::isoLatin1);
    all.insert(all.end(), w.begin(), w.end());
  }
  // Deliver in 7-byte pieces; every message arrives exactly once, in order.
  std::vector<RFBClientEvent> events;
  for (std::size_t i = 0; i < all.size(); i += 7) {
    RFBClientStep step = client.receive(ByteView(all).subspan(i, std::min<std::size_t>(7, all.size() - i)));
    // These messages cause no automatic reply, so nothing may be queued for sending.
    EXPECT_TRUE(step.outgoing.empty());
    events.insert(events.end(), step.events.begin(), step.events.end());
  }
  const auto samples = testing::sampleServerMessages();
  ASSERT_EQ(events.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto* e = events[i].as<RFBClientEvent::ServerMessage>();
    ASSERT_NE(e, nullptr);
    // For a cut text only its arrival as a ServerMessage is checked, not its content.
    if (!samples[i].is<S::ServerCutText>()) {
      EXPECT_EQ(e->message, samples[i]) << i;
    }
  }
  EXPECT_FALSE(client.pendingUpdate().has_value());
  EXPECT_TRUE(client.receiveBuffer().empty());
}

TEST(RFBClientStateMachineTest, PixelFormatChangesHowRawRectanglesAreRead) {
  RFBClientStateMachine client = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
  client.receive(concat({securityOk, RFBWireCodec::encodeServerInit(kHostInit)}));
  client.setActivePixelFormat(kHostInit.pixelFormat);  // 16-bit: 2 bytes a pixel
  // One raw rectangle, 2 wide and 1 high, with 4 bytes of pixels. At 2 bytes a pixel that
  // completes it; at kFormat's 4 bytes it would need 8 and no event would come.
  const Bytes update{0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
  const RFBClientStep step = client.receive(update);
  ASSERT_EQ(step.events.size(), 1u);
  EXPECT_TRUE(client.receiveBuffer().empty());
}

TEST(RFBClientStateMachineTest, ALargeUpdateNeverSitsWholeInTheReceiveBuffer) {
  RFBClientStateMachine client = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
  client.receive(concat({securityOk, RFBWireCodec::encodeServerInit(kHostInit)}));
  std::vector<RFBEncodedRectangle> rects;
  // Each rectangle takes 12 + 64 x 64 x 4 = 16396 bytes, so the update has 2098692 with its
  // header. That stays under the update limit for an 800 x 600 framebuffer, 2 x 800 x 600 x 4 + 1
  // MiB = 4888576.
  for (uint16_t i = 0; i < 128; ++i) {
    rects.push_back({{i, 0, 64, 64, RFBEncoding::raw}, RFBRectanglePayload::Raw{testing::patterned(64 * 64 * 4, static_cast<uint8_t>(i))}});
  }
  const Bytes update = RFBWireCodec::encode(S::FramebufferUpdate{rects}, utf8);
  ASSERT_GT(update.size(), 2u * 1024 * 1024);
  constexpr std::size_t chunk = 64 * 1024;
  std::size_t most = 0;
  std::vector<RFBClientEvent> events;
  for (std::size_t offset = 0; offset < update.size(); offset += chunk) {
    RFBClientStep step = client.receive(ByteView(update).subspan(offset, std::min(chunk, update.size() - offset)));
    events.insert(events.end(), step.events.begin(), step.events.end());
    most = std::max(most, client.receiveBuffer().unconsumedCount());
    // Until the last chunk is in, the update must stay pending and must not be reported in part.
    if (offset + chunk < update.size()) {
      EXPECT_TRUE(client.pendingUpdate().has_value());
    }
  }
  EXPECT_LT(most, 64u * 64u * 4u + 12u);  // less than one rectangle stays behind
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], RFBClientEvent(RFBClientEvent::ServerMessage{S::FramebufferUpdate{rects}}));
}

// A host that announces many rectangles and never finishes the update must
// not make the viewer hold more than its framebuffer can need: every
// completed rectangle stays pinned in the receive buffer until the update
// ends.
class UpdateByteBound : public ::testing::Test {
 protected:
  static constexpr uint16_t kSide = 64;
  // 64 x 64 pixels of 4 bytes, twice, and the 1 MiB allowance.
  static constexpr int64_t kBound = 2 * 64 * 64 * 4 + 1048576;

  // Brings the client to the running phase with a framebuffer of kSide by kSide, which is what
  // kBound is worked out from.
  UpdateByteBound() {
    client.receive(concat({securityOk, RFBWireCodec::encodeServerInit(RFBServerInit{kSide, kSide, kFormat, "Small"})}));
  }
  // The result is payload + 16 bytes long: 12 for position, size and encoding, 4 for the payload
  // length. The 4 bytes cut off are replaced by updateHeader, which lets a test choose the count
  // freely.
  static Bytes zrleRectangle(std::size_t payload) {
    const std::vector<RFBEncodedRectangle> one{
        {{0, 0, kSide, kSide, RFBEncoding::zrle}, RFBRectanglePayload::ZRLE{testing::patterned(payload)}}};
    Bytes wire = RFBWireCodec::encode(S::FramebufferUpdate{one}, utf8);
    return Bytes(wire.begin() + 4, wire.end());  // without the update's own header
  }
  // A desktopSize rectangle has no payload; its width and height fields are the new framebuffer
  // size.
  static Bytes sizeRectangle(uint16_t width, uint16_t height) {
    const std::vector<RFBEncodedRectangle> one{{{0, 0, width, height, RFBEncoding::desktopSize}, RFBRectanglePayload::DesktopSize{}}};
    Bytes wire = RFBWireCodec::encode(S::FramebufferUpdate{one}, utf8);
    return Bytes(wire.begin() + 4, wire.end());
  }
  static Bytes rawRectangle(uint16_t width, uint16_t height) {
    const std::vector<RFBEncodedRectangle> one{
        {{0, 0, width, height, RFBEncoding::raw}, RFBRectanglePayload::Raw{testing::patterned(std::size_t{width} * height * 4)}}};
    Bytes wire = RFBWireCodec::encode(S::FramebufferUpdate{one}, utf8);
    return Bytes(wire.begin() + 4, wire.end());
  }
  // The count is big-endian and need not match what is sent afterwards, so a test can keep an
  // update open by announcing more rectangles than it delivers.
  static Bytes updateHeader(uint16_t count) {
    return Bytes{0, 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count & 0xFF)};
  }
  // Built before the constructor body runs, which then feeds it the security result and
  // ServerInit.
  RFBClientStateMachine client = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
};

TEST_F(UpdateByteBound, FinishedRectanglesOfAnEndlessUpdateStopAtTheFramebuffersNeed) {
  EXPECT_EQ(client.framebufferSize(), (std::pair<uint16_t, uint16_t>{kSide, kSide}));
  // With 16 bytes of header each one counts 262160. Four make 1048640, still under kBound; a fifth
  // would make 1310800.
  const Bytes rectangle = zrleRectangle(262144);
  const auto each = static_cast<int64_t>(rectangle.size());
  client.receive(updateHeader(4096));
  for (int i = 0; i < 4; ++i) client.receive(rectangle);
  ASSERT_TRUE(client.pendingUpdate().has_value());
  EXPECT_EQ(client.pendingUpdate()->rectangles.size(), 4u);
  EXPECT_EQ(client.pendingUpdate()->heldBytes, 4 * each);
  // The fifth is refused at its header, before its body has arrived.
  const Bytes header(rectangle.begin(), rectangle.begin() + 16);
  EXPECT_EQ(errorOf([&] { client.receive(header); }),
            RFBError::payloadLimitExceeded("framebufferUpdateBytes", 5 * each, kBound));
  // The error drops the whole update, including the four rectangles that were already complete.
  EXPECT_FALSE(client.pendingUpdate().has_value());
}

TEST_F(UpdateByteBound, OneRectangleAnnouncingMoreThanTheBoundIsRefusedAtItsHeader) {
  const Bytes rectangle = zrleRectangle(8);
  // Keeps position, size and encoding but not the real length, which the loop below replaces with
  // 32 MiB, highest byte first.
  Bytes header(rectangle.begin(), rectangle.begin() + 12);
  const uint32_t length = 32 * 1024 * 1024;
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(length >> shift));
  // Nothing is held yet, so this rectangle's announced size of 16 + 33554432 bytes breaks the
  // bound alone.
  EXPECT_EQ(errorOf([&] { client.receive(concat({updateHeader(4096), header})); }),
            RFBError::payloadLimitExceeded("framebufferUpdateBytes", 16 + int64_t{length}, kBound));
}

TEST_F(UpdateByteBound, AResizeInsideTheUpdateRaisesTheBoundForWhatFollows) {
  // A full picture of the new size is well over the small framebuffer's bound.
  const Bytes picture = rawRectangle(1024, 768);
  ASSERT_GT(static_cast<int64_t>(picture.size()), kBound);
  // The size rectangle must come before the picture: the bound is raised as soon as it is read,
  // within the same update. In the other order the picture would be measured against kBound and
  // refused.
  const RFBClientStep step = client.receive(concat({updateHeader(2), sizeRectangle(1024, 768), picture}));
  ASSERT_EQ(step.events.size(), 1u);
  EXPECT_EQ(client.framebufferSize(), (std::pair<uint16_t, uint16_t>{1024, 768}));
  // The next update is bounded by the new size as well.
  EXPECT_EQ(client.receive(concat({updateHeader(1), picture})).events.size(), 1u);
  // And by it alone: a bound of 2 x 1024 x 768 x 4 + 1 MiB admits two such
  // pictures in one update, not three.
  client.receive(concat({updateHeader(4), picture, picture}));
  EXPECT_EQ(errorOf([&] { client.receive(picture); }),
            RFBError::payloadLimitExceeded("framebufferUpdateBytes", 3 * static_cast<int64_t>(picture.size()),
                                           2 * 1024 * 768 * 4 + 1048576));
}

TEST(RFBClientStateMachineTest, FenceReplies) {
  // The top bit marks a request. The reply clears it, keeps the flags 5 and returns the payload
  // unchanged; without that bit, as in the next check, there is no reply.
  EXPECT_EQ(RFBClientStateMachine::makeFenceReply(0x80000005u, Bytes{1}),
            RFBWireCodec::encode(M::ClientFence{5, {1}}, utf8));
  EXPECT_EQ(RFBClientStateMachine::makeFenceReply(5, Bytes{1}), std::nullopt);
  // Byte 7 is the lowest byte of the flags, after the type, 3 padding bytes and the 3 higher flag
  // bytes. 0x0F comes back as 7, so bit 3 is not echoed.
  EXPECT_EQ(RFBClientStateMachine::makeFenceReply(0x8000000Fu, Bytes{})->at(7), 7);
}

TEST(RFBClientStateMachineTest, AnErrorMidUpdateEndsIt) {
  RFBClientStateMachine client = makeClient(true, RFBHandshakeMode::postVeNCryptTLS);
  client.receive(concat({securityOk, RFBWireCodec::encodeServerInit(kHostInit)}));
  // The header announces two rectangles and only the first follows. It is complete after its 12
  // bytes, so the update is left pending with one of two.
  client.receive(Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x20 - 0x20 + 0x21});  // desktopSize 0x0
  ASSERT_TRUE(client.pendingUpdate().has_value());
  EXPECT_EQ(client.pendingUpdate()->rectangles.size(), 1u);
  // The second rectangle is 1 x 1 with encoding 5. The failure also discards the finished first
  // one, so no half-read update is left behind.
  EXPECT_EQ(errorOf([&] { client.receive(Bytes{0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 5}); }), RFBError::unsupportedEncoding(5));
  EXPECT_FALSE(client.pendingUpdate().has_value());
}

}  // namespace
}  // namespace zanvo
