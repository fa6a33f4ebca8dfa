/*
 * Plays the host end of a viewer connection inside a test and records what the viewer session
 * reports. ScriptedHost exchanges trust, accepts a TLS connection and passes the hello and its
 * acknowledgement; HostRFB then runs the RFB side over an open stream, where a background reader
 * feeds the server state machine and queues the resulting events. The test pops those events one
 * at a time, each wait having a time limit. Call pairWith before the viewer connects, and start
 * before waiting on HostRFB, because nothing fills its queue until the reader runs.
 */
#include "ViewerTestHost.hpp"

#include "ZanvoCodec/RawCodec.hpp"
#include "ZanvoCodec/ZRLEEncoder.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/TrustedPeer.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace zanvo::testing {

// The returned callback keeps a raw pointer to this recorder, so the recorder must outlive the
// session that calls it. The trace variable is looked up once per process; changing it later has
// no effect.
ZanvoClientEventCallback EventRecorder::callback() {
  static const bool trace = std::getenv("PELLIMOR_TRACE_EVENTS") != nullptr;
  return [this](ZanvoClientSessionEvent event) -> asio::awaitable<void> {
    if (trace) std::fprintf(stderr, "event %s\n", describe(event).c_str());
    // Counted on arrival, not when popped, so disconnectedCount() already includes a disconnect
    // still waiting in the queue.
    if (event.is<ZanvoClientSessionEvent::Disconnected>()) ++disconnected_;
    queue_.push(std::move(event));
    co_return;
  };
}

asio::awaitable<ZanvoClientSessionEvent> EventRecorder::next(std::chrono::steady_clock::duration limit) {
  co_return co_await queue_.pop(limit, "a session event");
}

std::string EventRecorder::describe(const ZanvoClientSessionEvent& event) {
  using E = ZanvoClientSessionEvent;
  // Indexed by the position of the event's variant alternative, so the order here must match the
  // alternatives' order: index 11, for example, prints "disconnected". A new alternative needs its
  // name at the same position.
  static const char* names[] = {"connected",        "framebufferUpdated", "videoFrameUpdated", "desktopResized",
                                "cursorUpdated",    "clipboardReceived",  "remoteInputChanged", "metricsUpdated",
                                "displaysUpdated",  "videoModeUpdated",   "controlError",       "disconnected",
                                "directoryListed",  "fileTransferProgress", "fileDownloadCompleted",
                                "fileUploadCompleted", "fileTransferFailed"};
  std::string text = names[event.value.index()];
  if (const auto* d = event.as<E::Disconnected>()) text += "(" + d->reason.value_or("none") + ")";
  if (const auto* c = event.as<E::ControlError>()) text += "(" + c->command + ": " + c->message + ")";
  return text;
}

ScriptedHost::ScriptedHost(asio::any_io_executor executor, std::string name)
    : identity_(DeviceIdentityStore::createEphemeral(name)),
      trustStore_(std::make_shared<TrustStore>(executor, std::nullopt)),
      listener_(executor) {}

// Trust has to be stored on both sides, since each end checks the other's certificate: the
// viewer's fingerprint goes into this host's store and the host's into the viewer's.
asio::awaitable<void> ScriptedHost::pairWith(std::shared_ptr<const DeviceIdentity> viewer,
                                             std::shared_ptr<TrustStore> viewerTrust) {
  const auto now = TrustedPeer::now();
  TrustedPeer viewerPeer{viewer->fingerprint(), viewer->commonName(), now, now, true};
  TrustedPeer hostPeer{identity_->fingerprint(), identity_->commonName(), now, now, true};
  co_await trustStore_->trust(std::move(viewerPeer));
  co_await viewerTrust->trust(std::move(hostPeer));
}

asio::awaitable<std::shared_ptr<ZanvoConnectionIO>> ScriptedHost::acceptTLS() {
  auto socket = co_await listener_.accept();
  // The same control object goes into the TLS parameters and into the readiness wait below, which
  // ties that wait to this connection's certificate check.
  auto control = std::make_shared<TLSVerificationControl>();
  auto parameters = ZanvoTLSParameters::makeParameters(identity_, trustStore_, true,
                                                       std::make_shared<PeerCertificateCapture>(), nullptr,
                                                       std::string(ZanvoTLSParameters::defaultALPN), control);
  auto io = ZanvoConnectionIO::create(SocketConnection::makeAccepted(std::move(socket), parameters), "test.host");
  co_await io->startAndWaitReady(10, control, true);
  co_return io;
}

// The display fields follow from the list: no displays gives no active id, one display gives its
// id with the more-than-one flag false, and two or more set the flag and still pick the first
// one's id.
ZanvoHello ScriptedHost::makeHello(ClipboardPolicy clipboard, std::vector<DisplayDescriptor> displays) const {
  ZanvoHello hello;
  hello.deviceName = identity_->commonName();
  hello.fingerprint = identity_->fingerprint();
  hello.capabilities = ServerCapabilities::currentHost(clipboard != ClipboardPolicy::off, clipboard,
                                                       displays.size() > 1, FileTransferPolicy::disabled, displays,
                                                       displays.empty() ? std::nullopt
                                                                        : std::optional<uint32_t>(displays.front().id));
  return hello;
}

asio::awaitable<void> ScriptedHost::sendHello(std::shared_ptr<ZanvoStreamIO> io, const ZanvoHello& hello) {
  Bytes envelope = ControlEnvelopeCodec::encode(hello);
  co_await io->send(std::move(envelope));
}

// The envelope is a 4-byte length header followed by a body of that many bytes, so two exact reads
// consume one message and leave whatever follows in the stream.
asio::awaitable<ZanvoClientAck> ScriptedHost::readAck(std::shared_ptr<ZanvoStreamIO> io) {
  Bytes header = co_await io->receiveExact(4);
  Bytes body = co_await io->receiveExact(ControlEnvelopeCodec::decodeLength(header));
  co_return ControlEnvelopeCodec::decode<ZanvoClientAck>(body);
}

// The queue takes its executor from io_, not from the parameter, which has been moved from by
// then. This relies on io_ being declared before events_.
HostRFB::HostRFB(std::shared_ptr<ZanvoStreamIO> io, RFBServerInit serverInit, bool allowRemoteInput,
                 bool announceContinuousUpdates)
    : io_(std::move(io)),
      machine_(std::move(serverInit), allowRemoteInput, RFBHandshakeMode::standardRFB38),
      events_(io_->executor()),
      announceContinuousUpdates_(announceContinuousUpdates) {}

HostRFB::~HostRFB() { reader_.cancel(); }

// Runs as its own task for the life of the connection. It is static and takes a plain pointer,
// which is why the destructor cancels the task.
asio::awaitable<void> HostRFB::readLoop(HostRFB* self) {
  for (;;) {
    Bytes chunk;
    try {
      chunk = co_await self->io_->receiveChunk(1 << 20);
    } catch (...) {
      // A closed stream, a read error and a cancellation all end the loop quietly, without
      // touching self again; readerEnded() is how a test notices.
      co_return;
    }
    self->chunks_.push_back(chunk);
    RFBServerStep step = self->machine_.receive(chunk);
    if (!self->announceContinuousUpdates_) {
      // Drops only an outgoing message that consists of exactly the one byte 150; longer messages
      // containing that byte stay.
      std::erase(step.outgoing, Bytes{150});
    }
    // Replies go out before the events are queued, so once a test pops an event, the state
    // machine's answer to that chunk has already been handed to the stream.
    co_await self->io_->sendBatch(std::move(step.outgoing));
    for (auto& event : step.events) self->events_.push(std::move(event));
  }
}

// The version must be sent before the reader starts, as the viewer answers it. From then on the
// reader carries the handshake by itself.
asio::awaitable<void> HostRFB::start() {
  Bytes version = machine_.start();
  co_await io_->send(std::move(version));
  reader_ = Task::start(co_await asio::this_coro::executor, readLoop(this));
  // Events before the first update request are discarded, and that request is consumed too, so a
  // later nextRequest() returns the one after it.
  for (;;) {
    RFBServerEvent event = co_await nextEvent();
    if (event.is<RFBServerEvent::FramebufferUpdateRequested>()) co_return;
  }
}

asio::awaitable<RFBServerEvent> HostRFB::nextEvent(std::chrono::steady_clock::duration limit) {
  co_return co_await events_.pop(limit, "a viewer message");
}

// Skipped events are gone from the queue, so an input event that arrives before the request cannot
// be read afterwards. The limit restarts for each event, so the total wait can exceed it.
asio::awaitable<RFBServerEvent> HostRFB::nextRequest(std::chrono::steady_clock::duration limit) {
  for (;;) {
    RFBServerEvent event = co_await nextEvent(limit);
    if (event.is<RFBServerEvent::FramebufferUpdateRequested>() || event.is<RFBServerEvent::ContinuousUpdatesChanged>()) {
      co_return event;
    }
  }
}

// Encodes directly, without going through machine_, so the state machine does not learn of
// messages sent this way.
asio::awaitable<void> HostRFB::sendMessage(RFBServerMessage message) {
  Bytes encoded = RFBWireCodec::encode(message, RFBCutTextEncoding::utf8);
  co_await io_->send(std::move(encoded));
}

asio::awaitable<void> HostRFB::sendUpdate(std::vector<RFBEncodedRectangle> rectangles) {
  RFBServerMessage message{RFBServerMessage::FramebufferUpdate{std::move(rectangles)}};
  co_await sendMessage(std::move(message));
}

// The counterpart of nextRequest(): here update requests and continuous-updates changes are the
// ones thrown away, so a test that needs both kinds in order should use nextEvent().
asio::awaitable<RFBServerEvent> HostRFB::nextInput(std::chrono::steady_clock::duration limit) {
  for (;;) {
    RFBServerEvent event = co_await nextEvent(limit);
    if (!event.is<RFBServerEvent::FramebufferUpdateRequested>() &&
        !event.is<RFBServerEvent::ContinuousUpdatesChanged>()) {
      co_return event;
    }
  }
}

// A mismatch is recorded and the test goes on, whereas a timeout throws out of the wait.
asio::awaitable<void> HostRFB::expectRequest(RFBServerEvent expected, std::chrono::steady_clock::duration limit) {
  RFBServerEvent got = co_await nextRequest(limit);
  EXPECT_EQ(got, expected);
}

asio::awaitable<void> HostRFB::expectEvent(RFBServerEvent expected, std::chrono::steady_clock::duration limit) {
  RFBServerEvent got = co_await nextEvent(limit);
  EXPECT_EQ(got, expected);
}

asio::awaitable<void> HostRFB::sendRaw(Bytes bytes) { co_await io_->send(std::move(bytes)); }

// ZRLE compresses all rectangles of a connection as one continuous zlib stream, so pass the same
// encoder for each of them and send them in the order they were encoded.
RFBEncodedRectangle zrleRectangle(ZRLEEncoder& encoder, const FrameBuffer& frame, const FrameRect& rect) {
  return RFBEncodedRectangle{
      RFBRectangleHeader(uint16_t(rect.x), uint16_t(rect.y), uint16_t(rect.width), uint16_t(rect.height),
                         RFBEncoding::zrle),
      RFBRectanglePayload::ZRLE{encoder.encode(frame, rect, RFBPixelFormat::bgrx32LittleEndian)}};
}

// Raw pixels carry no state between rectangles, so no encoder is passed and the order of encoding
// does not matter.
RFBEncodedRectangle rawRectangle(const FrameBuffer& frame, const FrameRect& rect) {
  return RFBEncodedRectangle{
      RFBRectangleHeader(uint16_t(rect.x), uint16_t(rect.y), uint16_t(rect.width), uint16_t(rect.height),
                         RFBEncoding::raw),
      RFBRectanglePayload::Raw{RawCodec::encode(frame, rect, RFBPixelFormat::bgrx32LittleEndian)}};
}


}  // namespace zanvo::testing
