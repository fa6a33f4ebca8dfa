#pragma once

#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoCodec/ZRLEDecoder.hpp"
#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoRFB/RFBClientMessage.hpp"
#include "ZanvoRFB/RFBClientStateMachine.hpp"
#include "ZanvoRFB/RFBEncoding.hpp"
#include "ZanvoRFB/RFBServerMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoHello.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoTransport/TLSPeerVerifier.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include <boost/asio/thread_pool.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zanvo::testing {

/// One frame of the repository's corpus ("desktop", "typing-00", ...).
FrameBuffer corpusFrame(const std::string& stem);

/// PSNR in dB over blue, green and red.
double psnr(const FrameBuffer& a, const FrameBuffer& b);

/// The viewer's SetEncodings list, natively; `video` adds the native video
/// entries, `fence` the fence pseudo-encoding.
std::vector<RFBEncoding> viewerEncodings(bool video = true, bool fence = true);

/// A host: identity, trust store, a listener on port 0 of 127.0.0.1's
/// machine, its approval callback (records every challenge, answers
/// `approve`) and an event log.
class TestHost {
 public:
  explicit TestHost(IoContextMainActor& loop, ServerListenerTimings timings = {},
                    ClipboardPolicy clipboard = ClipboardPolicy::bidirectional);
  ~TestHost();

  /// Starts the listener; returns the bound port.
  /// `advertise`: announce the host over Bonjour as the application does.
  uint16_t start(bool advertise = false);
  void stop();
  /// Trusts `fingerprint` in the host's store (a paired viewer).
  void trust(const DeviceFingerprint& fingerprint, bool allowRemoteInput = true);

  std::vector<ZanvoServerEvent> events() const { return events_; }
  template <class T>
  std::vector<T> eventsOf() const {
    std::vector<T> out;
    for (const auto& e : events_)
      if (const T* v = e.template as<T>()) out.push_back(*v);
    return out;
  }
  /// Runs the loop until `condition` holds; false after `limit`.
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
  ZanvoServerListener::Counts counts();
  ServerCapabilities capabilitiesOfListener();
  /// Waits until no admission, session or session task is left.
  bool waitUntilNothingLeft();

  IoContextMainActor& loop;
  boost::asio::thread_pool encoders{2};
  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<TrustStore> trustStore;
  std::shared_ptr<ZanvoServerListener> listener;
  uint16_t port = 0;
  bool approve = true;
  std::vector<PairingChallenge> challenges;
  /// Runs inside the event callback when a viewer connects (before it returns).
  std::function<boost::asio::awaitable<void>(const ActiveClientInfo&)> onConnected;
  /// Runs inside the event callback for every event, once it is recorded.
  std::function<boost::asio::awaitable<void>(const ZanvoServerEvent&)> onEvent;

 private:
  std::vector<ZanvoServerEvent> events_;
};

/// A scripted viewer made of the real parts: its own identity, TLS with
/// pinning, the hello/acknowledgement envelope, the RFB client state machine,
/// and the ZRLE and video decoders painting into `screen`.
class TestViewer {
 public:
  TestViewer(IoContextMainActor& loop, std::string name = "Test Viewer");
  ~TestViewer();

  /// TLS up to ready; throws what the stream throws.
  boost::asio::awaitable<void> connect(uint16_t port);
  boost::asio::awaitable<ZanvoHello> receiveHello();
  boost::asio::awaitable<void> sendAck(ClipboardPolicy requested = ClipboardPolicy::bidirectional,
                                       std::optional<bool> remoteInputUpdates = true);
  /// RFB 3.8 until ServerInit; sends SetPixelFormat, SetEncodings and the
  /// first full request (the client machine's own output).
  boost::asio::awaitable<RFBServerInit> handshakeRFB(std::vector<RFBEncoding> encodings = viewerEncodings());
  /// connect + hello + ack + RFB.
  boost::asio::awaitable<RFBServerInit> join(uint16_t port, std::vector<RFBEncoding> encodings = viewerEncodings());

  /// The next server message (reading as needed); throws when the stream ends.
  boost::asio::awaitable<RFBServerMessage> next();
  /// Messages until a ServerFence; paints every update into `screen` and
  /// returns the rectangles of all updates (the fence is answered when
  /// `answerFence`). `fenceToken` is the fence's token.
  struct Update {
    std::vector<RFBEncodedRectangle> rectangles;
    std::optional<uint32_t> fenceToken;
    uint32_t fenceFlags = 0;
    std::vector<ZanvoControlServerMessage> control;
    std::vector<std::string> cutText;
  };
  boost::asio::awaitable<Update> nextFencedUpdate(bool answerFence = true);
  /// Messages until one that `wanted` accepts (updates are painted and, when
  /// asked, answered with a request on the way); returns it.
  boost::asio::awaitable<RFBServerMessage> nextWhere(std::function<bool(const RFBServerMessage&)> wanted);
  /// The next control message from the host.
  boost::asio::awaitable<ZanvoControlServerMessage> nextControl();
  boost::asio::awaitable<void> send(RFBClientMessage message);
  boost::asio::awaitable<void> sendControl(const ZanvoControlClientMessage& message);
  boost::asio::awaitable<void> requestUpdate(bool incremental = true);
  boost::asio::awaitable<void> answerFence(uint32_t token);
  /// Paints one rectangle into `screen`.
  void paint(const RFBEncodedRectangle& rectangle);
  boost::asio::awaitable<void> close();

  IoContextMainActor& loop;
  std::shared_ptr<const DeviceIdentity> identity;
  std::shared_ptr<TrustStore> trustStore;
  std::shared_ptr<TLSVerificationControl> control;
  std::shared_ptr<PeerCertificateCapture> capture;
  /// TLS after `connect`; a test may put another road's stream here (a
  /// relay stream after its identity proofs) and run the rest over it.
  std::shared_ptr<ZanvoStreamIO> stream;
  std::unique_ptr<RFBClientStateMachine> machine;
  std::deque<RFBServerMessage> pending;
  FrameBuffer screen;
  ZRLEDecoder zrle;
  VideoToolboxDecoder video;
  bool approve = true;
  std::vector<PairingChallenge> challenges;
  std::string name;
  /// Video rectangles painted so far.
  int videoRectangles = 0;
  /// Like common viewers, ask for the next update as soon as one arrives.
  bool requestAfterEachUpdate = true;
  /// Updates received so far.
  int updatesReceived = 0;
};

}  // namespace zanvo::testing
