#pragma once

#include "TestIdentities.hpp"
#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoRFB/RFBRectangle.hpp"
#include "ZanvoRFB/RFBServerEvent.hpp"
#include "ZanvoRFB/RFBServerInit.hpp"
#include "ZanvoRFB/RFBServerMessage.hpp"
#include "ZanvoRFB/RFBServerStateMachine.hpp"
#include "ZanvoRelayProtocol/ZanvoHello.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include "ZanvoCodec/ZRLEEncoder.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zanvo::testing {

using namespace std::chrono_literals;

/// A first-in-first-out queue whose reader waits, with a time limit, on the
/// one thread of the test's loop.
template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(boost::asio::any_io_executor executor) : wake_(executor) {}

  void push(T value) {
    items_.push_back(std::move(value));
    wake_.cancel();
  }
  /// Throws std::runtime_error("timed out waiting for <what>") after `limit`.
  boost::asio::awaitable<T> pop(std::chrono::steady_clock::duration limit, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (items_.empty()) {
      if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error(std::string("timed out waiting for ") + what);
      wake_.expires_at(deadline);
      boost::system::error_code ec;
      co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    T value = std::move(items_.front());
    items_.pop_front();
    co_return value;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::deque<T>& items() const { return items_; }

 private:
  std::deque<T> items_;
  boost::asio::steady_timer wake_;
};

/// The events a viewer session delivered, in order.
class EventRecorder {
 public:
  explicit EventRecorder(boost::asio::any_io_executor executor) : queue_(executor) {}
  ZanvoClientEventCallback callback();
  /// The next event, whatever it is.
  boost::asio::awaitable<ZanvoClientSessionEvent> next(std::chrono::steady_clock::duration limit = 10s);
  /// The next event of kind T; every event before it must be one of the
  /// kinds in `skipping` (else the test fails with what came instead).
  template <class T>
  boost::asio::awaitable<T> nextOf(std::chrono::steady_clock::duration limit = 10s) {
    // g++ 12 mishandles a co_return from inside the loop (the event is
    // destroyed twice); the result leaves through a local instead.
    std::optional<T> found;
    while (!found) {
      auto event = std::make_unique<ZanvoClientSessionEvent>(co_await next(limit));
      if (auto* wanted = event->template as<T>()) {
        found.emplace(std::move(*wanted));
      } else if (!event->template is<ZanvoClientSessionEvent::MetricsUpdated>()) {
        throw std::runtime_error("unexpected event " + describe(*event));
      }
    }
    co_return std::move(*found);
  }
  /// The next event of kind T, skipping every other kind except
  /// `disconnected` (for a real host, which sends its own informational
  /// messages when it likes).
  template <class T>
  boost::asio::awaitable<T> nextSkipping(std::chrono::steady_clock::duration limit = 10s) {
    std::optional<T> found;
    while (!found) {
      auto event = std::make_unique<ZanvoClientSessionEvent>(co_await next(limit));
      if (auto* wanted = event->template as<T>()) {
        found.emplace(std::move(*wanted));
      } else if (event->template is<ZanvoClientSessionEvent::Disconnected>()) {
        throw std::runtime_error("unexpected event " + describe(*event));
      }
    }
    co_return std::move(*found);
  }
  std::size_t pending() const { return queue_.size(); }
  const std::deque<ZanvoClientSessionEvent>& pendingEvents() const { return queue_.items(); }
  int disconnectedCount() const { return disconnected_; }
  static std::string describe(const ZanvoClientSessionEvent& event);

 private:
  AsyncQueue<ZanvoClientSessionEvent> queue_;
  int disconnected_ = 0;
};

/// A host made of the parts that exist: its own device identity, TLS with
/// pinning on a loopback listener, the hello envelope and the RFB server
/// state machine. Tests script what it sends.
class ScriptedHost {
 public:
  ScriptedHost(boost::asio::any_io_executor executor, std::string name = "Test Host");

  uint16_t port() const { return listener_.port(); }
  NetworkEndpoint endpoint() const { return NetworkEndpoint{NetworkEndpoint::HostPort{"127.0.0.1", port()}}; }
  const std::shared_ptr<const DeviceIdentity>& identity() const { return identity_; }
  const std::shared_ptr<TrustStore>& trustStore() const { return trustStore_; }

  /// Makes `viewer` and this host trust each other.
  boost::asio::awaitable<void> pairWith(std::shared_ptr<const DeviceIdentity> viewer,
                                        std::shared_ptr<TrustStore> viewerTrust);

  /// Accepts one connection and runs TLS as the host (client certificate
  /// required and pinned; peers not yet trusted are refused).
  boost::asio::awaitable<std::shared_ptr<ZanvoConnectionIO>> acceptTLS();

  /// A hello from this host with remote input allowed and the given clipboard.
  ZanvoHello makeHello(ClipboardPolicy clipboard = ClipboardPolicy::bidirectional,
                       std::vector<DisplayDescriptor> displays = {}) const;

  static boost::asio::awaitable<void> sendHello(std::shared_ptr<ZanvoStreamIO> io, const ZanvoHello& hello);
  static boost::asio::awaitable<ZanvoClientAck> readAck(std::shared_ptr<ZanvoStreamIO> io);

 private:
  std::shared_ptr<const DeviceIdentity> identity_;
  std::shared_ptr<TrustStore> trustStore_;
  LoopbackListener listener_;
};

/// The host's RFB side over an open stream: the server state machine, fed
/// by a reader task; what the viewer sends arrives as events in order.
class HostRFB {
 public:
  /// Without `announceContinuousUpdates` the host never sends
  /// EndOfContinuousUpdates (a host without continuous updates: request mode).
  HostRFB(std::shared_ptr<ZanvoStreamIO> io, RFBServerInit serverInit, bool allowRemoteInput = true,
          bool announceContinuousUpdates = true);
  ~HostRFB();

  /// Sends the version and reads until the viewer's first update request.
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<RFBServerEvent> nextEvent(std::chrono::steady_clock::duration limit = 10s);
  /// The next update request or continuous-updates change, skipping the rest.
  boost::asio::awaitable<RFBServerEvent> nextRequest(std::chrono::steady_clock::duration limit = 10s);
  /// Fails the test unless the next request or continuous-updates change
  /// equals `expected`.
  boost::asio::awaitable<void> expectRequest(RFBServerEvent expected, std::chrono::steady_clock::duration limit = 10s);
  /// The next viewer message that is not an update request or a
  /// continuous-updates change.
  boost::asio::awaitable<RFBServerEvent> nextInput(std::chrono::steady_clock::duration limit = 10s);
  /// Fails the test unless the next viewer message equals `expected`.
  boost::asio::awaitable<void> expectEvent(RFBServerEvent expected, std::chrono::steady_clock::duration limit = 10s);
  boost::asio::awaitable<void> sendMessage(RFBServerMessage message);
  boost::asio::awaitable<void> sendUpdate(std::vector<RFBEncodedRectangle> rectangles);
  boost::asio::awaitable<void> sendRaw(Bytes bytes);
  const std::shared_ptr<ZanvoStreamIO>& io() const { return io_; }
  RFBServerStateMachine& machine() { return machine_; }
  /// Chunks the host read so far (the viewer's writes, as TLS delivered them).
  const std::vector<Bytes>& chunks() const { return chunks_; }
  bool readerEnded() const { return !reader_.isRunning(); }

 private:
  static boost::asio::awaitable<void> readLoop(HostRFB* self);

  std::shared_ptr<ZanvoStreamIO> io_;
  RFBServerStateMachine machine_;
  AsyncQueue<RFBServerEvent> events_;
  std::vector<Bytes> chunks_;
  bool announceContinuousUpdates_;
  Task reader_;
};

/// A real ZRLE rectangle for `rect` of `frame`, through `encoder`.
RFBEncodedRectangle zrleRectangle(ZRLEEncoder& encoder, const FrameBuffer& frame, const FrameRect& rect);
RFBEncodedRectangle rawRectangle(const FrameBuffer& frame, const FrameRect& rect);

}  // namespace zanvo::testing
