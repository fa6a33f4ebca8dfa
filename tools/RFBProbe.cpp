/*
 * Connects to a remote desktop server as a viewer would, notes what it announces, optionally
 * measures its update rate, and turns the result into text. The VeNCrypt road reads the stream
 * itself and feeds one RFBClientStateMachine, first in readServerInit and then in measureVeNCrypt,
 * sending the machine's replies after each chunk. The native road leaves the protocol to a
 * ZanvoClientSession, whose events recordEvent writes into a shared NativeState that waitUntil
 * watches. Both probes keep an exception aside, shut the connection down, and only then rethrow
 * it.
 */
#include "RFBProbe.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoRFB/RFBClientStateMachine.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace asio = boost::asio;

namespace zanvo::tools {

namespace {

// Answers yes without asking anyone; the callback, which may be empty, is only told. Both
// parameters are taken by value because a coroutine keeps its parameters in its own frame, so they
// stay valid after the calling lambda has returned.
asio::awaitable<bool> approve(std::function<void(const PairingChallenge&)> onChallenge, PairingChallenge challenge) {
  if (onChallenge) onChallenge(challenge);
  co_return true;
}

// The cast drops any fraction below one clock tick, so 1.5 becomes 1500000000 ticks on a
// nanosecond clock.
std::chrono::steady_clock::duration secondsOf(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Has no time limit of its own: it ends with the Initialized event or with an exception from the
// stream or the machine. The machine is held by reference, so the caller must keep it alive until
// this finishes.
asio::awaitable<RFBServerInit> readServerInit(std::shared_ptr<ZanvoConnectionIO> stream,
                                              RFBClientStateMachine& machine) {
  for (;;) {
    Bytes chunk = co_await stream->receiveChunk(65536);
    RFBClientStep step = machine.receive(chunk);
    // Replies go out before the events are looked at, since the handshake can need them to move on
    // and the return below would otherwise skip them.
    co_await stream->sendBatch(std::move(step.outgoing));
    for (const auto& event : step.events) {
      if (const auto* initialized = event.as<RFBClientEvent::Initialized>()) co_return initialized->serverInit;
    }
  }
}

// Asks for one incremental update after each one the server completes, for
// `seconds` after the first (the answer to the full request of ServerInit).
asio::awaitable<ProbeResult::Throughput> measureVeNCrypt(std::shared_ptr<ZanvoConnectionIO> stream,
                                                         RFBClientStateMachine& machine, RFBServerInit init,
                                                         double seconds) {
  // Encoded once and copied for each send, because send takes its bytes by move. The leading true
  // marks the request as incremental.
  const Bytes next = RFBWireCodec::encode(
      RFBClientMessage::FramebufferUpdateRequest{true, 0, 0, init.width, init.height}, RFBCutTextEncoding::isoLatin1);
  bool measuring = false;
  ProbeResult::Throughput result;
  auto timedOut = std::make_shared<SharedTimeoutFlag>();
  Task watchdog;
  std::chrono::steady_clock::time_point started;
  std::exception_ptr failure;
  try {
    for (;;) {
      Bytes chunk = co_await stream->receiveChunk(131072);
      // Stands before the events are handled, so the chunk that completes the first update adds no
      // bytes. Further updates completed by that same chunk are still counted.
      if (measuring) result.bytes += int64_t(chunk.size());
      RFBClientStep step = machine.receive(chunk);
      co_await stream->sendBatch(std::move(step.outgoing));
      for (const auto& event : step.events) {
        const auto* message = event.as<RFBClientEvent::ServerMessage>();
        if (!message || !message->message.is<RFBServerMessage::FramebufferUpdate>()) continue;
        if (measuring) {
          ++result.updates;
        } else {
          // The first update only starts the clock and is not counted itself: three updates in all
          // give updates = 2. The watchdog starts here too, so the wait for the first update is
          // not limited by it.
          measuring = true;
          started = std::chrono::steady_clock::now();
          watchdog = Task::start(stream->executor(), closeStreamAfterTimeout(stream, seconds, timedOut));
        }
        Bytes request = next;
        co_await stream->send(std::move(request));
      }
    }
  } catch (...) {
    // The loop has no normal way out. When the time is up the watchdog closes the stream, the
    // pending receive fails, and control arrives here just as it does for a real error.
    failure = std::current_exception();
  }
  // The flag tells the two endings apart: when set, the exception is the planned end and is
  // dropped; otherwise it is a real failure and goes to the caller.
  if (!timedOut->isSet()) std::rethrow_exception(failure);
  // Uses the time that really passed rather than the time asked for; 50 updates in 2.5 seconds
  // give 20 fps.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.fps = elapsed > 0 ? double(result.updates) / elapsed : 0;
  co_return result;
}

// What the native probe's session reports, awaited one condition at a time.
struct NativeState {
  explicit NativeState(asio::any_io_executor executor) : wake(executor) {}
  asio::steady_timer wake;
  std::optional<RFBServerInit> serverInit;
  std::optional<FrameBuffer> firstFrame;
  std::optional<std::string> disconnected;
  int64_t frames = 0;
  int64_t bytesReceived = 0;

  // Returns quietly both when done() holds and when the deadline passes, so the caller must check
  // which it was. done() is tested before disconnected, so a condition already met wins over a
  // later disconnect. A disconnect while still waiting is thrown as an error.
  asio::awaitable<void> waitUntil(std::function<bool()> done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      if (disconnected) throw std::runtime_error(*disconnected);
      if (std::chrono::steady_clock::now() >= deadline) co_return;
      wake.expires_at(deadline);
      boost::system::error_code ec;
      // recordEvent cancels the timer to wake this wait early. The abort lands in ec instead of
      // being thrown, and the loop then tests everything again: with a 20 second deadline and a
      // picture after 3 seconds, the wait ends after about 3.
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

// Holds the state by shared pointer, so an event that runs late still finds it alive.
asio::awaitable<void> recordEvent(std::shared_ptr<NativeState> state, ZanvoClientSessionEvent event) {
  using E = ZanvoClientSessionEvent;
  if (const auto* connected = event.as<E::Connected>()) {
    state->serverInit = connected->serverInit;
  } else if (const auto* frame = event.as<E::FramebufferUpdated>()) {
    ++state->frames;
    // The first picture that covers the whole desktop.
    if (!state->firstFrame && frame->dirtyRects.size() == 1 && frame->dirtyRects[0] == frame->frame.bounds()) {
      state->firstFrame = frame->frame;
    }
  } else if (event.is<E::VideoFrameUpdated>()) {
    // Video frames count towards the rate but never fill firstFrame, which needs the pixels of a
    // FramebufferUpdated event.
    ++state->frames;
  } else if (const auto* metrics = event.as<E::MetricsUpdated>()) {
    // Replaces the value instead of adding to it: the metrics are treated as a running total, and
    // probeNative takes the difference.
    state->bytesReceived = metrics->metrics.bytesReceived;
  } else if (const auto* gone = event.as<E::Disconnected>()) {
    state->disconnected = gone->reason.value_or("Remote peer closed the connection");
  }
  // Wakes the waiter for every event, even one that changed nothing; waitUntil simply goes back to
  // waiting.
  state->wake.cancel();
  co_return;
}

}  // namespace

asio::awaitable<ProbeResult> probeVeNCrypt(std::string host, uint16_t port,
                                           std::function<void(const PairingChallenge&)> onChallenge, double seconds) {
  auto executor = co_await asio::this_coro::executor;
  auto identity = DeviceIdentityStore::createEphemeral("rfb-probe");
  auto trustStore = std::make_shared<TrustStore>(executor, std::nullopt);
  auto capture = std::make_shared<PeerCertificateCapture>();
  auto control = std::make_shared<TLSVerificationControl>();
  ApprovalHandler handler = [onChallenge](PairingChallenge challenge) { return approve(onChallenge, challenge); };
  auto parameters = ZanvoTLSParameters::makeVeNCryptClientParameters(identity, trustStore, capture, handler, control);
  auto connection = SocketConnection::makeClient(executor, host, port, parameters);
  auto stream = ZanvoConnectionIO::create(connection, std::string(ZanvoCoreConstants::bundleIdentifier) + ".vencrypt-client");
  std::exception_ptr failure;
  ProbeResult result;
  try {
    co_await stream->startAndWaitReady(10, control, true);
    // Throughput counts updates, it does not decode them: ZRLE keeps a
    // server's own encoder busy the way viewers do.
    RFBClientStateMachine machine(RFBPixelFormat::bgrx32LittleEndian,
                                  std::vector<RFBEncoding>{RFBEncoding::zrle, RFBEncoding::raw}, true,
                                  RFBHandshakeMode::postVeNCryptTLS);
    RFBServerInit init = co_await readServerInit(stream, machine);
    result.name = init.name;
    result.width = init.width;
    result.height = init.height;
    if (seconds > 0) result.throughput = co_await measureVeNCrypt(stream, machine, init, seconds);
  } catch (...) {
    failure = std::current_exception();
  }
  // The clean-up stands after the catch block because co_await is not allowed inside a handler. It
  // runs on success and failure alike, and after a measurement the watchdog has already closed the
  // stream, so close() must bear a second call.
  control->cancelAll();
  co_await stream->close();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

asio::awaitable<ProbeResult> probeNative(std::string host, uint16_t port,
                                         std::function<void(const PairingChallenge&)> onChallenge, double seconds,
                                         asio::any_io_executor cpuExecutor) {
  auto executor = co_await asio::this_coro::executor;
  auto identity = DeviceIdentityStore::createEphemeral("rfb-probe");
  auto trustStore = std::make_shared<TrustStore>(executor, std::nullopt);
  auto session = ZanvoClientSession::create(executor, cpuExecutor, identity, trustStore, "rfb-probe",
                                            ClipboardPolicy::off);
  auto state = std::make_shared<NativeState>(executor);
  ApprovalHandler handler = [onChallenge](PairingChallenge challenge) { return approve(onChallenge, challenge); };
  ZanvoClientEventCallback callback = [state](ZanvoClientSessionEvent event) { return recordEvent(state, event); };
  NetworkEndpoint endpoint{NetworkEndpoint::HostPort{host, port}};
  std::string alpn(ZanvoTLSParameters::defaultALPN);
  ProbeResult result;
  std::exception_ptr failure;
  try {
    co_await session->connectDirect(endpoint, alpn, handler, callback);
    const auto firstDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    co_await state->waitUntil([&] { return state->firstFrame.has_value(); }, firstDeadline);
    // waitUntil does not report a missed deadline, so the missing picture has to be noticed here
    // before it is dereferenced below.
    if (!state->firstFrame) throw std::runtime_error("No full framebuffer within 20 seconds");
    result.name = state->serverInit ? state->serverInit->name : std::string();
    // The size comes from the picture itself, so it matches the pixels that go into the checksum.
    result.width = uint16_t(state->firstFrame->width());
    result.height = uint16_t(state->firstFrame->height());
    result.pixelsCRC32 = pixelsCRC32(*state->firstFrame);
    if (seconds > 0) {
      // Both counters have been running since the connection began, so the values at the start are
      // subtracted. With 12 frames before and 132 after 4 seconds, updates is 120 and fps is 30.
      // The byte count is only as fresh as the last MetricsUpdated event.
      const int64_t framesBefore = state->frames;
      const int64_t bytesBefore = state->bytesReceived;
      const auto started = std::chrono::steady_clock::now();
      // The condition never holds, so this waits out the full time; a disconnect meanwhile throws
      // and the whole probe fails.
      co_await state->waitUntil([] { return false; }, started + secondsOf(seconds));
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      ProbeResult::Throughput throughput;
      throughput.updates = state->frames - framesBefore;
      throughput.bytes = state->bytesReceived - bytesBefore;
      throughput.fps = elapsed > 0 ? double(throughput.updates) / elapsed : 0;
      result.throughput = throughput;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await session->stop();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// Copies each row without its fourth bytes and without padding, so neither the filler byte nor the
// row stride affects the result: a row 2 pixels wide gives 6 bytes. Feeding the rows in turn
// yields the same value as one pass over all of them joined together.
uint32_t pixelsCRC32(const FrameBuffer& frame) {
  uLong crc = crc32(0, nullptr, 0);
  std::vector<uint8_t> row(size_t(frame.width()) * 3);
  for (int64_t y = 0; y < frame.height(); ++y) {
    const uint8_t* p = frame.data() + y * frame.bytesPerRow();
    for (int64_t x = 0; x < frame.width(); ++x) {
      row[size_t(3 * x)] = p[4 * x];
      row[size_t(3 * x + 1)] = p[4 * x + 1];
      row[size_t(3 * x + 2)] = p[4 * x + 2];
    }
    crc = crc32(crc, row.data(), uInt(row.size()));
  }
  return uint32_t(crc);
}

std::string describe(const ProbeResult& result) {
  std::string line =
      "name=" + result.name + " size=" + std::to_string(result.width) + "x" + std::to_string(result.height);
  if (result.pixelsCRC32) {
    // Eight digits and the terminator; the zero padding turns 1a2b into 00001a2b, so the field has
    // a constant width.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", *result.pixelsCRC32);
    line += std::string(" crc32=") + hex;
  }
  if (result.throughput) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f", result.throughput->fps);
    line += "\nupdates=" + std::to_string(result.throughput->updates) + " fps=" + rate +
            " bytes=" + std::to_string(result.throughput->bytes);
  }
  return line;
}

}  // namespace zanvo::tools
