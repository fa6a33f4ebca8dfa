#pragma once

#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/FrameRect.hpp"
#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"
#include "ZanvoRelayProtocol/ServerCapabilities.hpp"
#include "ZanvoRelayProtocol/ZanvoHello.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/ConnectionParameters.hpp"
#include "ZanvoTransport/TLSPeerVerifier.hpp"
#include "ZanvoTransport/TLSVerificationControl.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/ZanvoStreamIO.hpp"
#include "ZanvoTransport/ClipboardSendResult.hpp"
#include "ZanvoTransport/host/ConnectionRateLimit.hpp"
#include "ZanvoTransport/host/PendingAdmissionLimit.hpp"
#include "ZanvoTransport/host/ZanvoServerEvent.hpp"
#include "ZanvoTransport/host/ZanvoServerSession.hpp"
#include "ZanvoTransport/host/RelayInvitationKey.hpp"
#include "ZanvoTransport/host/VeNCryptApprovalRequest.hpp"
#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoTransport/RendezvousRecords.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <boost/uuid/uuid.hpp>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zanvo {

class BonjourAdvertiser;
class SocketConnection;
class VeNCryptApprovalVerifier;
class VeNCryptStartTLSNegotiator;

/// The waits of admission and of every session; tests shorten them.
struct ServerListenerTimings {
  /// TCP and TLS must be ready within this (time spent on a person's
  /// approval not counted).
  double tlsReadySeconds = 10;
  /// The hello and the viewer's acknowledgement must be through within this.
  double acknowledgementSeconds = 15;
  /// How long the approval callback may take.
  std::chrono::steady_clock::duration approvalTimeout = ZanvoTLSParameters::pairingApprovalTimeout;
  ServerSessionTimings session;
  /// TCP, the VeNCrypt negotiation and TLS of an interop viewer.
  double vencryptReadySeconds = 10;
  /// How long the host's person may take to let an interop viewer in.
  std::chrono::steady_clock::duration vencryptApprovalTimeout = std::chrono::seconds(60);
  /// The pause between polls of a waiting invitation, and the unit of the
  /// back-off after failed polls.
  std::chrono::steady_clock::duration relayPollInterval = std::chrono::milliseconds(350);
  /// The identity-proof exchange of a relay viewer.
  double relayIdentityProofSeconds = 15;
  /// The wall clock of the rate limit.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

/// The host's whole transport: the native TLS listener and its Bonjour
/// advertisement, every connection still being admitted, one session per
/// admitted viewer, and the latest published frame. An actor on a strand of
/// the I/O context; every frame encoding worker it creates runs on
/// `encodeExecutor` (a CPU pool), one strand each. The pool must outlive the
/// I/O context's queued work: stop the listener and let the context drain
/// before the pool goes.
class ZanvoServerListener final : public StrandActor, public std::enable_shared_from_this<ZanvoServerListener> {
 public:
  /// The framebuffer size announced before the first frame.
  static constexpr int64_t defaultWidth = 1280;
  static constexpr int64_t defaultHeight = 720;

  static std::shared_ptr<ZanvoServerListener> create(boost::asio::any_io_executor ioExecutor,
                                                     boost::asio::any_io_executor encodeExecutor,
                                                     std::shared_ptr<const DeviceIdentity> identity,
                                                     std::shared_ptr<TrustStore> trustStore, std::string deviceName,
                                                     ServerCapabilities capabilities,
                                                     ClipboardPolicy serverClipboardPolicy,
                                                     ServerListenerTimings timings = {});
  ~ZanvoServerListener();

  boost::asio::awaitable<std::vector<ActiveClientInfo>> activeClients();

  /// Listens on `port` (0: any free port) on every interface and returns the
  /// bound port, after `listening(port:)` went to `eventHandler`. Throws the
  /// identity's error when it cannot serve TLS, `TransportError::listenerFailed`
  /// when the port cannot be bound (in use), and
  /// `TransportError::connectionClosed` when a stop overtook the start. The
  /// caller stops the listener after a failed start.
  boost::asio::awaitable<uint16_t> start(uint16_t port, bool advertise, std::string bonjourServiceType,
                                         std::string applicationProtocol, ApprovalHandler approvalHandler,
                                         ServerEventHandler eventHandler);

  /// Hands a frame to every viewer (by reference: it is converted once) and
  /// keeps it for viewers that come later. An empty list means unknown
  /// damage.
  boost::asio::awaitable<void> publishFrame(FrameBuffer frame, std::vector<FrameRect> dirtyRects);
  boost::asio::awaitable<void> publishFrame(std::shared_ptr<const CapturedFrame> frame,
                                            std::vector<FrameRect> dirtyRects);
  /// No hints: unknown damage; a list without area: unchanged.
  boost::asio::awaitable<void> publishFrame(std::shared_ptr<const CapturedFrame> frame,
                                            std::optional<std::vector<FrameRect>> damageHints);

  /// One result per viewer; each session decides whether its viewer may get it.
  boost::asio::awaitable<std::vector<ClipboardSendResult>> sendClipboard(std::string text);
  boost::asio::awaitable<void> setRemoteInputEnabled(bool enabled);
  boost::asio::awaitable<void> broadcastDisplays(std::vector<DisplayDescriptor> displays,
                                                 std::optional<uint32_t> activeDisplayID);
  boost::asio::awaitable<void> sendControlError(boost::uuids::uuid clientID, std::string code, std::string message);
  /// The viewer's session ends with "Disconnected by host".
  boost::asio::awaitable<void> disconnectClient(boost::uuids::uuid clientID);
  /// Serves standard VNC viewers on `port` (0: any free port) through
  /// VeNCrypt X509None and returns the bound port, after
  /// `vencryptListening(port:)` went to the event handler (`eventHandler`,
  /// when given, replaces the stored one). Every viewer that passes the rate
  /// and admission limits and completes TLS is put to `approvalHandler`,
  /// one per source and four in all at once (a count apart from the native
  /// road's); a further one is refused unasked. A viewer that leaves
  /// withdraws its request: the handler is cancelled. Throws the
  /// identity's error, `TransportError::listenerFailed` when the port cannot
  /// be bound, and `TransportError::connectionClosed` when a stop overtook
  /// the start.
  boost::asio::awaitable<uint16_t> startVeNCryptListener(uint16_t port, VeNCryptApprovalHandler approvalHandler,
                                                         ServerEventHandler eventHandler = {});

  /// Registers a one-time code with the rendezvous service at
  /// `relayBaseURL` and polls it until a viewer joins, then attaches that
  /// viewer over the relay. `expectedViewerFingerprint` binds the code to one
  /// device; non-empty handlers replace the stored ones. Reports every state
  /// of the invitation as `relayInvitationUpdated`. Throws
  /// `TransportError::connectionFailed` with "A connection is already being
  /// prepared. Try again in a moment." or "Another viewer is connecting. Try
  /// again in a moment.", the rendezvous client's errors, and
  /// `TransportError::connectionClosed` when a stop overtook it.
  boost::asio::awaitable<RelayRegisteredSession> registerRelayInvitation(
      boost::urls::url relayBaseURL, std::optional<DeviceFingerprint> expectedViewerFingerprint,
      ApprovalHandler approvalHandler = {}, ServerEventHandler eventHandler = {});
  /// Withdraws the active invitation when it has `id` and is still waiting.
  boost::asio::awaitable<void> cancelRelayInvitation(std::string id);
  /// The active (or last finished) invitation.
  boost::asio::awaitable<std::optional<RelayInvitation>> activeRelayInvitation();

  /// What an interop viewer that is not let in receives: a failed
  /// SecurityResult, with the reason text for RFB 3.8 and later and without
  /// it for 3.7, which has none.
  static Bytes makeVeNCryptRefusal(RFBVersion clientVersion);
  static constexpr std::string_view vencryptRefusalReason = "Host approval was denied or expired.";
  /// Races `handler` against `timeout`: true only when it answers yes in
  /// time; the loser is cancelled. A handler that throws counts as no.
  static boost::asio::awaitable<bool> awaitVeNCryptApproval(VeNCryptApprovalRequest request,
                                                            VeNCryptApprovalHandler handler,
                                                            std::chrono::steady_clock::duration timeout);

  /// Stops listening, ends every admission and every session (one
  /// `clientDisconnected` each). Never fails; may be called at any time.
  boost::asio::awaitable<void> stop();

  /// What is left inside the listener, for tests.
  struct Counts {
    bool isAccepting = false;
    std::size_t pendingHandshakes = 0;
    std::size_t sessions = 0;
    std::size_t sessionTasks = 0;
    /// Admission coroutines still unwinding (after a stop they end on their own).
    std::size_t runningAdmissions = 0;
    std::size_t rateLimitKeys = 0;
    /// Connections in admission that hold a place on each port.
    std::size_t nativeAdmissionPlaces = 0;
    std::size_t vencryptAdmissionPlaces = 0;
    /// Interop viewers whose approval is on screen.
    int vencryptApprovals = 0;
    bool relayPolling = false;
    bool vencryptListening = false;
  };
  boost::asio::awaitable<Counts> counts();
  boost::asio::awaitable<std::shared_ptr<ZanvoServerSession>> sessionForTesting(boost::uuids::uuid clientID);

  /// The shared folder every native session serves (none: file transfer is
  /// off); set before `start`. Its transfers are cancelled when the listener
  /// stops.
  void setFileTransferService(std::shared_ptr<FileTransferService> service) {
    fileTransferService_ = std::move(service);
  }

  /// Listens on this address only (both listeners) instead of every
  /// interface; set before `start`. A host that lets everyone in keeps
  /// itself to the loopback address with it.
  void setBindAddress(std::optional<boost::asio::ip::address> address) { bindAddress_ = std::move(address); }

  const std::shared_ptr<GenerationBox>& generationBox() const { return generationBox_; }
  /// The capabilities every new viewer's hello starts from.
  boost::asio::awaitable<ServerCapabilities> capabilities();

 private:
  struct PendingHandshake {
    Task task;
    std::shared_ptr<ZanvoStreamIO> io;
    std::shared_ptr<SocketConnection> rawConnection;
    /// TLS is up: the connection is past the stage a flood stalls in and
    /// never gives way to a newcomer.
    bool secured = false;
  };

  ZanvoServerListener(boost::asio::any_io_executor ioExecutor, boost::asio::any_io_executor encodeExecutor,
                      std::shared_ptr<const DeviceIdentity> identity, std::shared_ptr<TrustStore> trustStore,
                      std::string deviceName, ServerCapabilities capabilities, ClipboardPolicy serverClipboardPolicy,
                      ServerListenerTimings timings);

  boost::asio::awaitable<std::vector<ActiveClientInfo>> activeClientsBody();
  boost::asio::awaitable<uint16_t> startBody(uint16_t port, bool advertise, std::string serviceType,
                                             std::string applicationProtocol, ApprovalHandler approvalHandler,
                                             ServerEventHandler eventHandler);
  boost::asio::awaitable<void> publishFrameBody(std::shared_ptr<const CapturedFrame> frame, FrameDamageHints hints);
  static boost::asio::awaitable<void> prepareVideoPicture(std::shared_ptr<const CapturedFrame> frame);
  boost::asio::awaitable<std::vector<ClipboardSendResult>> sendClipboardBody(std::string text);
  boost::asio::awaitable<void> setRemoteInputEnabledBody(bool enabled);
  boost::asio::awaitable<void> broadcastDisplaysBody(std::vector<DisplayDescriptor> displays,
                                                     std::optional<uint32_t> activeDisplayID);
  boost::asio::awaitable<void> sendControlErrorBody(boost::uuids::uuid clientID, std::string code,
                                                    std::string message);
  boost::asio::awaitable<void> disconnectClientBody(boost::uuids::uuid clientID);
  boost::asio::awaitable<void> stopBody();
  boost::asio::awaitable<Counts> countsBody();
  boost::asio::awaitable<std::shared_ptr<ZanvoServerSession>> sessionForTestingBody(boost::uuids::uuid clientID);

  void advertiseBonjourService(uint16_t port, const std::string& serviceType);
  /// Hands every accepted socket to `onConnection` on the strand until the
  /// acceptor closes or the listener goes.
  using AcceptedSocketHandler = std::function<void(ZanvoServerListener&, boost::asio::ip::tcp::socket)>;
  static boost::asio::awaitable<void> acceptLoop(std::weak_ptr<ZanvoServerListener> weak,
                                                 std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                                 AcceptedSocketHandler onConnection);
  /// The text of a failure for logs and reasons.
  static std::string describeFailure(const std::exception_ptr& failure);
  bool isCurrent(uint64_t generation) const { return isAccepting_ && generation == generation_; }
  std::vector<std::shared_ptr<ZanvoServerSession>> sessionSnapshot() const;
  boost::asio::awaitable<void> removeSession(boost::uuids::uuid id, std::shared_ptr<ZanvoServerSession> session);
  static boost::asio::awaitable<void> runSession(std::weak_ptr<ZanvoServerListener> weak,
                                                 std::shared_ptr<ZanvoServerSession> session,
                                                 ServerEventHandler handler, boost::uuids::uuid id);

  // Admission (ZanvoServerListenerAdmission.cpp). The relay and VeNCrypt
  // roads join the native one at `admitAuthenticatedClient` and
  // `startSession`; both run on the strand and leave closing the stream to
  // their caller when they return false or throw.
  void acceptConnection(boost::asio::ip::tcp::socket socket, uint64_t generation);
  static boost::asio::awaitable<void> admitConnection(std::shared_ptr<ZanvoServerListener> self,
                                                      boost::uuids::uuid admissionID, uint64_t generation);
  /// Strand only: true admits and records the attempt.
  bool allowConnectionAttempt(const std::string& key);
  /// Strand only, for a connection just accepted on the native or the
  /// interop port: the rate limit, then that port's `PendingAdmissionLimit`.
  /// True when `id` may go on (its place is taken; a connection it displaces
  /// is ended); false when the connection is to be closed, which is logged.
  bool takeAdmissionPlace(const boost::uuids::uuid& id, const std::optional<boost::asio::ip::address>& address,
                          bool interop);
  /// Ends an admission that gave way to a newcomer, as a stop would.
  void endPendingHandshake(const boost::uuids::uuid& id);
  void markSecured(const boost::uuids::uuid& id);
  /// Logs refused connections at most once a second, with how many there were.
  void noteRefusedConnection(bool interop, std::string_view reason);
  static std::optional<DeviceFingerprint> peerFingerprint(const SocketConnection& connection);
  boost::asio::awaitable<bool> admitAuthenticatedClient(std::shared_ptr<ZanvoStreamIO> io,
                                                        DeviceFingerprint peerFingerprint,
                                                        std::string transportLabel, uint64_t generation);
  static boost::asio::awaitable<ZanvoClientAck> exchangeHello(ZanvoHello hello, std::shared_ptr<ZanvoStreamIO> io);
  boost::asio::awaitable<bool> startSession(ActiveClientInfo info, std::shared_ptr<ZanvoStreamIO> io,
                                            ServerCapabilities capabilities, bool vencryptInterop,
                                            uint64_t generation);
  void dropPendingHandshake(const boost::uuids::uuid& admissionID);
  /// Wraps an admission's connection in its stream and records the stream
  /// in the admission's entry (when it is still there), so a stop closes it.
  std::shared_ptr<ZanvoStreamIO> makePendingStream(const boost::uuids::uuid& admissionID,
                                                   std::shared_ptr<SocketConnection> raw, const std::string& label);

  // VeNCrypt interop (ZanvoServerListenerVeNCrypt.cpp).
  boost::asio::awaitable<uint16_t> startVeNCryptListenerBody(uint16_t port, VeNCryptApprovalHandler approvalHandler,
                                                             ServerEventHandler eventHandler);
  void acceptVeNCryptConnection(boost::asio::ip::tcp::socket socket, uint64_t generation,
                                VeNCryptApprovalHandler approvalHandler);
  struct VeNCryptPeer {
    /// As shown to the host's person: address and port.
    std::string endpoint;
    /// Empty when the peer was already gone.
    std::optional<boost::asio::ip::address> address;
    /// This connection's own, so that the client's RFB version can be read.
    std::shared_ptr<VeNCryptStartTLSNegotiator> negotiator;
    /// The person's answer, asked for inside the connection's verification.
    std::shared_ptr<VeNCryptApprovalVerifier> approval;
  };
  static boost::asio::awaitable<void> admitVeNCryptConnection(std::shared_ptr<ZanvoServerListener> self,
                                                              boost::uuids::uuid id, uint64_t generation,
                                                              VeNCryptPeer peer);
  /// An acceptor on `port` of every interface (IPv6 and IPv4 where both can
  /// be had). Throws `TransportError::listenerFailed`.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> openAcceptor(uint16_t port);
  void stopVeNCryptListener();

  // Relay invitations and attach (ZanvoServerListenerRelay.cpp).
  struct RelayViewerAttachment {
    boost::urls::url relayBaseURL;
    RelayRegisteredSession registered;
    std::shared_ptr<RelayInvitationKey> serverEphemeralKey;
    DeviceFingerprint viewerFingerprint;
    Bytes viewerEphemeralPub;
    uint64_t expectedGeneration = 0;
  };
  boost::asio::awaitable<RelayRegisteredSession> registerRelayInvitationBody(
      boost::urls::url relayBaseURL, std::optional<DeviceFingerprint> expectedViewerFingerprint,
      ApprovalHandler approvalHandler, ServerEventHandler eventHandler);
  boost::asio::awaitable<void> cancelRelayInvitationBody(std::string id);
  boost::asio::awaitable<void> retireActiveRelayInvitation();
  static boost::asio::awaitable<void> pollRelayInvitation(std::weak_ptr<ZanvoServerListener> weak,
                                                          boost::urls::url baseURL, RelayRegisteredSession registered,
                                                          RelayInvitation invitation,
                                                          std::shared_ptr<RelayInvitationKey> serverKey,
                                                          uint64_t generation);
  boost::asio::awaitable<void> pollRelayInvitationLoop(boost::urls::url baseURL, RelayRegisteredSession registered,
                                                       RelayInvitation invitation,
                                                       std::shared_ptr<RelayInvitationKey> serverKey,
                                                       uint64_t generation);
  boost::asio::awaitable<void> finishRelayInvitation(RelayInvitation& invitation, RelayInvitationState state);
  boost::asio::awaitable<void> publishRelayInvitation(const RelayInvitation& invitation);
  void clearRelayPollTask(const std::string& id);
  boost::asio::awaitable<void> attachRelayViewer(RelayViewerAttachment attachment);
  void deleteRelaySessionInBackground(boost::urls::url baseURL, std::string sessionId);
  /// The listener's stop: the poll ends, a waiting invitation is withdrawn.
  boost::asio::awaitable<void> stopRelayInvitations();

  boost::asio::any_io_executor ioExecutor_;
  boost::asio::any_io_executor encodeExecutor_;
  uint64_t remoteInputUpdateVersion_ = 0;
  Logger logger_;
  std::shared_ptr<const DeviceIdentity> identity_;
  std::shared_ptr<TrustStore> trustStore_;
  std::string deviceName_;
  ServerCapabilities capabilities_;
  ClipboardPolicy serverClipboardPolicy_;
  ServerListenerTimings timings_;
  std::shared_ptr<FileTransferService> fileTransferService_;
  std::optional<boost::asio::ip::address> bindAddress_;
  uint64_t generation_ = 0;
  std::shared_ptr<GenerationBox> generationBox_;
  bool isAccepting_ = false;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener_;
  Task acceptTask_;
  std::optional<uint16_t> boundPort_;
  std::optional<std::string> bonjourServiceType_;
  std::unique_ptr<BonjourAdvertiser> advertiser_;
  std::shared_ptr<TLSVerificationControl> verificationControl_;
  /// New first-contact prompts over time, one budget per road, kept across
  /// restarts of the listener.
  std::shared_ptr<FirstContactBudget> nativeFirstContacts_ = std::make_shared<FirstContactBudget>();
  std::shared_ptr<FirstContactBudget> relayFirstContacts_ = std::make_shared<FirstContactBudget>();
  ConnectionParameters connectionParameters_;
  std::map<boost::uuids::uuid, PendingHandshake> pendingHandshakes_;
  std::map<boost::uuids::uuid, std::shared_ptr<ZanvoServerSession>> sessions_;
  std::map<boost::uuids::uuid, Task> sessionTasks_;
  std::shared_ptr<const CapturedFrame> latestFrame_;
  /// The video picture of the latest frame, made on the CPU pool while the
  /// viewers' encoders are still busy with the frame before.
  Task videoPicturePrefetch_;
  ConnectionRateLimit recentAttempts_;
  PendingAdmissionLimit nativeAdmissions_;
  PendingAdmissionLimit vencryptAdmissions_;
  std::mt19937_64 admissionRandom_{std::random_device{}()};
  struct RefusalLog {
    std::size_t unreported = 0;
    std::chrono::steady_clock::time_point lastLine{};
  };
  RefusalLog refusalLog_;
  ApprovalHandler approvalHandler_;
  ServerEventHandler eventHandler_;
  std::size_t runningAdmissions_ = 0;

  std::shared_ptr<boost::asio::ip::tcp::acceptor> vencryptListener_;
  Task vencryptAcceptTask_;
  ConnectionParameters vencryptParameters_;
  /// The interop port's own prompt count, apart from the native road's.
  std::shared_ptr<TLSVerificationControl> vencryptVerificationControl_;

  std::optional<RelayInvitation> activeInvitation_;
  std::optional<boost::urls::url> activeInvitationBaseURL_;
  Task relayPollTask_;
  std::string relayPollInvitationID_;
  bool isRegisteringRelaySession_ = false;
  /// Best-effort DELETEs of withdrawn codes; each ends within its time-out.
  std::vector<Task> relayDeletes_;
};

}  // namespace zanvo
