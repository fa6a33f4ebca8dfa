/*
 * Adapts a shared client session to the interface the viewer model calls, so that the model's code
 * need not name the transport class. The factory binds executors and timing once and then yields
 * one wrapper for each set of connection parameters. Wrapper and outside holders share ownership
 * of the session, and the wrapper keeps no other state, so any state of the connection lives in
 * the session itself.
 */
#pragma once

#include "Pellimor/models/viewer/ViewerClientSession.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace pellimor {

/// The viewer model's session seam over the product's client session: every
/// operation is the `zanvo::ZanvoClientSession` operation of the same name.
class ZanvoViewerClientSession final : public ViewerClientSession {
 public:
  // `session` must not be null: the operations dereference it without a check.
  explicit ZanvoViewerClientSession(std::shared_ptr<zanvo::ZanvoClientSession> session)
      : session_(std::move(session)) {}

  /// Sessions on `executor` (their network I/O) decoding on `decodeExecutor`
  /// (a CPU pool), with `timing` for their deadlines.
  static ViewerClientSessionFactory factory(boost::asio::any_io_executor executor,
                                            boost::asio::any_io_executor decodeExecutor,
                                            zanvo::ZanvoClientSession::Timing timing = {});

  // Returns a reference to the member, valid only as long as the wrapper; copy the pointer to keep
  // the session longer. The `const` covers the pointer, not the session behind it.
  const std::shared_ptr<zanvo::ZanvoClientSession>& session() const { return session_; }

  boost::asio::awaitable<void> setVideoDecodingEnabled(bool enabled) override;
  // Handler and callback are taken by value because the coroutine starts later than the call, when
  // a caller's temporaries may be gone.
  boost::asio::awaitable<void> connectDirect(zanvo::NetworkEndpoint endpoint, std::string applicationProtocol,
                                             zanvo::ApprovalHandler approvalHandler,
                                             zanvo::ZanvoClientEventCallback eventCallback) override;
  boost::asio::awaitable<void> connectVeNCrypt(zanvo::NetworkEndpoint endpoint, std::string displayName,
                                               zanvo::ApprovalHandler approvalHandler,
                                               zanvo::ZanvoClientEventCallback eventCallback) override;
  boost::asio::awaitable<void> connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                            std::optional<zanvo::DeviceFingerprint> expectedServerFingerprint,
                                            zanvo::ApprovalHandler approvalHandler,
                                            zanvo::ZanvoClientEventCallback eventCallback) override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<void> selectDisplay(uint32_t displayID) override;
  boost::asio::awaitable<void> setVideoMode(zanvo::VideoCodecPreference preference) override;
  boost::asio::awaitable<void> sendPointer(uint8_t buttonMask, uint16_t x, uint16_t y) override;
  boost::asio::awaitable<void> sendKey(bool down, uint32_t keysym) override;
  // Strokes are in the order they are to be sent; the model builds them so that modifiers are
  // released in reverse order.
  boost::asio::awaitable<void> sendKeySequence(std::vector<ViewerKeyStroke> strokes) override;
  // The one operation here that yields a value, as the model must learn when a text was too large.
  boost::asio::awaitable<zanvo::ClipboardSendResult> sendClipboard(std::string text) override;
  boost::asio::awaitable<void> listDirectory(boost::uuids::uuid requestID, std::string relativePath,
                                             std::optional<std::string> cursor,
                                             std::optional<int64_t> limit) override;
  boost::asio::awaitable<void> downloadFile(boost::uuids::uuid requestID, std::string relativePath) override;
  boost::asio::awaitable<void> uploadFile(std::filesystem::path localURL, std::string relativePath,
                                          boost::uuids::uuid transferID,
                                          zanvo::UploadConflictPolicy conflictPolicy) override;
  boost::asio::awaitable<void> cancelTransfer(boost::uuids::uuid transferID) override;

 private:
  // Set once by the constructor and never reset, so it stays valid for operations still running
  // after `stop()`.
  std::shared_ptr<zanvo::ZanvoClientSession> session_;
};

}  // namespace pellimor
