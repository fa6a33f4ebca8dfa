/*
 * Hands the viewer model's session operations to one shared `zanvo::ZanvoClientSession`, and
 * builds such wrappers through a factory. Arguments arrive by value and live in the coroutine
 * frame until they are passed on. The inner operation is awaited in place, so its completion, its
 * exceptions and a cancellation of the caller pass straight through. The model's input drain
 * awaits each send before it takes the next queue entry, so a slow send here holds the queue back.
 */
#include "Pellimor/models/viewer/ZanvoViewerClientSession.hpp"

namespace asio = boost::asio;

namespace pellimor {

ViewerClientSessionFactory ZanvoViewerClientSession::factory(asio::any_io_executor executor,
                                                             asio::any_io_executor decodeExecutor,
                                                             zanvo::ZanvoClientSession::Timing timing) {
  // Executors and timing are captured by value, so the factory outlives the caller's copies; each
  // call creates a session of its own.
  return [executor, decodeExecutor, timing](const ViewerClientSessionParameters& parameters) {
    auto session = zanvo::ZanvoClientSession::create(executor, decodeExecutor, parameters.identity,
                                                     parameters.trustStore, parameters.clientName,
                                                     parameters.requestedClipboard, timing);
    // Each running copy stages its downloads below a folder it holds locked,
    // so that a later start can tell its leftovers from a live copy's.
    if (parameters.downloadStagingParent) {
      // Set before the wrapper is returned, hence before a caller can start a download through it.
      session->setDownloadStagingParentForTesting(*parameters.downloadStagingParent);
    }
    return std::make_shared<ZanvoViewerClientSession>(std::move(session));
  };
}

asio::awaitable<void> ZanvoViewerClientSession::setVideoDecodingEnabled(bool enabled) {
  // The body runs only once awaited and reads `session_` through `this`, so the wrapper must still
  // be alive then.
  co_await session_->setVideoDecodingEnabled(enabled);
}

asio::awaitable<void> ZanvoViewerClientSession::connectDirect(zanvo::NetworkEndpoint endpoint,
                                                              std::string applicationProtocol,
                                                              zanvo::ApprovalHandler approvalHandler,
                                                              zanvo::ZanvoClientEventCallback eventCallback) {
  co_await session_->connectDirect(std::move(endpoint), std::move(applicationProtocol), std::move(approvalHandler),
                                   std::move(eventCallback));
}

// Takes the same parameter types as `connectDirect`, so a mixed-up call compiles: the string is a
// display name here, an application protocol there.
asio::awaitable<void> ZanvoViewerClientSession::connectVeNCrypt(zanvo::NetworkEndpoint endpoint,
                                                                std::string displayName,
                                                                zanvo::ApprovalHandler approvalHandler,
                                                                zanvo::ZanvoClientEventCallback eventCallback) {
  co_await session_->connectVeNCrypt(std::move(endpoint), std::move(displayName), std::move(approvalHandler),
                                     std::move(eventCallback));
}

asio::awaitable<void> ZanvoViewerClientSession::connectRelay(
    boost::urls::url baseURL, std::string sessionCode, std::optional<zanvo::DeviceFingerprint> expectedServerFingerprint,
    zanvo::ApprovalHandler approvalHandler, zanvo::ZanvoClientEventCallback eventCallback) {
  // An absent fingerprint is passed on as absent; nothing here checks or replaces it.
  co_await session_->connectRelay(std::move(baseURL), std::move(sessionCode), std::move(expectedServerFingerprint),
                                  std::move(approvalHandler), std::move(eventCallback));
}

// `session_` stays set after the stop: the wrapper owns the session until it is destroyed itself.
asio::awaitable<void> ZanvoViewerClientSession::stop() { co_await session_->stop(); }

asio::awaitable<void> ZanvoViewerClientSession::selectDisplay(uint32_t displayID) {
  co_await session_->selectDisplay(displayID);
}

asio::awaitable<void> ZanvoViewerClientSession::setVideoMode(zanvo::VideoCodecPreference preference) {
  co_await session_->setVideoMode(preference);
}

// While this is awaited, newer moves with the same buttons overwrite the queue's last entry: with
// x=10 being sent, x=20 is queued and x=30 replaces it, so the next send carries 30.
asio::awaitable<void> ZanvoViewerClientSession::sendPointer(uint8_t buttonMask, uint16_t x, uint16_t y) {
  co_await session_->sendPointer(buttonMask, x, y);
}

asio::awaitable<void> ZanvoViewerClientSession::sendKey(bool down, uint32_t keysym) {
  co_await session_->sendKey(down, keysym);
}

// The two stroke types are distinct, so each stroke is copied over in order. One modifier M with
// key K arrives as four strokes, M down, K down, K up, M up, and goes on in a single call.
asio::awaitable<void> ZanvoViewerClientSession::sendKeySequence(std::vector<ViewerKeyStroke> strokes) {
  std::vector<zanvo::ZanvoClientSession::KeyStroke> converted;
  converted.reserve(strokes.size());
  for (const auto& stroke : strokes) converted.push_back({stroke.down, stroke.keysym});
  co_await session_->sendKeySequence(std::move(converted));
}

asio::awaitable<zanvo::ClipboardSendResult> ZanvoViewerClientSession::sendClipboard(std::string text) {
  // The result must come back unchanged: the drain builds its "Clipboard exceeds" message from the
  // kind and the limit.
  co_return co_await session_->sendClipboard(std::move(text));
}

asio::awaitable<void> ZanvoViewerClientSession::listDirectory(boost::uuids::uuid requestID, std::string relativePath,
                                                              std::optional<std::string> cursor,
                                                              std::optional<int64_t> limit) {
  // A missing cursor or limit is passed on as missing; no default is chosen at this level.
  co_await session_->listDirectory(requestID, std::move(relativePath), std::move(cursor), limit);
}

asio::awaitable<void> ZanvoViewerClientSession::downloadFile(boost::uuids::uuid requestID, std::string relativePath) {
  co_await session_->downloadFile(requestID, std::move(relativePath));
}

asio::awaitable<void> ZanvoViewerClientSession::uploadFile(std::filesystem::path localURL, std::string relativePath,
                                                           boost::uuids::uuid transferID,
                                                           zanvo::UploadConflictPolicy conflictPolicy) {
  co_await session_->uploadFile(std::move(localURL), std::move(relativePath), transferID, conflictPolicy);
}

asio::awaitable<void> ZanvoViewerClientSession::cancelTransfer(boost::uuids::uuid transferID) {
  co_await session_->cancelTransfer(transferID);
}

}  // namespace pellimor
