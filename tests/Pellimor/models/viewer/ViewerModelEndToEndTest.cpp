// The viewer model against the real host: pairing through the model's
// queue, frames and their changed rectangles, coalesced input, clipboard
// under each policy, display and video mode, the ends of a session and the
// trust store's failures.
#include "ViewerModelEndToEndSupport.hpp"

#include "ZanvoTransport/TransportError.hpp"

#include <fstream>

namespace pellimor::testing {
namespace {

using State = ViewerConnectionState;

// Both identities are new and both trust stores start empty, so this contact has to be approved at
// each end.
TEST_F(ViewerModelEndToEnd, FirstContactPairsBothEndsAndFramesCarryTheirChangedRectangles) {
  const zanvo::FrameBuffer first = corpusFrame("typing-00");
  const zanvo::FrameBuffer second = corpusFrame("typing-01");
  // The closure lives until `loop.run` returns, so the coroutine may use its reference captures
  // throughout. The 90 s cap the whole test, while each wait has its own 20 s limit and names what
  // it waited for.
  loop.run(
      [&]() -> asio::awaitable<void> {
        const uint16_t port = co_await startHost({});
        makeModel();
        co_await connect(port);
        // Both ends showed the same code; the host is now paired and listed.
        EXPECT_EQ(viewerCodes.size(), 1u);
        EXPECT_EQ(hostCodes, viewerCodes);
        EXPECT_EQ(model->state(), State::connected("E2E Host", zanvo::ZanvoPlatform::macOS, true));
        CO_REQUIRE(model->trustedPeers().size() == 1);
        EXPECT_EQ(model->trustedPeers()[0].fingerprint, hostIdentity->fingerprint());
        EXPECT_EQ(model->remoteDisplays(), displays);
        EXPECT_TRUE(model->supportsVideoCodecControl());

        // The list is empty, so the rectangles checked below cannot come from the caller.
        std::vector<zanvo::FrameRect> unknownDamage;
        co_await listener->publishFrame(first, unknownDamage);
        co_await waitUntil([&] { return model->framebuffer() && *model->framebuffer() == first; }, "the first frame");
        // Remembered so that `dirtyRects` can be asked for what changed after the first frame.
        const uint64_t shown = model->frameRevision();
        co_await listener->publishFrame(second, unknownDamage);
        co_await waitUntil([&] { return model->framebuffer() && *model->framebuffer() == second; }, "the second frame");
        EXPECT_GT(model->frameRevision(), shown);
        const auto rects = model->dirtyRects(shown);
        // Without a list the model offers no rectangles, and the loops below would dereference an
        // empty optional.
        CO_REQUIRE(rects.has_value());
        // Every changed pixel lies in a reported rectangle, and together they
        // are much less than the whole frame.
        int64_t area = 0;
        // Overlapping rectangles count twice, so the sum is never below the area really covered.
        // Two identical 100 by 100 rectangles add 20000, which only makes the check stricter.
        for (const auto& r : *rects) area += r.width * r.height;
        EXPECT_LT(area, first.width() * first.height() / 2);
        int64_t changed = 0, uncovered = 0;
        for (int64_t y = 0; y < first.height(); ++y) {
          for (int64_t x = 0; x < first.width(); ++x) {
            if (first.pixel(x, y) == second.pixel(x, y)) continue;
            ++changed;
            // The right and bottom edges are exclusive: a pixel at x equal to `maxX()` is outside.
            const bool covered = std::any_of(rects->begin(), rects->end(), [&](const zanvo::FrameRect& r) {
              return x >= r.x && x < r.maxX() && y >= r.y && y < r.maxY();
            });
            if (!covered) ++uncovered;
          }
        }
        // Guards the next check, which would pass without proving anything if the two frames were
        // equal.
        EXPECT_GT(changed, 0);
        EXPECT_EQ(uncovered, 0);
      }(),
      90s);
}

TEST_F(ViewerModelEndToEnd, PointerMovesCoalesceAndKeysFollowInOrder) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        const uint16_t port = co_await startHost({});
        makeModel();
        const auto id = co_await connect(port);
        // One burst within one turn of the loop: the moves collapse into the last.
        for (uint16_t i = 1; i <= 40; ++i) model->enqueuePointer(0, i * 10, i * 5);
        // No `co_await` stands between the moves and this call, so the loop gets no chance to send
        // a move early.
        model->enqueueKeyCombination({0xffe3}, 0x76);
        std::vector<HostEvent::PointerEvent> pointers;
        std::vector<HostEvent::KeyEvent> keys;
        co_await waitUntil(
            [&] {
              // Both kinds are collected here because `nextHostEvent` would throw away the events
              // of the other kind.
              while (!hostEvents.empty()) {
                if (const auto* p = hostEvents.front().as<HostEvent::PointerEvent>()) pointers.push_back(*p);
                if (const auto* k = hostEvents.front().as<HostEvent::KeyEvent>()) keys.push_back(*k);
                hostEvents.pop_front();
              }
              // One modifier and one key give four events: both go down, then both come up in
              // reverse order.
              return keys.size() == 4;
            },
            "the key combination at the host");
        // Only the last move is left: i = 40 gives x = 40 * 10 = 400 and y = 40 * 5 = 200. The
        // moves were queued before the keys, so none is still expected once all four key events
        // are in.
        EXPECT_EQ(pointers, (std::vector<HostEvent::PointerEvent>{{id, 0, 400, 200}}));
        EXPECT_EQ(keys, (std::vector<HostEvent::KeyEvent>{
                            {id, true, 0xffe3}, {id, true, 0x76}, {id, false, 0x76}, {id, false, 0xffe3}}));
      }(),
      60s);
}

// The viewer's policy and what it should let through: `up` is text from viewer to host, `down`
// from host to viewer.
struct ClipboardCase {
  zanvo::ClipboardPolicy viewer;
  bool up;
  bool down;
};

TEST_F(ViewerModelEndToEnd, ClipboardTravelsAsTheNegotiatedPolicyAllows) {
  // The host stays at its default, bidirectional, so the viewer's setting alone decides the
  // outcome of each case.
  const std::vector<ClipboardCase> cases = {
      {zanvo::ClipboardPolicy::bidirectional, true, true},
      {zanvo::ClipboardPolicy::viewerToServer, true, false},
      {zanvo::ClipboardPolicy::off, false, false},
  };
  loop.run(
      [&]() -> asio::awaitable<void> {
        const uint16_t port = co_await startHost({});
        makeModel();
        for (const auto& c : cases) {
          SCOPED_TRACE(std::string(zanvo::rawValue(c.viewer)));
          // Set before connecting, so that the new session is negotiated with it.
          model->setClipboardPolicy(c.viewer);
          const auto id = co_await connect(port);
          EXPECT_EQ(model->effectiveClipboardPolicy(), c.viewer);
          const std::string upText = "from the viewer " + std::string(zanvo::rawValue(c.viewer));
          model->enqueueClipboard(upText);
          // Checked before the next `co_await`, while nothing can have been sent yet. Text the
          // policy forbids must not even enter the queue.
          EXPECT_EQ(model->inputQueue().empty(), !c.up);
          // A key after it: once the key is at the host, so is the text.
          model->enqueueKey(true, 0x61);
          std::optional<std::string> atHost;
          co_await waitUntil(
              [&] {
                bool keySeen = false;
                while (!hostEvents.empty()) {
                  // The id check keeps text from another round's session out of this result.
                  if (const auto* t = hostEvents.front().as<HostEvent::ClipboardReceived>(); t && t->clientID == id) {
                    atHost = t->text;
                  }
                  if (hostEvents.front().is<HostEvent::KeyEvent>()) keySeen = true;
                  hostEvents.pop_front();
                }
                return keySeen;
              },
              "the marker key");
          // With `up` false the marker key arrives alone and `atHost` stays empty, so the absence
          // is shown without waiting for a timeout.
          EXPECT_EQ(atHost, c.up ? std::optional<std::string>(upText) : std::nullopt);

          const auto results = co_await listener->sendClipboard("from the host");
          // One viewer is connected, so one result is expected; the check also guards the index
          // below.
          CO_REQUIRE(results.size() == 1);
          EXPECT_EQ(results[0].kind, c.down ? zanvo::ClipboardSendResult::Kind::sent
                                            : zanvo::ClipboardSendResult::Kind::unavailable);
          if (c.down) {
            co_await waitUntil([&] { return model->lastClipboardReceived() == "from the host"; }, "the host's text");
            // Only the bidirectional case gets here, and it receives one text, hence 1.
            EXPECT_EQ(model->clipboardReceiveRevision(), 1u);
          }
          // Ends this round's session, so the next case connects afresh under its own policy.
          co_await model->disconnect();
        }
      }(),
      90s);
}

TEST_F(ViewerModelEndToEnd, DisplaySwitchAndVideoModeReachTheHost) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        const uint16_t port = co_await startHost({});
        makeModel();
        const auto id = co_await connect(port);
        // `startHost` announces display 1 as the active one.
        EXPECT_EQ(model->activeDisplayID(), 1u);
        model->selectRemoteDisplay(2);
        // The choice is pending at once, while the active display changes only on the host's word.
        EXPECT_EQ(model->pendingDisplayID(), 2u);
        auto requested = co_await nextHostEvent<HostEvent::DisplaySelectionRequested>();
        EXPECT_EQ(requested, (HostEvent::DisplaySelectionRequested{id, 2}));
        // The host switches and tells every viewer.
        co_await listener->broadcastDisplays(displays, 2);
        co_await waitUntil([&] { return model->activeDisplayID() == 2u && !model->pendingDisplayID(); },
                           "the host's new display");
        // A display the host does not have: its refusal shows in the banner.
        model->selectRemoteDisplay(9);
        co_await waitUntil([&] { return model->controlError().has_value(); }, "the host's refusal");
        EXPECT_EQ(model->controlError(), "Display 9 is not available");
        // A refusal must also clear the pending choice, or the viewer would go on waiting for
        // display 9.
        EXPECT_FALSE(model->pendingDisplayID());

        model->setVideoPreference(zanvo::VideoCodecPreference::h264);
        // The frame is published only after the switch is confirmed, so that it travels as a video
        // picture.
        co_await waitUntil([&] { return model->metrics().activeCodec == "H.264"; }, "the host's video mode");
        std::vector<zanvo::FrameRect> unknownDamage;
        co_await listener->publishFrame(corpusFrame("scroll-00"), unknownDamage);
        co_await waitUntil([&] { return model->latestVideoFrame().has_value(); }, "a video picture");
        // Video pictures keep the journal empty: the canvas uploads them whole.
        EXPECT_EQ(model->dirtyRects(model->frameRevision() - 1), std::nullopt);
      }(),
      90s);
}

TEST_F(ViewerModelEndToEnd, TheEndsOfASessionAndAReconnect) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        const uint16_t port = co_await startHost({});
        makeModel();
        const auto first = co_await connect(port);
        // A reconnect supersedes: the old session goes quietly.
        const auto second = co_await connect(port);
        EXPECT_NE(first, second);
        // Builds a condition for `waitUntil`. The inner lambda copies `id`, as it is used after
        // this call has returned. It searches `hostLog`, because the second `connect` may already
        // have dropped the first session's end from `hostEvents`.
        const auto ended = [&](boost::uuids::uuid id) {
          return [this, id] {
            return std::any_of(hostLog.begin(), hostLog.end(), [&](const HostEvent& e) {
              const auto* gone = e.as<HostEvent::ClientDisconnected>();
              return gone && gone->id == id;
            });
          };
        };
        co_await waitUntil(ended(first), "the first session's end at the host");
        // The late end of the replaced session must not disturb the state of the new one.
        EXPECT_TRUE(model->state().is<State::Connected>());

        // The user's disconnect: no event, no failure.
        co_await model->disconnect();
        EXPECT_EQ(model->state(), State::disconnected());
        co_await waitUntil(ended(second), "the second session's end at the host");
        // Checked again once the host has seen the end, since an event arriving late could have
        // turned the state into a failure.
        EXPECT_EQ(model->state(), State::disconnected());

        // The host's disconnect: the reason shows.
        const auto third = co_await connect(port);
        co_await listener->disconnectClient(third);
        co_await waitUntil([&] { return model->state().is<State::Failed>(); }, "the host's end");
        // Unlike the user's own disconnect, an end from the host counts as a failure and carries
        // the transport's message.
        EXPECT_EQ(model->state(), State::failed(zanvo::TransportError::connectionClosed().what()));
        EXPECT_FALSE(model->activeSession());
      }(),
      90s);
}

TEST_F(ViewerModelEndToEnd, RevokingAPeerAndAStoreThatCannotBeWritten) {
  const auto trustFolder = scratch.path() / "trust";
  std::filesystem::create_directories(trustFolder);
  std::filesystem::permissions(trustFolder, std::filesystem::perms::owner_all);
  // Must be replaced before `makeModel`, which hands the store to the model. The fixture's default
  // store has no file, so its writes could not be made to fail.
  viewerTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), trustFolder / "trusted-peers.json");
  loop.run(
      [&]() -> asio::awaitable<void> {
        const uint16_t port = co_await startHost({});
        makeModel();
        co_await connect(port);
        CO_REQUIRE(model->trustedPeers().size() == 1);
        co_await model->disconnect();

        // The store's folder is replaced by a file: no write can succeed
        // (also for root, whom a read-only folder would not stop).
        std::filesystem::rename(trustFolder, scratch.path() / "trust-moved");
        // The temporary stream closes at the end of this statement, so the blocking file is in
        // place before the revocation.
        std::ofstream(trustFolder) << "in the way";
        co_await model->revokeTrustedPeer(hostIdentity->fingerprint());
        CO_REQUIRE(model->persistenceWarning().has_value());
        EXPECT_NE(model->persistenceWarning()->find("revoke"), std::string::npos) << *model->persistenceWarning();
        // After a failed write the peer stays trusted in the model's list and in the store alike,
        // so neither claims a revocation that was not saved.
        EXPECT_EQ(model->trustedPeers().size(), 1u);
        EXPECT_TRUE(co_await viewerTrust->isTrusted(hostIdentity->fingerprint()));
        // Cleared here so that a warning at the end could only stem from the second attempt.
        model->dismissPersistenceWarning();

        // The blocking file has to go first, as a folder cannot be renamed onto a file.
        std::filesystem::remove(trustFolder);
        std::filesystem::rename(scratch.path() / "trust-moved", trustFolder);
        co_await model->revokeTrustedPeer(hostIdentity->fingerprint());
        EXPECT_TRUE(model->trustedPeers().empty());
        EXPECT_FALSE(model->persistenceWarning());
      }(),
      60s);
}

}  // namespace
}  // namespace pellimor::testing
