/*
 * Supplies the host tests with pictures, a listening host and a scripted RFB client. Blocking
 * helpers drive the loop the test passes in until their coroutine ends; the others are coroutines
 * the test runs on it. A viewer connects over TLS, reads the hello, sends its ack and then does
 * the RFB handshake, all on one stream, so that order is fixed. Afterwards received chunks go
 * through the client state machine into a queue of messages, from which the readers paint the
 * local screen and answer fences.
 */
#include "HostTestSupport.hpp"

#include "FrameLoader.hpp"
#include "ZanvoCodec/RawCodec.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace zanvo::testing {

FrameBuffer corpusFrame(const std::string& stem) {
  auto loaded = tools::loadPNG(framesDir() / (stem + ".png"));
  // Throws with the name of the picture, so a missing file is not taken for an encoding fault.
  if (!loaded) throw std::runtime_error("missing corpus frame " + stem);
  return FrameBuffer(loaded->width, loaded->height, std::move(loaded->bgrx));
}

// Compares the three colour bytes and skips the fourth. The size is taken from the first frame, so
// the second must be at least as large. Equal frames give 99 instead of a division by zero; a
// difference of 1 in every colour byte gives a mean square of 1, about 48.1 dB.
double psnr(const FrameBuffer& a, const FrameBuffer& b) {
  double sum = 0;
  const int64_t n = a.width() * a.height();
  for (int64_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(a.data()[i * 4 + c]) - double(b.data()[i * 4 + c]);
      sum += d * d;
    }
  }
  const double mse = sum / double(n * 3);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// RFB clients list encodings in order of preference, so HEVC stands before H.264. A list without
// fences does not suit nextFencedUpdate, which returns only when a fence arrives.
std::vector<RFBEncoding> viewerEncodings(bool video, bool fence) {
  std::vector<RFBEncoding> list{RFBEncoding::zrle, RFBEncoding::copyRect, RFBEncoding::raw};
  if (video) {
    list.push_back(RFBEncoding::zanvoHEVC);
    list.push_back(RFBEncoding::zanvoH264);
  }
  list.push_back(RFBEncoding::zanvoControl);
  list.push_back(RFBEncoding::extendedDesktopSize);
  list.push_back(RFBEncoding::desktopSize);
  list.push_back(RFBEncoding::lastRect);
  list.push_back(RFBEncoding::continuousUpdates);
  if (fence) list.push_back(RFBEncoding::fence);
  return list;
}

// ---------------------------------------------------------------------------

TestHost::TestHost(IoContextMainActor& loop, ServerListenerTimings timings, ClipboardPolicy clipboard)
    : loop(loop),
      identity(DeviceIdentityStore::createEphemeral("Test Host")),
      trustStore(std::make_shared<TrustStore>(loop.executor(), std::nullopt)) {
  auto capabilities =
      ServerCapabilities::currentHost(clipboard != ClipboardPolicy::off, clipboard, false,
                                      FileTransferPolicy::disabled, {}, std::nullopt);
  // The listener gets two executors: the test's loop and a separate pool for the encoders, which
  // the destructor joins.
  listener = ZanvoServerListener::create(loop.executor(), encoders.get_executor(), identity, trustStore, "Test Host",
                                         capabilities, clipboard, std::move(timings));
}

// Stops the listener, waits for its sessions to end and only then joins the encoder pool.
// Exceptions are swallowed because one leaving a destructor would end the test program; the join
// stands outside the try block so that it runs even when stopping failed.
TestHost::~TestHost() {
  try {
    stop();
    // Let the sessions' last steps run while the encoders' strands still
    // exist: work still queued on the loop may hold them.
    waitUntilNothingLeft();
    loop.run(sleepFor(50ms));
  } catch (...) {
  }
  encoders.join();
}

// Both handlers hold a pointer to this host, so it must stay alive while the listener can call
// them.
uint16_t TestHost::start(bool advertise) {
  ApprovalHandler approval = [this](PairingChallenge challenge) -> asio::awaitable<bool> {
    // The answer is read when the challenge arrives, so a test can change it between two viewers.
    challenges.push_back(challenge);
    co_return approve;
  };
  ServerEventHandler onEvent = [this](ZanvoServerEvent event) -> asio::awaitable<void> {
    // Recorded before the callbacks run, so a callback that looks at the list finds its own event
    // there.
    events_.push_back(event);
    if (const auto* connected = event.as<ZanvoServerEvent::ClientConnected>(); connected && onConnected) {
      co_await onConnected(connected->info);
    }
    // The plain name would mean the local handler being defined here, not the member the test
    // sets.
    if (this->onEvent) co_await this->onEvent(event);
  };
  // Port 0 lets the system choose a free port; the returned number is the one viewers must use.
  port = loop.run(listener->start(0, advertise, "_pellimor._tcp", std::string(ZanvoTLSParameters::defaultALPN),
                                  approval, onEvent));
  return port;
}

void TestHost::stop() { loop.run(listener->stop()); }

void TestHost::trust(const DeviceFingerprint& fingerprint, bool allowRemoteInput) {
  const auto now = TrustedPeer::now();
  loop.run(trustStore->trust(TrustedPeer{fingerprint, "Paired Viewer", now, now, allowRemoteInput}));
}

// The condition is looked at before the deadline, so one that already holds succeeds even with a
// limit of zero. The lambda captures nothing and takes parameters, which are copied into the
// coroutine; captures would die with the temporary lambda. The outer limit is 5 s longer so that
// the coroutine can return false before the loop's own limit ends the wait.
bool TestHost::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return loop.run(
      [](std::function<bool()> condition, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
          if (std::chrono::steady_clock::now() > deadline) co_return false;
          co_await sleepFor(5ms);
        }
        co_return true;
      }(condition, limit),
      limit + 5s);
}

ZanvoServerListener::Counts TestHost::counts() { return loop.run(listener->counts()); }

ServerCapabilities TestHost::capabilitiesOfListener() { return loop.run(listener->capabilities()); }

// The condition runs inside a loop run and calls counts(), which starts another, so this relies on
// runs being nestable. All four numbers come from one reading, so work passing from one stage to
// the next is not missed between separate readings.
bool TestHost::waitUntilNothingLeft() {
  return waitUntil([&] {
    const auto c = counts();
    return c.pendingHandshakes == 0 && c.sessions == 0 && c.sessionTasks == 0 && c.runningAdmissions == 0;
  });
}

// ---------------------------------------------------------------------------

TestViewer::TestViewer(IoContextMainActor& loop, std::string name)
    : loop(loop),
      identity(DeviceIdentityStore::createEphemeral(name)),
      trustStore(std::make_shared<TrustStore>(loop.executor(), std::nullopt)),
      control(std::make_shared<TLSVerificationControl>()),
      capture(std::make_shared<PeerCertificateCapture>()),
      name(std::move(name)) {}

TestViewer::~TestViewer() {
  // There is no stream when the test never connected this viewer.
  if (stream) {
    try {
      loop.run(stream->close());
    } catch (...) {
    }
  }
}

asio::awaitable<void> TestViewer::connect(uint16_t port) {
  ApprovalHandler approval = [this](PairingChallenge challenge) -> asio::awaitable<bool> {
    challenges.push_back(challenge);
    co_return approve;
  };
  auto parameters =
      ZanvoTLSParameters::makeParameters(identity, trustStore, false, capture, approval,
                                         std::string(ZanvoTLSParameters::defaultALPN), control);
  auto executor = co_await asio::this_coro::executor;
  auto connection = ZanvoConnectionIO::create(SocketConnection::makeClient(executor, "127.0.0.1", port, parameters),
                                              "test.viewer");
  // Stored before the wait, so that close() and the destructor can still reach the connection if
  // the TLS handshake throws.
  stream = connection;
  co_await connection->startAndWaitReady(10, control, true);
}

// Reads the four length bytes and then exactly the body. Whatever follows stays in the stream for
// the RFB state machine, which would misread these bytes if the hello were left there.
asio::awaitable<ZanvoHello> TestViewer::receiveHello() {
  Bytes header = co_await stream->receiveExact(4);
  Bytes body = co_await stream->receiveExact(ControlEnvelopeCodec::decodeLength(header));
  co_return ControlEnvelopeCodec::decode<ZanvoHello>(body);
}

asio::awaitable<void> TestViewer::sendAck(ClipboardPolicy requested, std::optional<bool> remoteInputUpdates) {
  ZanvoClientAck ack{zanvoProtocolVersion, name, identity->fingerprint(), requested, remoteInputUpdates};
  Bytes envelope = ControlEnvelopeCodec::encode(ack);
  co_await stream->send(std::move(envelope));
}

// Starts a new state machine and feeds it chunks until the server's init message arrives. A chunk
// may hold part of a message or several, so a round can pass without any event.
asio::awaitable<RFBServerInit> TestViewer::handshakeRFB(std::vector<RFBEncoding> encodings) {
  machine = std::make_unique<RFBClientStateMachine>(RFBPixelFormat::bgrx32LittleEndian, encodings, true,
                                                    RFBHandshakeMode::standardRFB38);
  for (;;) {
    Bytes chunk = co_await stream->receiveChunk(65536);
    RFBClientStep step = machine->receive(chunk);
    // Replies go out before the next read, since the server waits for them before it continues.
    if (!step.outgoing.empty()) co_await stream->sendBatch(std::move(step.outgoing));
    std::optional<RFBServerInit> init;
    for (auto& event : step.events) {
      if (const auto* i = std::get_if<RFBClientEvent::Initialized>(&event.value)) init = i->serverInit;
      // Server messages that share a chunk with the init message are queued for next(); the return
      // comes only after every event of the chunk has been handled.
      if (auto* m = std::get_if<RFBClientEvent::ServerMessage>(&event.value)) pending.push_back(std::move(m->message));
    }
    if (init) {
      // The screen starts black at the server's size, which requestUpdate then uses as its region.
      screen = FrameBuffer(init->width, init->height, 0, 0, 0);
      co_return *init;
    }
  }
}

asio::awaitable<RFBServerInit> TestViewer::join(uint16_t port, std::vector<RFBEncoding> encodings) {
  co_await connect(port);
  co_await receiveHello();
  co_await sendAck();
  co_return co_await handshakeRFB(std::move(encodings));
}

// Reads from the stream only when the queue is empty, so messages left over from an earlier chunk
// come first and in order.
asio::awaitable<RFBServerMessage> TestViewer::next() {
  while (pending.empty()) {
    Bytes chunk = co_await stream->receiveChunk(1 << 20);
    RFBClientStep step = machine->receive(chunk);
    if (!step.outgoing.empty()) co_await stream->sendBatch(std::move(step.outgoing));
    for (auto& event : step.events) {
      if (auto* m = std::get_if<RFBClientEvent::ServerMessage>(&event.value)) pending.push_back(std::move(m->message));
    }
  }
  RFBServerMessage message = std::move(pending.front());
  pending.pop_front();
  co_return message;
}

// The ZRLE decoder is a member because its zlib stream runs on from one rectangle to the next:
// each ZRLE rectangle must be painted once and in order, or later ones cannot be decoded.
void TestViewer::paint(const RFBEncodedRectangle& rectangle) {
  const auto& h = rectangle.header;
  const FrameRect rect{h.x, h.y, h.width, h.height};
  using P = RFBRectanglePayload;
  if (const auto* z = rectangle.payload.as<P::ZRLE>()) {
    zrle.decode(z->data, screen, rect, RFBPixelFormat::bgrx32LittleEndian);
  } else if (const auto* r = rectangle.payload.as<P::Raw>()) {
    RawCodec::decode(r->data, screen, rect, RFBPixelFormat::bgrx32LittleEndian);
  } else if (const auto* v = rectangle.payload.as<P::VideoFrame>()) {
    auto packet = VideoPacketWireCodec::decode(v->data, v->codec, RFBLimits{});
    // The decoded picture replaces the whole screen, so a video rectangle has to cover the full
    // frame.
    screen = video.decode(packet, h.width, h.height, RFBLimits{});
    ++videoRectangles;
  } else if (rectangle.payload.is<P::ExtendedDesktopSize>() || rectangle.payload.is<P::DesktopSize>()) {
    // For a size change the header's width and height are the new screen size; pixels inside both
    // sizes are kept.
    screen = screen.resizedPreservingOverlap(h.width, h.height);
  }
}

// Gathers everything up to the next fence, so rectangles of several updates sent before it end up
// in one result. With answer false the fence stays unanswered, and the test can reply later
// through answerFence with the returned token.
asio::awaitable<TestViewer::Update> TestViewer::nextFencedUpdate(bool answer) {
  Update update;
  for (;;) {
    RFBServerMessage message = co_await next();
    if (const auto* fb = message.as<RFBServerMessage::FramebufferUpdate>()) {
      for (const auto& r : fb->rectangles) {
        paint(r);
        update.rectangles.push_back(r);
      }
      ++updatesReceived;
      if (requestAfterEachUpdate) co_await requestUpdate(true);
    } else if (const auto* fence = message.as<RFBServerMessage::ServerFence>()) {
      update.fenceFlags = fence->flags;
      // Only a four-byte payload is read as a token, highest byte first: 0, 0, 1, 2 gives 258.
      // With other lengths the token stays empty.
      if (fence->payload.size() == 4) {
        update.fenceToken = uint32_t(fence->payload[0]) << 24 | uint32_t(fence->payload[1]) << 16 |
                            uint32_t(fence->payload[2]) << 8 | uint32_t(fence->payload[3]);
      }
      if (answer) {
        if (auto reply = RFBClientStateMachine::makeFenceReply(fence->flags, fence->payload)) {
          co_await stream->send(std::move(*reply));
        }
      }
      co_return update;
    } else if (const auto* control = message.as<RFBServerMessage::ZanvoControl>()) {
      update.control.push_back(ZanvoControlCodec::decode<ZanvoControlServerMessage>(control->payload));
    } else if (const auto* text = message.as<RFBServerMessage::ServerCutText>()) {
      update.cutText.push_back(text->text);
    }
  }
}

// The wanted message is returned as it came: an update is not painted and a fence not answered,
// which is left to the caller. Those passed over are painted, requested again and answered as
// usual, so the host is not held up while the test waits.
asio::awaitable<RFBServerMessage> TestViewer::nextWhere(std::function<bool(const RFBServerMessage&)> wanted) {
  for (;;) {
    RFBServerMessage message = co_await next();
    if (wanted(message)) co_return message;
    if (const auto* fb = message.as<RFBServerMessage::FramebufferUpdate>()) {
      for (const auto& r : fb->rectangles) paint(r);
      ++updatesReceived;
      if (requestAfterEachUpdate) co_await requestUpdate(true);
    } else if (const auto* fence = message.as<RFBServerMessage::ServerFence>()) {
      if (auto reply = RFBClientStateMachine::makeFenceReply(fence->flags, fence->payload)) {
        co_await stream->send(std::move(*reply));
      }
    }
  }
}

asio::awaitable<ZanvoControlServerMessage> TestViewer::nextControl() {
  RFBServerMessage message =
      co_await nextWhere([](const RFBServerMessage& m) { return m.is<RFBServerMessage::ZanvoControl>(); });
  // The predicate above lets only control messages through, so the pointer cannot be null here.
  co_return ZanvoControlCodec::decode<ZanvoControlServerMessage>(message.as<RFBServerMessage::ZanvoControl>()->payload);
}

asio::awaitable<void> TestViewer::send(RFBClientMessage message) {
  Bytes bytes = RFBWireCodec::encode(message, RFBCutTextEncoding::utf8);
  co_await stream->send(std::move(bytes));
}

// The message is taken by reference and encoded when the coroutine first runs, so it must live
// until then.
asio::awaitable<void> TestViewer::sendControl(const ZanvoControlClientMessage& message) {
  RFBClientMessage wrapped = RFBClientMessage::ZanvoControl{ZanvoControlCodec::encode(message)};
  co_await send(std::move(wrapped));
}

// Asks for the whole screen at its present size, so the region follows a resize once that
// rectangle has been painted.
asio::awaitable<void> TestViewer::requestUpdate(bool incremental) {
  RFBClientMessage request = RFBClientMessage::FramebufferUpdateRequest{incremental, 0, 0, uint16_t(screen.width()),
                                                                         uint16_t(screen.height())};
  co_await send(std::move(request));
}

// Writes the token highest byte first, the reverse of how nextFencedUpdate reads it: 258 becomes
// 0, 0, 1, 2. The flags are always 1 here, whatever flags the host's fence carried.
asio::awaitable<void> TestViewer::answerFence(uint32_t token) {
  const Bytes payload{uint8_t(token >> 24), uint8_t(token >> 16), uint8_t(token >> 8), uint8_t(token)};
  RFBClientMessage fence = RFBClientMessage::ClientFence{1, payload};
  co_await send(std::move(fence));
}

asio::awaitable<void> TestViewer::close() {
  if (stream) co_await stream->close();
}

}  // namespace zanvo::testing
