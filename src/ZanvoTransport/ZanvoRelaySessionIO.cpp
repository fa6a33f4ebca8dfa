/*
 * Carries a byte stream through a relay as sealed binary WebSocket messages. Public calls move
 * onto one strand and run a body coroutine there, so the shared state needs no lock. Outgoing data
 * queues behind a single drain task that splits, seals and writes it; a pump task connects, reads
 * messages and queues them for the reader, which opens them on demand. A heartbeat pings the peer
 * once the stream is in use. Failures of writing, reading or heartbeat end in closeNow, which
 * wakes whoever is waiting. Ordinary traffic is refused until markAuthenticated, while the
 * handshake view passes that gate.
 */
#include "ZanvoTransport/ZanvoRelaySessionIO.hpp"

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoRelayProtocol/RelayLabels.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/RelayWebSocketClient.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace zanvo {

namespace {

// While this many received bytes wait for the reader, the WebSocket is not
// read further, so a reader that falls behind cannot make memory grow.
constexpr std::size_t inboundPauseBytes = 4 * ZanvoRelaySessionIO::maxMessageBytes;
constexpr auto closeGrace = std::chrono::seconds(2);

// The error must not be null, since rethrowing a null exception_ptr is undefined. The one caller
// passes a failure it has just caught.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

std::shared_ptr<ZanvoRelaySessionIO> ZanvoRelaySessionIO::make(asio::any_io_executor executor,
                                                               boost::urls::url webSocketURL, std::string sessionId,
                                                               RelaySessionCipher cipher,
                                                               RelayHeartbeatPolicy heartbeatPolicy) {
  // Built in two steps, because the pong handler and the pump need a weak_ptr, which exists only
  // once a shared_ptr owns the stream. Weak references also avoid a cycle: the stream owns the
  // client, and the client owns the handler.
  std::shared_ptr<ZanvoRelaySessionIO> stream(
      new ZanvoRelaySessionIO(executor, std::move(sessionId), std::move(cipher), std::move(heartbeatPolicy)));
  stream->webSocket_ = RelayWebSocketClient::make(stream->strand(), std::move(webSocketURL), maxMessageBytes);
  std::weak_ptr<ZanvoRelaySessionIO> weak = stream;
  stream->webSocket_->setPongHandler([weak] {
    if (auto self = weak.lock(); self && self->heartbeatWaiter_) self->heartbeatWaiter_->resumeReturning();
  });
  // Connecting starts here, before anyone sends or receives. Writes made meanwhile wait in
  // waitUntilConnected.
  stream->pumpTask_ = Task::start(stream->strand(), pumpMessages(weak, stream->webSocket_));
  return stream;
}

ZanvoRelaySessionIO::ZanvoRelaySessionIO(asio::any_io_executor executor, std::string sessionId,
                                         RelaySessionCipher cipher, RelayHeartbeatPolicy policy)
    : StrandActor(executor),
      associatedData_(makeAssociatedData(sessionId)),
      cipher_(std::move(cipher)),
      heartbeatPolicy_(std::move(policy)) {}

ZanvoRelaySessionIO::~ZanvoRelaySessionIO() {
  // The socket belongs to the strand; the last owner may be on another thread.
  if (webSocket_) asio::post(strand(), [webSocket = webSocket_] { webSocket->teardown(); });
}

// The frame label followed by the session id. It is built once and passed to each seal and open,
// so both ends must form the same bytes.
Bytes ZanvoRelaySessionIO::makeAssociatedData(const std::string& sessionId) {
  Bytes data(RelayLabels::frame.begin(), RelayLabels::frame.end());
  data.insert(data.end(), sessionId.begin(), sessionId.end());
  return data;
}

// Hashes label, session id, server key and viewer key in that order. Both ends must pass the keys
// in these roles, not as own and peer, or their digests differ.
Bytes ZanvoRelaySessionIO::buildTranscript(const std::string& sessionId, ByteView serverEphemeralPublicKey,
                                           ByteView viewerEphemeralPublicKey) {
  Bytes input(RelayLabels::transcript.begin(), RelayLabels::transcript.end());
  input.insert(input.end(), sessionId.begin(), sessionId.end());
  input.insert(input.end(), serverEphemeralPublicKey.begin(), serverEphemeralPublicKey.end());
  input.insert(input.end(), viewerEphemeralPublicKey.begin(), viewerEphemeralPublicKey.end());
  return sha256(input);
}

// --- public operations -----------------------------------------------------

asio::awaitable<void> ZanvoRelaySessionIO::send(Bytes data) { return onStrand(sendBody(std::move(data), false)); }
// The size argument is not used: a chunk is everything staged, or else the plaintext of one frame.
asio::awaitable<Bytes> ZanvoRelaySessionIO::receiveChunk(std::size_t) { return onStrand(receiveChunkBody(false)); }
asio::awaitable<Bytes> ZanvoRelaySessionIO::receiveExact(std::size_t count) {
  return onStrand(receiveExactBody(count, false));
}

/// The stream as the identity-proof exchange sees it: the same strand,
/// staging and cipher, without the authentication gate.
class ZanvoRelaySessionIO::HandshakeView final : public ZanvoStreamIO {
 public:
  explicit HandshakeView(std::shared_ptr<ZanvoRelaySessionIO> stream) : stream_(std::move(stream)) {}
  asio::awaitable<void> send(Bytes data) override { return stream_->onStrand(stream_->sendBody(std::move(data), true)); }
  asio::awaitable<Bytes> receiveChunk(std::size_t) override {
    return stream_->onStrand(stream_->receiveChunkBody(true));
  }
  asio::awaitable<Bytes> receiveExact(std::size_t count) override {
    return stream_->onStrand(stream_->receiveExactBody(count, true));
  }
  asio::awaitable<Bytes> drainStaging() override { return stream_->drainStaging(); }
  asio::awaitable<void> setHeartbeatSuspended(bool suspended) override {
    return stream_->setHeartbeatSuspended(suspended);
  }
  asio::awaitable<void> close() override { return stream_->close(); }
  asio::any_io_executor executor() const override { return stream_->executor(); }

 private:
  // A strong reference, so the view keeps the stream alive. Bytes staged while reading through the
  // view stay available to later reads on the stream itself.
  std::shared_ptr<ZanvoRelaySessionIO> stream_;
};

std::shared_ptr<ZanvoStreamIO> ZanvoRelaySessionIO::handshakeStream() {
  return std::make_shared<HandshakeView>(shared_from_this());
}

asio::awaitable<void> ZanvoRelaySessionIO::markAuthenticated() {
  auto self = shared_from_this();
  // The lambda takes the stream as a parameter rather than a capture: parameters are copied into
  // the coroutine frame, while captures would vanish with the temporary lambda before the body
  // runs.
  co_await onStrand([](std::shared_ptr<ZanvoRelaySessionIO> stream) -> asio::awaitable<void> {
    stream->isAuthenticated_ = true;
    co_return;
  }(self));
}

void ZanvoRelaySessionIO::requireAuthenticated(bool handshake) const {
  if (!handshake && !isAuthenticated_) {
    throw TransportError::connectionFailed(std::string(notAuthenticatedMessage));
  }
}
asio::awaitable<Bytes> ZanvoRelaySessionIO::drainStaging() { return onStrand(drainStagingBody()); }
asio::awaitable<void> ZanvoRelaySessionIO::setHeartbeatSuspended(bool suspended) {
  return onStrand(setHeartbeatSuspendedBody(suspended));
}
asio::awaitable<void> ZanvoRelaySessionIO::close() { return onStrand(closeBody()); }

asio::awaitable<void> ZanvoRelaySessionIO::sendBody(Bytes data, bool handshake) {
  if (isClosed_) throw terminalError_;
  requireAuthenticated(handshake);
  startHeartbeatIfNeeded();
  // An empty write still passes the closed and authentication checks and starts the heartbeat, but
  // no frame is sent for it.
  if (data.empty()) co_return;
  auto self = shared_from_this();
  // Capturing data by reference works because it is a parameter of this coroutine, whose frame
  // lives through the suspension. The callback tests isClosed_ again so that nothing is queued on
  // a closed stream, where no drain would answer it.
  std::function<void(const OneShotContinuation<void>::Ptr&)> start = [self, &data](const auto& continuation) {
    if (self->isClosed_) {
      continuation->resumeThrowing(TransportError::connectionClosed());
      return;
    }
    self->writeQueue_.enqueue(PendingStreamWrite{std::move(data), continuation});
    self->startDrainIfNeeded();
  };
  // A writer is not cut short by its own cancellation: the write is already
  // queued and its outcome decides what the caller sees.
  co_await OneShotContinuation<void>::suspend(start);
}

asio::awaitable<Bytes> ZanvoRelaySessionIO::receiveChunkBody(bool handshake) {
  if (isClosed_) throw terminalError_;
  requireAuthenticated(handshake);
  startHeartbeatIfNeeded();
  if (staging_.availableCount() > 0) co_return staging_.takeAll();
  // A frame may carry no plaintext; the caller is owed at least one byte.
  for (;;) {
    Bytes plaintext = co_await receiveNextFrame();
    if (!plaintext.empty()) co_return plaintext;
  }
}

// Frames are gathered in staging until count bytes are there, and the excess stays for the next
// read. For example, a request for 10 with 4 staged and a frame of 9 leaves 13, returns 10 and
// keeps 3. There is no closed check up front, so bytes already staged can still be taken after a
// close; only a read that needs another frame fails.
asio::awaitable<Bytes> ZanvoRelaySessionIO::receiveExactBody(std::size_t count, bool handshake) {
  startHeartbeatIfNeeded();
  if (count < 1) co_return Bytes{};
  requireAuthenticated(handshake);
  while (staging_.availableCount() < count) {
    Bytes plaintext = co_await receiveNextFrame();
    staging_.append(plaintext);
  }
  co_return staging_.take(count);
}

asio::awaitable<Bytes> ZanvoRelaySessionIO::drainStagingBody() { co_return staging_.takeAll(); }

asio::awaitable<void> ZanvoRelaySessionIO::setHeartbeatSuspendedBody(bool suspended) {
  if (isClosed_ || suspended == heartbeatSuspended_) co_return;
  heartbeatSuspended_ = suspended;
  // Runs in both directions, so resuming begins with a full interval. A ping waiting for its pong
  // is woken with CancellationError, but the raised generation makes sendHeartbeat leave without
  // closing the stream.
  stopHeartbeat(std::make_exception_ptr(CancellationError()));
  if (!suspended) startHeartbeatIfNeeded();
}

asio::awaitable<void> ZanvoRelaySessionIO::closeBody() {
  closeNow();
  co_return;
}

// --- closing -----------------------------------------------------------------

void ZanvoRelaySessionIO::closeNow() {
  // Later calls do nothing, and the flag is set before any waiter is woken, so resumed code
  // already sees a closed stream. Callers with a specific reason must set terminalError_
  // beforehand, because later operations throw it.
  if (isClosed_) return;
  isClosed_ = true;
  drainTask_.cancel();
  stopHeartbeat(std::make_exception_ptr(terminalError_));
  writeQueue_.failAll(std::make_exception_ptr(TransportError::connectionClosed()));
  const auto closed = std::make_exception_ptr(TransportError::connectionClosed());
  for (auto& waiter : linkWaiters_) waiter->resumeThrowing(closed);
  linkWaiters_.clear();
  wakeReader(closed);
  if (pumpWaiter_) std::exchange(pumpWaiter_, nullptr)->resumeThrowing(closed);
  webSocket_->closeNormally(closeGrace);
}

// --- heartbeat ---------------------------------------------------------------

void ZanvoRelaySessionIO::startHeartbeatIfNeeded() {
  if (heartbeatRunning_ || isClosed_ || heartbeatSuspended_) return;
  heartbeatRunning_ = true;
  heartbeatTask_ = Task::start(strand(), heartbeatLoop(weak_from_this(), heartbeatGeneration_,
                                                       heartbeatPolicy_.interval));
}

void ZanvoRelaySessionIO::stopHeartbeat(std::exception_ptr failing) {
  // Raising the generation disowns a loop that is already past its sleep: sendHeartbeat compares
  // the number it was started with and returns false, even if a new loop is running by then.
  ++heartbeatGeneration_;
  heartbeatTask_.cancel();
  heartbeatTask_ = Task();
  heartbeatRunning_ = false;
  heartbeatTimeout_.cancel();
  heartbeatTimeout_ = Task();
  // The slot is emptied before the waiter is resumed, so the same waiter is not left behind for a
  // later pong or failure.
  if (heartbeatWaiter_) std::exchange(heartbeatWaiter_, nullptr)->resumeThrowing(failing);
}

asio::awaitable<void> ZanvoRelaySessionIO::heartbeatLoop(std::weak_ptr<ZanvoRelaySessionIO> weak,
                                                         uint64_t generation,
                                                         std::chrono::steady_clock::duration interval) {
  for (;;) {
    co_await sleepFor(interval);  // a cancelled sleep ends the loop
    // The stream is locked only after the sleep and released before the next one, so an idle
    // heartbeat does not keep it alive.
    auto self = weak.lock();
    if (!self) co_return;
    const bool goOn = co_await self->sendHeartbeat(generation);
    auto state = co_await asio::this_coro::cancellation_state;
    if (!goOn || cancelled(state)) co_return;
  }
}

asio::awaitable<void> ZanvoRelaySessionIO::heartbeatDeadline(OneShotContinuation<void>::Ptr waiter,
                                                             std::chrono::steady_clock::duration timeout) {
  co_await sleepFor(timeout);
  waiter->resumeThrowing(TransportError::connectionFailed("Relay heartbeat timed out"));
}

// Sends one ping and waits for its outcome: a pong, a failed ping, the deadline or stopHeartbeat.
// Returns true only when the loop should go on to another round.
asio::awaitable<bool> ZanvoRelaySessionIO::sendHeartbeat(uint64_t generation) {
  if (generation != heartbeatGeneration_ || heartbeatSuspended_ || isClosed_) co_return false;
  std::function<void(const OneShotContinuation<void>::Ptr&)> start = [this](const auto& waiter) {
    heartbeatWaiter_ = waiter;
    heartbeatTimeout_ = Task::start(strand(), heartbeatDeadline(waiter, heartbeatPolicy_.timeout));
    if (heartbeatPolicy_.sendPing) {
      // A custom sendPing takes over the duty to resume the waiter; if it does not, the deadline
      // fails the heartbeat.
      heartbeatPolicy_.sendPing(waiter);
    } else {
      startPing(waiter);
    }
  };
  std::exception_ptr failure;
  try {
    co_await OneShotContinuation<void>::suspend(start);
  } catch (...) {
    failure = std::current_exception();
  }
  // Judged again after the wait, since the heartbeat may have been stopped or restarted meanwhile.
  // A stale round must touch neither the timeout nor the waiter, which may belong to its
  // successor, and its failure must not close the stream.
  const bool current = generation == heartbeatGeneration_ && !heartbeatSuspended_ && !isClosed_;
  if (!failure) {
    if (!current) co_return false;
    heartbeatTimeout_.cancel();
    heartbeatTimeout_ = Task();
    heartbeatWaiter_.reset();
    co_return true;
  }
  if (current) {
    // Set before closeNow, which passes it to the heartbeat waiter and after which reads and
    // writes throw it.
    terminalError_ = TransportError::connectionFailed("Relay heartbeat failed: " + describe(failure));
    closeNow();
  }
  co_return false;
}

void ZanvoRelaySessionIO::startPing(const OneShotContinuation<void>::Ptr&) {
  // One ping frame at a time may be in the socket: a ping asked for while one
  // is being written follows it. Pongs answer whichever waiter is current.
  pingWanted_ = true;
  if (pingInFlight_) return;
  pingInFlight_ = true;
  pingTask_ = Task::start(strand(), pingWhileWanted(weak_from_this(), webSocket_));
}

asio::awaitable<void> ZanvoRelaySessionIO::pingWhileWanted(std::weak_ptr<ZanvoRelaySessionIO> weak,
                                                           std::shared_ptr<RelayWebSocketClient> client) {
  for (;;) {
    std::exception_ptr failure;
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (!self->pingWanted_ || self->isClosed_) {
        self->pingInFlight_ = false;
        co_return;
      }
      // Cleared before the write, so a request that arrives during it sets the flag again and
      // earns another round. The enclosing block drops the strong reference before the ping is
      // awaited.
      self->pingWanted_ = false;
    }
    try {
      // A ping asked for while the WebSocket is still opening leaves once it
      // is open; a failed opening fails the ping.
      if (auto self = weak.lock(); self && self->linkState_ != LinkState::open) co_await self->waitUntilConnected();
      co_await client->ping();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      auto self = weak.lock();
      if (!self) co_return;
      // Without this reset, startPing would take a ping to be in flight for good and start no
      // further task.
      self->pingInFlight_ = false;
      if (self->heartbeatWaiter_) self->heartbeatWaiter_->resumeThrowing(failure);
      co_return;
    }
  }
}

// --- writing -----------------------------------------------------------------

void ZanvoRelaySessionIO::startDrainIfNeeded() {
  if (draining_) return;
  draining_ = true;
  drainTask_ = Task::start(strand(), drainWrites(weak_from_this()));
}

asio::awaitable<void> ZanvoRelaySessionIO::drainWrites(std::weak_ptr<ZanvoRelaySessionIO> weak) {
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    auto write = self->writeQueue_.popFirst();
    // Nothing suspends between finding the queue empty and clearing the flag, so on the strand no
    // write can slip in between and be left without a drain.
    if (!write) {
      self->draining_ = false;
      co_return;
    }
    if (self->isClosed_) {
      const auto closed = std::make_exception_ptr(TransportError::connectionClosed());
      write->continuation->resumeThrowing(closed);
      self->writeQueue_.failAll(closed);
      self->draining_ = false;
      co_return;
    }
    std::exception_ptr failure;
    try {
      co_await self->sendSealedFrames(write->data);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      write->continuation->resumeReturning();
      continue;
    }
    // A write cut short by the stream's own close is reported as the close.
    if (self->isClosed_ && Task::isCancellation(failure)) {
      failure = std::make_exception_ptr(TransportError::connectionClosed());
    }
    write->continuation->resumeThrowing(failure);
    // Writes queued behind a failed one fail with the same error instead of being sent after a gap
    // in the byte stream. This comes before closeNow, which would fail them with a plain
    // connectionClosed.
    self->writeQueue_.failAll(failure);
    self->closeNow();
    self->draining_ = false;
    co_return;
  }
}

asio::awaitable<void> ZanvoRelaySessionIO::sendSealedFrames(const Bytes& bytes) {
  // With a limit of M, a write of 2M + 1 bytes becomes frames of M, M and 1. Only one drain runs
  // at a time, so frames are sealed in the order they are written and those of two writes do not
  // interleave.
  for (std::size_t offset = 0; offset < bytes.size(); offset += maxFramePlaintextBytes) {
    if (isClosed_) throw TransportError::connectionClosed();
    const std::size_t length = std::min(maxFramePlaintextBytes, bytes.size() - offset);
    Bytes frame = cipher_.seal(ByteView(bytes.data() + offset, length), associatedData_);
    co_await waitUntilConnected();
    co_await webSocket_->writeBinary(frame);
  }
}

// --- the link and reading ------------------------------------------------------

asio::awaitable<void> ZanvoRelaySessionIO::waitUntilConnected() {
  // Returns or throws at once when the outcome is known; otherwise the caller is parked until
  // linkFinished or closeNow resumes it.
  if (linkState_ == LinkState::open) co_return;
  if (linkState_ == LinkState::failed) std::rethrow_exception(linkFailure_);
  if (isClosed_) throw TransportError::connectionClosed();
  std::function<void(const OneShotContinuation<void>::Ptr&)> start = [this](const auto& waiter) {
    linkWaiters_.push_back(waiter);
  };
  co_await OneShotContinuation<void>::suspend(start);
}

void ZanvoRelaySessionIO::linkFinished(std::exception_ptr failure) {
  linkState_ = failure ? LinkState::failed : LinkState::open;
  linkFailure_ = failure;
  auto waiters = std::move(linkWaiters_);
  linkWaiters_.clear();
  for (auto& waiter : waiters) {
    if (failure) {
      waiter->resumeThrowing(failure);
    } else {
      waiter->resumeReturning();
    }
  }
}

void ZanvoRelaySessionIO::deliver(Inbound item) {
  // The size is counted before the move empties the item. An error item carries no data and joins
  // the end of the queue, so the reader gets the frames that arrived before the failure first.
  inboundBytes_ += item.data.size();
  inbound_.push_back(std::move(item));
  wakeReader(nullptr);
}

void ZanvoRelaySessionIO::wakeReader(std::exception_ptr error) {
  if (!readerWaiter_) return;
  // Takes the waiter out before resuming it, so a reader that waits again can store a new one.
  auto waiter = std::exchange(readerWaiter_, nullptr);
  if (error) {
    waiter->resumeThrowing(error);
  } else {
    waiter->resumeReturning();
  }
}

// Connects, then reads until the first error, which it delivers as the last item. The client is
// held strongly but the stream weakly, so a pending connect or read does not keep an abandoned
// stream alive.
asio::awaitable<void> ZanvoRelaySessionIO::pumpMessages(std::weak_ptr<ZanvoRelaySessionIO> weak,
                                                        std::shared_ptr<RelayWebSocketClient> client) {
  std::exception_ptr failure;
  try {
    co_await client->connect();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    auto self = weak.lock();
    if (!self) co_return;
    self->linkFinished(failure);
    if (failure) {
      self->deliver(Inbound{{}, false, failure});
      co_return;
    }
  }
  for (;;) {
    // With M as maxMessageBytes, four full messages bring the count to 4M and pause the pump; once
    // the reader takes one, 3M is below the mark and reading resumes. The check precedes the read,
    // so the count can pass the mark by one message.
    if (auto self = weak.lock(); self && self->inboundBytes_ >= inboundPauseBytes && !self->isClosed_) {
      std::function<void(const OneShotContinuation<void>::Ptr&)> start = [raw = self.get()](const auto& waiter) {
        raw->pumpWaiter_ = waiter;
      };
      self.reset();
      try {
        co_await OneShotContinuation<void>::suspend(start);
      } catch (...) {
        co_return;
      }
      continue;
    }
    Inbound item;
    try {
      auto message = co_await client->read();
      item.isText = message.isText;
      item.data = std::move(message.data);
    } catch (...) {
      item.error = std::current_exception();
    }
    auto self = weak.lock();
    if (!self) co_return;
    const bool last = static_cast<bool>(item.error);
    self->deliver(std::move(item));
    if (last) co_return;
  }
}

asio::awaitable<Bytes> ZanvoRelaySessionIO::receiveNextFrame() {
  // Once the stream is closed, frames still in the queue are not handed out.
  if (isClosed_) throw terminalError_;
  std::exception_ptr failure;
  try {
    // Tests the queue again after each wake-up. readerWaiter_ holds a single waiter, so reads must
    // not overlap, including those made through the handshake view.
    while (inbound_.empty()) {
      if (isClosed_) throw TransportError::connectionClosed();
      std::weak_ptr<ZanvoRelaySessionIO> weak = weak_from_this();
      std::function<void(const OneShotContinuation<void>::Ptr&)> start = [this](const auto& waiter) {
        readerWaiter_ = waiter;
      };
      // A reader that gives up closes the whole stream, not just its own read.
      std::function<void()> onCancel = [weak] {
        if (auto self = weak.lock()) closeInBackground(self);
      };
      co_await OneShotContinuation<void>::suspend(start, onCancel);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    closeNow();
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state) || Task::isCancellation(failure)) throw CancellationError();
    throw terminalError_;
  }
  Inbound item = std::move(inbound_.front());
  inbound_.pop_front();
  inboundBytes_ -= item.data.size();
  // Wakes the pump only after the taken bytes are subtracted; otherwise it would find the count
  // still at the mark and pause again.
  if (pumpWaiter_ && inboundBytes_ < inboundPauseBytes) std::exchange(pumpWaiter_, nullptr)->resumeReturning();
  if (item.error) {
    closeNow();
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) throw CancellationError();
    throw terminalError_;
  }
  if (item.isText) {
    // Sealed frames travel only as binary messages, so a text message ends the stream.
    closeNow();
    throw TransportError::connectionFailed("Relay sent unexpected text WebSocket frame");
  }
  try {
    co_return cipher_.open(item.data, associatedData_);
  } catch (...) {
    // A frame that does not open ends the stream. The reader gets the cipher's own error, while
    // later calls throw terminalError_.
    closeNow();
    throw;
  }
}

}  // namespace zanvo
