// Pause and resume of the picture, and the order of what the viewer sends;
// fence replies and the syncNext rule.
#include "ClientSessionTestSupport.hpp"
#include "ZanvoRFB/RFBFenceFlags.hpp"
#include "ZanvoSupport/Log.hpp"

#include <mutex>

namespace zanvo::testing {
namespace {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using S = RFBServerEvent;

// The session's log lines while a test runs.
class LogLines {
 public:
  // The sink captures this object by address, so the object must stay in place while the sink is
  // set. Lines from other categories are dropped, so counts concern the session alone.
  LogLines() {
    Logger::setSinkForTesting([this](const Logger::Line& line) {
      std::lock_guard lock(mutex_);
      if (line.category == "ClientSession") lines_.push_back(line.message);
    });
  }
  // Takes the sink away before the mutex and the vector are destroyed; a line logged later would
  // otherwise be written into a dead object.
  ~LogLines() { Logger::setSinkForTesting(nullptr); }
  // Returns a copy made under the lock, so a caller can walk through it while the sink goes on
  // adding lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Compares whole messages, not parts of them: a line with even one extra character is not
  // counted.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines()) n += line == text;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr const char* pausedLine = "Paused remote framebuffer updates";
constexpr const char* resumedLine = "Resumed video decoding; requested full framebuffer";

// The log is a member of this derived class, so it is destroyed before the base destructor stops
// the sessions. Lines logged during that final stop are therefore not recorded.
class ClientSessionPause : public ClientSessionFixture {
 protected:
  // Sends one raw rectangle of a single grey shade. It covers the whole 32 by 32 desktop that the
  // tests announce in their server init, so the two sizes must change together.
  asio::awaitable<void> sendFrame(HostRFB& rfb, uint8_t shade) {
    const FrameBuffer frame(32, 32, shade, shade, shade);
    std::vector<RFBEncodedRectangle> update;
    update.push_back(rawRectangle(frame, FrameRect{0, 0, 32, 32}));
    co_await rfb.sendUpdate(std::move(update));
  }
  LogLines log;
};

// Walks through pause, second pause, resume and second resume with continuous updates on. Absence
// is checked by comparing the number of writes on the recording stream, presence by the messages
// the host receives.
TEST_F(ClientSessionPause, PauseAndResumeInContinuousMode) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(32, 32);
        std::shared_ptr<RecordingStream> stream;
        Link link = co_await connectRecorded(hello, initial, &stream);
        S enabled(S::ContinuousUpdatesChanged{true, 0, 0, 32, 32});
        co_await link.rfb->expectRequest(enabled);
        EXPECT_EQ(stream->heartbeatSuspensions, std::vector<bool>{false}) << "the run starts it running";

        co_await link.session->setVideoDecodingEnabled(false);
        S disabled(S::ContinuousUpdatesChanged{false, 0, 0, 0, 0});
        co_await link.rfb->expectRequest(disabled);
        EXPECT_EQ(stream->heartbeatSuspensions, (std::vector<bool>{false, true}));
        EXPECT_EQ(log.count(pausedLine), 1);
        EXPECT_FALSE(link.session->continuousUpdatesActive());

        // Paused: the update in flight is still shown, nothing is asked for,
        // and a second pause sends nothing.
        const std::size_t writesPaused = stream->writes.size();
        co_await sendFrame(*link.rfb, 9);
        // Waiting for the event proves that the viewer has handled the frame, so a write made in
        // answer to it has had its chance before the counts are compared.
        co_await events.nextOf<E::FramebufferUpdated>();
        co_await link.session->setVideoDecodingEnabled(false);
        // An EndOfContinuousUpdates while paused enables nothing.
        RFBServerMessage endOfUpdates{RFBServerMessage::EndOfContinuousUpdates{}};
        co_await link.rfb->sendMessage(std::move(endOfUpdates));
        // This frame also serves as a marker. The stream keeps its order, so once the frame is
        // shown the EndOfContinuousUpdates sent before it has been read as well.
        co_await sendFrame(*link.rfb, 10);
        co_await events.nextOf<E::FramebufferUpdated>();
        EXPECT_EQ(stream->writes.size(), writesPaused);
        EXPECT_EQ(log.count(pausedLine), 1);

        co_await link.session->setVideoDecodingEnabled(true);
        S full(S::FramebufferUpdateRequested{false, 0, 0, 32, 32});
        // The full request has to come before the enabling message: nothing was asked for during
        // the pause, so the viewer first needs a complete picture to build on.
        co_await link.rfb->expectEvent(full);
        co_await link.rfb->expectEvent(enabled);
        // The entries are the start (false), the first pause (true), the second pause (true) and
        // the resume (false). The repeated pause still reaches the heartbeat switch although it
        // writes no message.
        EXPECT_EQ(stream->heartbeatSuspensions, (std::vector<bool>{false, true, true, false}));
        const auto lines = log.lines();
        EXPECT_EQ(log.count(resumedLine), 1);
        // Resuming again changes nothing.
        const std::size_t writesResumed = stream->writes.size();
        co_await link.session->setVideoDecodingEnabled(true);
        EXPECT_EQ(stream->writes.size(), writesResumed);
        EXPECT_EQ(log.count(resumedLine), 1);
      }(),
      30s);
}

// Without continuous updates the viewer asks again after each picture, so a pause has no message
// to send: it only holds back the next request. That is also why no paused line is logged here.
TEST_F(ClientSessionPause, PauseInRequestModeSendsNothingAndStopsTheFollowUpRequest) {
  // Must be set before connecting, because the value is passed to the scripted host when that is
  // built.
  hostAnnouncesContinuousUpdates = false;
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(32, 32);
        std::shared_ptr<RecordingStream> stream;
        Link link = co_await connectRecorded(hello, initial, &stream);
        const std::size_t writesBefore = stream->writes.size();
        co_await link.session->setVideoDecodingEnabled(false);
        EXPECT_EQ(stream->writes.size(), writesBefore);
        EXPECT_EQ(log.count(pausedLine), 0);
        co_await sendFrame(*link.rfb, 4);
        co_await events.nextOf<E::FramebufferUpdated>();
        // The event may arrive before a follow-up request would be written, so the test gives such
        // a write time to show up.
        co_await sleepFor(30ms);
        EXPECT_EQ(stream->writes.size(), writesBefore) << "no request follows an update while paused";

        co_await link.session->setVideoDecodingEnabled(true);
        S full(S::FramebufferUpdateRequested{false, 0, 0, 32, 32});
        co_await link.rfb->expectEvent(full);
        // A frame after the resume shows that the usual cycle is back: the full request is sent
        // once, and the update that answers it is followed by an incremental one.
        co_await sendFrame(*link.rfb, 5);
        co_await events.nextOf<E::FramebufferUpdated>();
        S incremental(S::FramebufferUpdateRequested{true, 0, 0, 32, 32});
        co_await link.rfb->expectEvent(incremental);
      }(),
      30s);
}

TEST_F(ClientSessionPause, QuickPauseResumePauseTakesEffectInCallOrder) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(32, 32);
        std::shared_ptr<RecordingStream> stream;
        Link link = co_await connectRecorded(hello, initial, &stream);
        S enabled(S::ContinuousUpdatesChanged{true, 0, 0, 32, 32});
        co_await link.rfb->expectRequest(enabled);
        // The session is passed by value and nothing is captured, so the coroutine owns what it
        // uses and does not depend on the lambda object.
        auto set = [](std::shared_ptr<ZanvoClientSession> s, bool on) -> asio::awaitable<void> {
          co_await s->setVideoDecodingEnabled(on);
        };
        auto ex = co_await asio::this_coro::executor;
        // All three calls are started before the first is waited for, so a later call can arrive
        // while an earlier one is still at work.
        Task first = Task::start(ex, set(link.session, false));
        Task second = Task::start(ex, set(link.session, true));
        Task third = Task::start(ex, set(link.session, false));
        co_await first.wait();
        co_await second.wait();
        co_await third.wait();
        S disabled(S::ContinuousUpdatesChanged{false, 0, 0, 0, 0});
        S full(S::FramebufferUpdateRequested{false, 0, 0, 32, 32});
        // The resume asks for its full picture; by the time it would enable
        // continuous updates again the last call has already asked for a
        // pause, so it does not, and the last pause has nothing to disable.
        co_await link.rfb->expectEvent(disabled);
        co_await link.rfb->expectEvent(full);
        // Leaves time for a wrongly sent enabling or disabling message to arrive before the host
        // looks for one.
        co_await sleepFor(50ms);
        std::string late;
        try {
          // The exception is the expected way out here: the text stays empty only if the host gets
          // no message within the 10 ms.
          S extra = co_await link.rfb->nextEvent(10ms);
          late = "a late message";
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(late, "");
        EXPECT_FALSE(link.session->continuousUpdatesActive());
        // One entry for the start and one for each call, in call order. The last pause is recorded
        // even though it had no message to send.
        EXPECT_EQ(stream->heartbeatSuspensions, (std::vector<bool>{false, true, false, true}));
      }(),
      30s);
}

// Fences: no reply without the request bit; a reply at once without
// syncNext; with syncNext, held until the next other message has been
// handled, several held replies leaving in one write.
TEST_F(ClientSessionPause, FenceRepliesFollowTheSyncNextRule) {
  // In request mode no enabling or disabling messages mix with the replies, which keeps the write
  // counts below exact.
  hostAnnouncesContinuousUpdates = false;
  loop.run(
      [&]() -> asio::awaitable<void> {
        ZanvoHello hello = host.makeHello();
        RFBServerInit initial = serverInit(32, 32);
        std::shared_ptr<RecordingStream> stream;
        Link link = co_await connectRecorded(hello, initial, &stream);
        auto fence = [](uint32_t flags, Bytes payload) {
          return RFBServerMessage{RFBServerMessage::ServerFence{flags, std::move(payload)}};
        };
        const uint32_t request = RFBFenceFlags::request;
        RFBServerMessage unrequested = fence(RFBFenceFlags::blockBefore, Bytes{1});
        // Nothing is awaited for this fence. If it were answered, its reply with payload 1 would
        // come ahead of the reply expected below.
        co_await link.rfb->sendMessage(std::move(unrequested));
        RFBServerMessage plain = fence(request | RFBFenceFlags::blockBefore, Bytes{0, 0, 0, 7});
        co_await link.rfb->sendMessage(std::move(plain));
        // The reply repeats the payload and the other flags but leaves out the request bit.
        S reply(S::ClientFence{RFBFenceFlags::blockBefore, Bytes{0, 0, 0, 7}});
        co_await link.rfb->expectEvent(reply);

        // Taken after the reply has reached the host, so that write is already in the count.
        const std::size_t writesBefore = stream->writes.size();
        RFBServerMessage held1 = fence(request | RFBFenceFlags::syncNext, Bytes{1});
        RFBServerMessage held2 = fence(request | RFBFenceFlags::syncNext | RFBFenceFlags::blockAfter, Bytes{2, 2});
        co_await link.rfb->sendMessage(std::move(held1));
        co_await link.rfb->sendMessage(std::move(held2));
        // The second held fence does not release the first: neither may cause a write until a
        // message of another kind arrives.
        co_await sleepFor(50ms);
        EXPECT_EQ(stream->writes.size(), writesBefore) << "held until the next message";
        co_await sendFrame(*link.rfb, 1);
        co_await events.nextOf<E::FramebufferUpdated>();
        // The update's own request first, then both replies in one write.
        S incremental(S::FramebufferUpdateRequested{true, 0, 0, 32, 32});
        co_await link.rfb->expectEvent(incremental);
        S reply1(S::ClientFence{RFBFenceFlags::syncNext, Bytes{1}});
        S reply2(S::ClientFence{RFBFenceFlags::syncNext | RFBFenceFlags::blockAfter, Bytes{2, 2}});
        co_await link.rfb->expectEvent(reply1);
        co_await link.rfb->expectEvent(reply2);
        CO_REQUIRE(stream->writes.size() == writesBefore + 2);
        // Each reply has nine bytes ahead of its payload, so payloads of one and two bytes give 10
        // + 11 = 21 bytes in the last write. Separate writes would leave only 11 there.
        EXPECT_EQ(stream->writes.back(), (9u + 1u) + (9u + 2u));
      }(),
      30s);
}

}  // namespace
}  // namespace zanvo::testing
