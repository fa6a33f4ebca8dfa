#pragma once

#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/FrameDamageHints.hpp"
#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoRelayProtocol/DisplayDescriptor.hpp"
#include "ZanvoRelayProtocol/ServerCapabilities.hpp"
#include "ZanvoTransport/ClipboardSendResult.hpp"
#include "ZanvoTransport/RendezvousRecords.hpp"
#include "ZanvoTransport/TLSPeerVerifier.hpp"
#include "ZanvoTransport/host/VeNCryptApprovalRequest.hpp"
#include "ZanvoTransport/host/ZanvoServerEvent.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/uuid/uuid.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zanvo {
class FileTransferService;
}

namespace pellimor {

/// What the host controller asks of its server listener: the whole network
/// side of one start of sharing. `ZanvoServerListener` is the real one
/// (`makeZanvoHostListenerFactory`); tests put a scripted one here. Every
/// member may be awaited from the main actor and resumes its caller there.
class HostServerListener {
 public:
  virtual ~HostServerListener() = default;

  /// The native TLS listener on `port` (0: any); returns the bound port.
  virtual boost::asio::awaitable<uint16_t> start(uint16_t port, bool advertise, std::string bonjourServiceType,
                                                 std::string applicationProtocol, zanvo::ApprovalHandler approvalHandler,
                                                 zanvo::ServerEventHandler eventHandler) = 0;
  /// The VeNCrypt X509None interop listener; the event handler given to
  /// `start` stays in force. Returns the bound port.
  virtual boost::asio::awaitable<uint16_t> startVeNCryptListener(uint16_t port,
                                                                 zanvo::VeNCryptApprovalHandler approvalHandler) = 0;
  /// Hands one captured frame with its damage to every viewer.
  virtual boost::asio::awaitable<void> publishFrame(std::shared_ptr<const zanvo::CapturedFrame> frame,
                                                    zanvo::FrameDamageHints damageHints) = 0;
  virtual boost::asio::awaitable<void> setRemoteInputEnabled(bool enabled) = 0;
  /// The display list and the active display for viewers now and later.
  virtual boost::asio::awaitable<void> updateDisplays(std::vector<zanvo::DisplayDescriptor> displays,
                                                      std::optional<uint32_t> activeDisplayID) = 0;
  virtual boost::asio::awaitable<void> sendControlError(boost::uuids::uuid clientID, std::string command,
                                                        std::string message) = 0;
  /// One result per viewer session.
  virtual boost::asio::awaitable<std::vector<zanvo::ClipboardSendResult>> sendClipboard(std::string text) = 0;
  /// A one-time code open to any viewer (or only to `expectedViewerFingerprint`).
  virtual boost::asio::awaitable<zanvo::RelayRegisteredSession> registerRelayInvitation(
      boost::urls::url relayBaseURL, std::optional<zanvo::DeviceFingerprint> expectedViewerFingerprint) = 0;
  /// Withdraws a registered invitation while it still waits for its viewer
  /// (one already joined is left alone). Never fails. Listeners that never
  /// register viewer-bound invitations may keep this default, which does nothing.
  virtual boost::asio::awaitable<void> cancelRelayInvitation(std::string /*sessionID*/) { co_return; }
  virtual boost::asio::awaitable<void> disconnectClient(boost::uuids::uuid clientID) = 0;
  /// Stops both listeners and every session. Never fails.
  virtual boost::asio::awaitable<void> stop() = 0;
};

/// What a start of sharing builds its listener from.
struct HostListenerConfiguration {
  std::string deviceName;
  zanvo::ServerCapabilities capabilities;
  zanvo::ClipboardPolicy serverClipboardPolicy = zanvo::ClipboardPolicy::off;
  /// The shared folder's service, or none when file transfer is off.
  std::shared_ptr<zanvo::FileTransferService> fileTransferService;
};

using HostListenerFactory = std::function<std::shared_ptr<HostServerListener>(HostListenerConfiguration)>;

/// Listeners made of `ZanvoServerListener` on `ioExecutor`, encoding on
/// `encodeExecutor`, with this device's identity and trust store; with
/// `bindAddress` they listen on that address only.
HostListenerFactory makeZanvoHostListenerFactory(boost::asio::any_io_executor ioExecutor,
                                                 boost::asio::any_io_executor encodeExecutor,
                                                 std::shared_ptr<const zanvo::DeviceIdentity> identity,
                                                 std::shared_ptr<zanvo::TrustStore> trustStore,
                                                 zanvo::ServerListenerTimings timings = {},
                                                 std::optional<boost::asio::ip::address> bindAddress = std::nullopt);

}  // namespace pellimor
