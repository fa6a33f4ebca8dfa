#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoRFB/VideoCodecPreference.hpp"
#include "ZanvoRelayProtocol/ClipboardPolicy.hpp"
#include "ZanvoRelayProtocol/FileTransferPolicy.hpp"
#include "ZanvoTransport/ClipboardSendResult.hpp"
#include "ZanvoTransport/HostPortEndpoint.hpp"
#include "ZanvoTransport/TLSPeerVerifier.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSessionEvent.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellimor {

/// One key event of a key sequence, in the order it is sent.
struct ViewerKeyStroke {
  bool down = false;
  uint32_t keysym = 0;
  bool operator==(const ViewerKeyStroke&) const = default;
};

/// What the viewer model asks of one client session: the connect roads, the
/// input and control sends, and the file-transfer requests. The product's
/// implementation is `ZanvoViewerClientSession` over `zanvo::ZanvoClientSession`;
/// tests put a scripted session here to steer what a real one cannot.
///
/// Each operation may be awaited from the model's executor and resumes the
/// caller there. The throwing ones throw what the client session throws
/// (transport, identity, protocol and file-transfer errors, and
/// `zanvo::CancellationError` when the caller is cancelled).
class ViewerClientSession {
 public:
  virtual ~ViewerClientSession() = default;

  virtual boost::asio::awaitable<void> setVideoDecodingEnabled(bool enabled) = 0;

  virtual boost::asio::awaitable<void> connectDirect(zanvo::NetworkEndpoint endpoint, std::string applicationProtocol,
                                                     zanvo::ApprovalHandler approvalHandler,
                                                     zanvo::ZanvoClientEventCallback eventCallback) = 0;
  virtual boost::asio::awaitable<void> connectVeNCrypt(zanvo::NetworkEndpoint endpoint, std::string displayName,
                                                       zanvo::ApprovalHandler approvalHandler,
                                                       zanvo::ZanvoClientEventCallback eventCallback) = 0;
  virtual boost::asio::awaitable<void> connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                                    std::optional<zanvo::DeviceFingerprint> expectedServerFingerprint,
                                                    zanvo::ApprovalHandler approvalHandler,
                                                    zanvo::ZanvoClientEventCallback eventCallback) = 0;

  /// Ends the session without a `disconnected` event; later calls do nothing.
  virtual boost::asio::awaitable<void> stop() = 0;

  virtual boost::asio::awaitable<void> selectDisplay(uint32_t displayID) = 0;
  virtual boost::asio::awaitable<void> setVideoMode(zanvo::VideoCodecPreference preference) = 0;

  /// Never throw: input the host does not accept is dropped by the session.
  virtual boost::asio::awaitable<void> sendPointer(uint8_t buttonMask, uint16_t x, uint16_t y) = 0;
  virtual boost::asio::awaitable<void> sendKey(bool down, uint32_t keysym) = 0;
  virtual boost::asio::awaitable<void> sendKeySequence(std::vector<ViewerKeyStroke> strokes) = 0;
  virtual boost::asio::awaitable<zanvo::ClipboardSendResult> sendClipboard(std::string text) = 0;

  virtual boost::asio::awaitable<void> listDirectory(boost::uuids::uuid requestID, std::string relativePath,
                                                     std::optional<std::string> cursor,
                                                     std::optional<int64_t> limit) = 0;
  virtual boost::asio::awaitable<void> downloadFile(boost::uuids::uuid requestID, std::string relativePath) = 0;
  virtual boost::asio::awaitable<void> uploadFile(std::filesystem::path localURL, std::string relativePath,
                                                  boost::uuids::uuid transferID,
                                                  zanvo::UploadConflictPolicy conflictPolicy) = 0;
  /// Never throws.
  virtual boost::asio::awaitable<void> cancelTransfer(boost::uuids::uuid transferID) = 0;
};

/// Makes an idle session for one connection attempt: this device's identity
/// and trust store, the name sent to hosts, the clipboard policy to ask for,
/// and the folder its downloads are staged below.
struct ViewerClientSessionParameters {
  std::shared_ptr<const zanvo::DeviceIdentity> identity;
  std::shared_ptr<zanvo::TrustStore> trustStore;
  std::string clientName;
  zanvo::ClipboardPolicy requestedClipboard = zanvo::ClipboardPolicy::off;
  std::optional<std::filesystem::path> downloadStagingParent;
};
using ViewerClientSessionFactory =
    std::function<std::shared_ptr<ViewerClientSession>(const ViewerClientSessionParameters&)>;

}  // namespace pellimor
