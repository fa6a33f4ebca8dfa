#pragma once

// A real host session and a real RFB client over an in-memory connection, no
// sockets: the frame pump's fixture.
#include "HostTestSupport.hpp"

#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/MemoryConnection.hpp"
#include "ZanvoTransport/host/ZanvoServerSession.hpp"

#include <random>

namespace zanvo::testing {

/// A 1920 × 1080 frame of random pixels: ZRLE cannot shrink it.
inline FrameBuffer noise(uint32_t seed) {
  std::mt19937 random(seed);
  Bytes pixels(std::size_t(1920) * 1080 * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const uint32_t v = random();
    pixels[i] = uint8_t(v), pixels[i + 1] = uint8_t(v >> 8), pixels[i + 2] = uint8_t(v >> 16), pixels[i + 3] = 255;
  }
  return FrameBuffer(1920, 1080, std::move(pixels));
}

/// ZRLE and raw, continuous updates and fences: what the pump's rules need.
inline std::vector<RFBEncoding> plainEncodings() {
  return {RFBEncoding::zrle, RFBEncoding::raw, RFBEncoding::continuousUpdates, RFBEncoding::fence};
}

/// The session's events are kept in `events`.
struct Pipe {
  explicit Pipe(std::vector<RFBEncoding> encodings, ServerSessionTimings timings = {}) : viewer(loop) {
    auto [hostEnd, viewerEnd] = MemoryConnection::makePair(loop.executor());
    hostStream = ZanvoConnectionIO::create(hostEnd, "test.host");
    auto viewerStream = ZanvoConnectionIO::create(viewerEnd, "test.viewer");
    loop.run(hostStream->startAndWaitReady(5, nullptr, false));
    loop.run(viewerStream->startAndWaitReady(5, nullptr, false));
    viewer.stream = viewerStream;
    RFBServerStateMachine machine(RFBServerInit{1920, 1080, RFBPixelFormat::bgrx32LittleEndian, "Pipe"}, true,
                                  RFBHandshakeMode::standardRFB38);
    ActiveClientInfo info({}, "Viewer", DeviceFingerprint(std::string(64, 'b')), {}, true, ClipboardPolicy::off,
                          "TLS 1.3");
    session = ZanvoServerSession::create(loop.executor(), info, hostStream, ServerCapabilities{}, std::move(machine),
                                         FrameEncodingWorker::create(loop.executor()), 1920, 1080, timings);
    ServerEventHandler record = [this](ZanvoServerEvent event) -> boost::asio::awaitable<void> {
      events.push_back(std::move(event));
      co_return;
    };
    run = Task::start(loop.executor(), session->start(record));
    viewer.requestAfterEachUpdate = false;
    loop.run(viewer.handshakeRFB(std::move(encodings)));
  }
  ~Pipe() {
    loop.run(session->close(std::nullopt));
    loop.run(run.wait());
    loop.run(reading.wait());
  }
  void submit(const FrameBuffer& frame) {
    loop.run(session->submitFrame(std::make_shared<const CapturedFrame>(frame), FrameDamageHints::unknown()));
  }
  ZanvoServerSession::Snapshot snapshot() { return loop.run(session->snapshot()); }
  /// Whether an update arrives within `limit`. A read that is still waiting
  /// goes on (cancelling it would end the stream) and counts next time.
  bool updateArrives(std::chrono::milliseconds limit) {
    if (!reading.isRunning()) {
      arrived = false;
      reading = Task::start(loop.executor(), [](TestViewer& v, bool& arrived) -> boost::asio::awaitable<void> {
        co_await v.nextFencedUpdate();
        arrived = true;
      }(viewer, arrived));
    }
    return loop.run(
        [](bool& arrived, std::chrono::milliseconds limit) -> boost::asio::awaitable<bool> {
          const auto deadline = std::chrono::steady_clock::now() + limit;
          while (!arrived && std::chrono::steady_clock::now() < deadline) co_await sleepFor(std::chrono::milliseconds(5));
          co_return arrived;
        }(arrived, limit),
        limit + std::chrono::seconds(10));
  }
  /// Runs the loop until `condition` holds; false after `limit`.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return loop.run(
        [](std::function<bool()> condition, std::chrono::milliseconds limit) -> boost::asio::awaitable<bool> {
          const auto deadline = std::chrono::steady_clock::now() + limit;
          while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) co_return false;
            co_await sleepFor(std::chrono::milliseconds(5));
          }
          co_return true;
        }(condition, limit),
        limit + std::chrono::seconds(10));
  }

  IoContextMainActor loop;
  TestViewer viewer;
  std::shared_ptr<ZanvoConnectionIO> hostStream;
  std::shared_ptr<ZanvoServerSession> session;
  Task run;
  Task reading;
  bool arrived = false;
  std::vector<ZanvoServerEvent> events;
};

}  // namespace zanvo::testing
