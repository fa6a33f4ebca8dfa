// One viewer's session end to end: frames out (ZRLE, video, repair), fences
// and metrics, input and clipboard in, over real TLS on loopback.
#include "HostTestSupport.hpp"

#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::corpusFrame;
using testing::TestHost;
using testing::TestViewer;
using E = ZanvoServerEvent;
using C = ZanvoControlServerMessage;

// Runs one viewer against one host on a shared loop and checks what each side sees of the other.
// Connected trusts the viewer when it is built but connects only in join, which also keeps the id
// the host assigned, so join has to come before anything that uses the id. Frames leave through
// publish and are read back through update, which by default answers the fence as well. What the
// viewer sends shows up as recorded host events or as control answers, and since the host handles
// messages after the send has finished, the tests wait for the events they need.
struct Connected {
  explicit Connected(ServerListenerTimings timings = {}) : host(loop, timings), viewer(loop) {
    host.start();
    host.trust(viewer.identity->fingerprint());
  }
  // The default encodings leave video available, which the H.264 test relies on. The host's
  // connected event can come after the viewer's own join has finished, so it is awaited before the
  // id is read from it.
  void join(std::vector<RFBEncoding> encodings = testing::viewerEncodings()) {
    loop.run(viewer.join(host.port, std::move(encodings)));
    EXPECT_TRUE(host.waitUntil([&] { return !host.eventsOf<E::ClientConnected>().empty(); }));
    id = host.eventsOf<E::ClientConnected>()[0].info.id;
  }
  void publish(const FrameBuffer& frame) { loop.run(host.listener->publishFrame(frame, {})); }
  TestViewer::Update update(bool answer = true) { return loop.run(viewer.nextFencedUpdate(answer)); }
  void request() { loop.run(viewer.requestUpdate(true)); }

  // The host and the viewer are both constructed on the loop, so it must come before them and
  // outlive them.
  IoContextMainActor loop;
  TestHost host;
  TestViewer viewer;
  boost::uuids::uuid id{};
};

TEST(ServerSession, PublishedFramesArriveAsExactZRLEWithAFenceAndOnlyChangedTilesFollow) {
  Connected c;
  c.join();
  const FrameBuffer first = corpusFrame("typing-00");
  c.publish(first);
  auto update = c.update();
  ASSERT_TRUE(update.fenceToken);
  EXPECT_EQ(*update.fenceToken, 1u);
  // In the RFB fence extension bit 31 marks a request, which the viewer has to answer, and bit 0
  // is BlockBefore.
  EXPECT_EQ(update.fenceFlags, 0x80000001u);
  // The new size is announced before the frame, which comes in ZRLE.
  std::size_t zrle = 0;
  // announcedAt keeps the last matching size rectangle and firstZRLEAt the first ZRLE one, so
  // comparing them puts every announcement of the new width ahead of all the picture data.
  std::optional<std::size_t> announcedAt, firstZRLEAt;
  for (std::size_t i = 0; i < update.rectangles.size(); ++i) {
    const auto& h = update.rectangles[i].header;
    if (h.encodingRaw == rawValue(RFBEncoding::extendedDesktopSize) && h.width == 1920) announcedAt = i;
    if (h.encodingRaw == rawValue(RFBEncoding::zrle)) {
      ++zrle;
      if (!firstZRLEAt) firstZRLEAt = i;
    }
  }
  ASSERT_TRUE(announcedAt && firstZRLEAt);
  EXPECT_LT(*announcedAt, *firstZRLEAt);
  EXPECT_GT(zrle, 0u);
  EXPECT_TRUE(c.viewer.screen == first);

  // Answering the fence brings the session's metrics, once the host has
  // handled the answer: they need not come before the next frame.
  auto control = c.loop.run(c.viewer.nextControl());
  while (!std::holds_alternative<C::SessionMetrics>(control.value)) control = c.loop.run(c.viewer.nextControl());
  EXPECT_EQ(std::get<C::SessionMetrics>(control.value).activeCodec, "ZRLE");
  const FrameBuffer second = corpusFrame("typing-01");
  c.publish(second);
  update = c.update();
  ASSERT_TRUE(update.fenceToken);
  EXPECT_EQ(*update.fenceToken, 2u);
  // Only the prompt line changed (rows 799-817, x 251-510): the tiles around it.
  int64_t area = 0;
  ASSERT_FALSE(update.rectangles.empty());
  for (const auto& r : update.rectangles) {
    EXPECT_EQ(r.header.encodingRaw, rawValue(RFBEncoding::zrle));
    // Row 817 is the last changed one, so the exclusive bottom edge is 818. A rectangle from row
    // 768 with a height of 64 ends at 832 and passes; one that misses part of the changed rows
    // fails.
    EXPECT_LE(r.header.y, 799);
    EXPECT_GE(r.header.y + r.header.height, 818);
    area += int64_t(r.header.width) * r.header.height;
  }
  // On a 64-pixel grid x 251 falls in column 3 and x 510 in column 7, so five columns are touched.
  // At 128 rows each that allows 40,960 pixels out of the frame's 2,073,600, far too few for a
  // full resend.
  EXPECT_LE(area, 5 * 64 * 128);
  EXPECT_TRUE(c.viewer.screen == second);
}


TEST(ServerSession, KeyPointerAndCutTextSurfaceAsEventsOfTheViewer) {
  // Input and clipboard are gated separately: the host grants input when it trusts the
  // fingerprint, while the viewer asks for its clipboard policy in the ack. The two expect fields
  // say which messages should surface.
  struct Case {
    const char* name;
    bool peerAllowsInput;
    ClipboardPolicy requested;
    bool expectInput;
    bool expectClipboard;
  };
  const Case cases[] = {
      {"input and clipboard", true, ClipboardPolicy::bidirectional, true, true},
      {"view only, viewer to host", false, ClipboardPolicy::viewerToServer, false, true},
      {"clipboard off", true, ClipboardPolicy::off, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Set up by hand because Connected offers no way to vary the input permission or the policy
    // sent in the ack.
    IoContextMainActor loop;
    TestHost host(loop);
    host.start();
    TestViewer viewer(loop);
    host.trust(viewer.identity->fingerprint(), k.peerAllowsInput);
    loop.run([](TestViewer& v, uint16_t port, ClipboardPolicy requested) -> asio::awaitable<void> {
      co_await v.connect(port);
      co_await v.receiveHello();
      co_await v.sendAck(requested);
      co_await v.handshakeRFB();
      RFBClientMessage key = RFBClientMessage::KeyEvent{true, 0x61};
      co_await v.send(std::move(key));
      RFBClientMessage pointer = RFBClientMessage::PointerEvent{1, 10, 20};
      co_await v.send(std::move(pointer));
      // The accented letter is one byte in Latin-1, RFB's character set for cut text, and two in
      // UTF-8, so text left unconverted would not compare equal.
      RFBClientMessage text = RFBClientMessage::ClientCutText{"h\u00e9llo"};
      co_await v.send(std::move(text));
    }(viewer, host.port, k.requested));
    // All four kinds are added up because the case decides which appear. Key and pointer give one
    // event each, as input or as dropped input, and an accepted clipboard text adds a third: the
    // view-only case reaches 2 + 1 = 3, the clipboard-off case stops at 2.
    ASSERT_TRUE(host.waitUntil([&] {
      return host.eventsOf<E::ClipboardReceived>().size() + host.eventsOf<E::DroppedViewOnlyInput>().size() +
                 host.eventsOf<E::KeyEvent>().size() + host.eventsOf<E::PointerEvent>().size() >=
             (k.expectClipboard ? 3u : 2u);
    }));
    // The wait above ends as soon as the expected count is reached. This pause gives a surplus
    // event, such as a clipboard text that should have been held back, time to show up before the
    // checks for absence.
    loop.run(sleepFor(50ms));
    const auto id = host.eventsOf<E::ClientConnected>()[0].info.id;
    if (k.expectInput) {
      EXPECT_EQ(host.eventsOf<E::KeyEvent>(), (std::vector<E::KeyEvent>{{id, true, 0x61}}));
      EXPECT_EQ(host.eventsOf<E::PointerEvent>(), (std::vector<E::PointerEvent>{{id, 1, 10, 20}}));
      EXPECT_TRUE(host.eventsOf<E::DroppedViewOnlyInput>().empty());
    } else {
      EXPECT_TRUE(host.eventsOf<E::KeyEvent>().empty());
      EXPECT_TRUE(host.eventsOf<E::PointerEvent>().empty());
      // One for the key and one for the pointer; dropped input is reported, not silently lost.
      EXPECT_EQ(host.eventsOf<E::DroppedViewOnlyInput>().size(), 2u);
      for (const auto& d : host.eventsOf<E::DroppedViewOnlyInput>()) EXPECT_EQ(d.clientID, id);
    }
    if (k.expectClipboard) {
      EXPECT_EQ(host.eventsOf<E::ClipboardReceived>(), (std::vector<E::ClipboardReceived>{{id, "h\u00e9llo"}}));
    } else {
      EXPECT_TRUE(host.eventsOf<E::ClipboardReceived>().empty());
    }
    // The host may send its clipboard only under the two-way policy.
    const auto results = loop.run(host.listener->sendClipboard("host text"));
    ASSERT_EQ(results.size(), 1u);
    // Under viewerToServer the viewer's text was accepted above, yet the host's own is
    // unavailable, so the direction matters and not just whether the clipboard is on.
    EXPECT_EQ(results[0].kind, k.requested == ClipboardPolicy::bidirectional ? ClipboardSendResult::Kind::sent
                                                                            : ClipboardSendResult::Kind::unavailable);
  }
}

TEST(ServerSession, HostClipboardUpToOneMebibyteIsSentAndOneByteMoreIsRefusedWithAControlError) {
  Connected c;
  c.join();
  // 1024 x 1024 characters of one byte each, exactly at the limit, which is therefore inclusive.
  const std::string fits(1'048'576, 'x');
  auto results = c.loop.run(c.host.listener->sendClipboard(fits));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], ClipboardSendResult::sent());
  // Other messages may arrive ahead of the text, so the predicate picks out the cut text.
  const auto text = c.loop.run(c.viewer.nextWhere([](const RFBServerMessage& m) {
    return m.is<RFBServerMessage::ServerCutText>();
  }));
  EXPECT_EQ(text.as<RFBServerMessage::ServerCutText>()->text, fits);

  results = c.loop.run(c.host.listener->sendClipboard(fits + "y"));
  ASSERT_EQ(results.size(), 1u);
  // The size that was tried comes first, then the limit it exceeded by one.
  EXPECT_EQ(results[0], ClipboardSendResult::tooLarge(1'048'577, 1'048'576));
  ZanvoControlServerMessage control;
  // The refusal is reported on both sides: to the caller as a result and to the viewer as a
  // control error, which may stand behind earlier control messages.
  do {
    control = c.loop.run(c.viewer.nextControl());
  } while (!std::holds_alternative<C::ControlError>(control.value));
  EXPECT_EQ(std::get<C::ControlError>(control.value), (C::ControlError{"clipboard", "Clipboard exceeds the 1 MB limit."}));
}

TEST(ServerSession, ControlMessagesAreAnsweredOrRefusedPrecisely) {
  Connected c;
  c.join();
  using V = ZanvoControlClientMessage;
  // Unknown display.
  c.loop.run(c.viewer.sendControl(V::SelectDisplay{7}));
  auto control = c.loop.run(c.viewer.nextControl());
  while (std::holds_alternative<C::RemoteInputChanged>(control.value)) control = c.loop.run(c.viewer.nextControl());
  // No display list has been broadcast in this test, so no id can be valid.
  EXPECT_EQ(std::get<C::ControlError>(control.value), (C::ControlError{"selectDisplay", "Display 7 is not available"}));
  // The error has already been read, so the request has been handled and a missing event means it
  // was never passed on to the host.
  EXPECT_TRUE(c.host.eventsOf<E::DisplaySelectionRequested>().empty());
  // File transfer is off on this host.
  const auto request = boost::uuids::uuid{{1, 2, 3}};
  c.loop.run(c.viewer.sendControl(V::ListDirectory{request, "", std::nullopt, std::nullopt}));
  control = c.loop.run(c.viewer.nextControl());
  const auto& refusal = std::get<C::TransferError>(control.value);
  // The refusal echoes the request's id so that the viewer can match it. No transfer was started,
  // so there is no transfer id to report.
  EXPECT_EQ(refusal.requestID, request);
  EXPECT_EQ(refusal.transferID, std::nullopt);
  EXPECT_EQ(refusal.message, "File transfer is disabled on this host");
  EXPECT_EQ(refusal.code, TransferErrorCode::policyDenied);
  // A payload that is no control message is ignored; the session goes on.
  RFBClientMessage junk = RFBClientMessage::ZanvoControl{bytesOf("{\"nonsense\":1}")};
  c.loop.run(c.viewer.send(std::move(junk)));
  // Sent right behind the junk on purpose: the next control message must be the reply to this one,
  // which shows both that the junk got no answer and that the session is still reading.
  c.loop.run(c.viewer.sendControl(V::SetVideoMode{VideoCodecPreference::losslessZRLE}));
  control = c.loop.run(c.viewer.nextControl());
  EXPECT_EQ(std::get<C::VideoModeActive>(control.value).codec, "ZRLE");
  EXPECT_TRUE(c.host.eventsOf<E::ClientDisconnected>().empty());
}

TEST(ServerSession, H264VideoDecodesCloseToTheFrameAndAutomaticModeRepairsItLosslessly) {
  Connected c;
  c.join();
  using V = ZanvoControlClientMessage;
  c.loop.run(c.viewer.sendControl(V::SetVideoMode{VideoCodecPreference::h264}));
  auto control = c.loop.run(c.viewer.nextControl());
  while (!std::holds_alternative<C::VideoModeActive>(control.value)) control = c.loop.run(c.viewer.nextControl());
  EXPECT_EQ(std::get<C::VideoModeActive>(control.value).codec, "H.264");

  const FrameBuffer page = corpusFrame("code-docs");
  c.publish(page);
  auto update = c.update();
  const auto isVideo = [](const RFBEncodedRectangle& r) { return r.payload.is<RFBRectanglePayload::VideoFrame>(); };
  // Exactly one video rectangle is required, which also makes it valid to dereference the search
  // result below.
  ASSERT_EQ(std::count_if(update.rectangles.begin(), update.rectangles.end(), isVideo), 1);
  const auto video = *std::find_if(update.rectangles.begin(), update.rectangles.end(), isVideo);
  EXPECT_EQ(video.header, RFBRectangleHeader(0, 0, 1920, 1080, RFBEncoding::zanvoH264));
  // H.264 is lossy, so the screen is held to a quality bound instead of equality. With the usual
  // peak of 255, 35 dB is a mean squared error of about 20.6.
  EXPECT_GE(testing::psnr(c.viewer.screen, page), 35.0);

  // Automatic mode: the mode change sends the latest frame again (losslessly:
  // one busy frame alone is no motion); the next busy frame goes out as
  // video, and 350 ms after it the picture is sent again losslessly.
  c.loop.run(c.viewer.sendControl(V::SetVideoMode{VideoCodecPreference::automatic}));
  update = c.update();
  EXPECT_EQ(std::count_if(update.rectangles.begin(), update.rectangles.end(), isVideo), 0);
  EXPECT_TRUE(c.viewer.screen == page);
  const FrameBuffer photo = corpusFrame("photo");
  c.publish(photo);
  update = c.update();
  // The clock starts only when the viewer has read the video, later than the host sent it, so the
  // measured gap can fall slightly short of 350 ms. The bound of 340 ms below allows for that.
  const auto videoAt = std::chrono::steady_clock::now();
  ASSERT_EQ(std::count_if(update.rectangles.begin(), update.rectangles.end(), isVideo), 1);
  // The picture must still be inexact here, or the repair that follows would prove nothing.
  EXPECT_FALSE(c.viewer.screen == photo);
  // Nothing was published in between, so this update can only be the repair the host sends by
  // itself.
  update = c.update();
  const auto repairedAfter = std::chrono::steady_clock::now() - videoAt;
  EXPECT_EQ(std::count_if(update.rectangles.begin(), update.rectangles.end(), isVideo), 0);
  EXPECT_TRUE(c.viewer.screen == photo);
  EXPECT_GE(repairedAfter, 340ms);
}

TEST(ServerSession, FenceTokensWrapAroundAfterTheLargestValue) {
  Connected c;
  c.join();
  auto session = c.loop.run(c.host.listener->sessionForTesting(c.id));
  ASSERT_TRUE(session);
  // Starts at the top of the 32-bit range, so that two frames are enough to cross it.
  c.loop.run(session->setNextFenceTokenForTesting(0xFFFFFFFFu));
  c.publish(corpusFrame("typing-00"));
  auto update = c.update();
  EXPECT_EQ(update.fenceToken, std::optional<uint32_t>(0xFFFFFFFFu));
  c.publish(corpusFrame("typing-01"));
  update = c.update();
  // 0xFFFFFFFF + 1 wraps to 0 in 32 bits. Zero is an ordinary token, and the optional is what
  // tells it from an update without a fence.
  EXPECT_EQ(update.fenceToken, std::optional<uint32_t>(0u));
}

TEST(ServerSession, RemoteInputChangesReachTheViewerOnceAndGateItsInput) {
  Connected c;
  c.join();
  auto control = c.loop.run(c.viewer.nextControl());
  EXPECT_EQ(std::get<C::RemoteInputChanged>(control.value).enabled, true);  // told after SetEncodings
  c.loop.run(c.host.listener->setRemoteInputEnabled(false));
  c.loop.run(c.host.listener->setRemoteInputEnabled(false));  // no change: nothing happens
  control = c.loop.run(c.viewer.nextControl());
  EXPECT_EQ(std::get<C::RemoteInputChanged>(control.value).enabled, false);
  // Two calls, one event: the repeated setting must not be announced to the host again.
  ASSERT_EQ(c.host.eventsOf<E::ClientCapabilitiesChanged>().size(), 1u);
  EXPECT_FALSE(c.host.eventsOf<E::ClientCapabilitiesChanged>()[0].info.remoteInputAllowed);
  EXPECT_FALSE(c.host.capabilitiesOfListener().remoteInput);
  RFBClientMessage key = RFBClientMessage::KeyEvent{true, 0x62};
  c.loop.run(c.viewer.send(std::move(key)));
  // The send finishes before the host has handled the key, so the drop is awaited; only then does
  // the absence of a key event mean something.
  ASSERT_TRUE(c.host.waitUntil([&] { return c.host.eventsOf<E::DroppedViewOnlyInput>().size() == 1; }));
  EXPECT_TRUE(c.host.eventsOf<E::KeyEvent>().empty());
  const auto infos = c.loop.run(c.host.listener->activeClients());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_FALSE(infos[0].remoteInputAllowed);
  // Switching input off for the whole host withdraws the permission but leaves the preference as
  // it was, so the two fields can differ.
  EXPECT_TRUE(infos[0].remoteInputPreferred);
}

TEST(ServerSession, DisplayListsReachTheViewerAndItsChoiceReachesTheHost) {
  Connected c;
  c.join();
  // The ids 3 and 4 are not positions in the list, so mixing up id and index would show. The right
  // display begins at x 1920, where the left one ends.
  const std::vector<DisplayDescriptor> displays{{3, "Left", 1920, 1080, 0, 0, true, 1.0},
                                                {4, "Right", 2560, 1440, 1920, 0, false, 2.0}};
  c.loop.run(c.host.listener->broadcastDisplays(displays, 3));
  EXPECT_TRUE(c.host.capabilitiesOfListener().multiMonitor);
  ZanvoControlServerMessage control;
  // Skips control messages queued earlier, such as the input state sent after joining.
  do {
    control = c.loop.run(c.viewer.nextControl());
  } while (!std::holds_alternative<C::DisplaysUpdated>(control.value));
  EXPECT_EQ(std::get<C::DisplaysUpdated>(control.value), (C::DisplaysUpdated{displays, 3}));
  c.loop.run(c.viewer.sendControl(ZanvoControlClientMessage::SelectDisplay{4}));
  ASSERT_TRUE(c.host.waitUntil([&] { return !c.host.eventsOf<E::DisplaySelectionRequested>().empty(); }));
  // Display 4 is in the list just broadcast, so the choice is passed on as an event carrying the
  // viewer's id instead of being refused.
  EXPECT_EQ(c.host.eventsOf<E::DisplaySelectionRequested>()[0], (E::DisplaySelectionRequested{c.id, 4}));
  // With a single display left the capability must go back to false, so it has to follow each
  // broadcast and not just the first.
  c.loop.run(c.host.listener->broadcastDisplays({displays[0]}, 3));
  EXPECT_FALSE(c.host.capabilitiesOfListener().multiMonitor);
}

}  // namespace
}  // namespace zanvo
