#pragma once

#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/ByteStagingBuffer.hpp"
#include "ZanvoTransport/FIFOByteWriteQueue.hpp"
#include "ZanvoTransport/NetworkConnection.hpp"
#include "ZanvoTransport/TLSVerificationControl.hpp"
#include "ZanvoTransport/ZanvoStreamIO.hpp"

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace zanvo {

/// The byte stream of every direct connection (native TLS, VeNCrypt), over
/// one `NetworkConnection`. An actor: every operation runs on its strand.
/// Nothing is read or written before `startAndWaitReady` has returned:
/// until then `send`, `receiveChunk` and `receiveExact` (of at least one
/// byte) throw `TransportError::connectionFailed(notReadyMessage)`.
class ZanvoConnectionIO final : public ZanvoStreamIO,
                                public StrandActor,
                                public std::enable_shared_from_this<ZanvoConnectionIO> {
 public:
  /// Wraps `connection` (not started). `label` names the stream in logs.
  static std::shared_ptr<ZanvoConnectionIO> create(std::shared_ptr<NetworkConnection> connection, std::string label);

  /// Starts the connection and returns once it is ready. The deadline counts
  /// only the quarter-seconds in which `verificationControl` has no approval
  /// on screen; a timeout of 0 or less expires at once. Throws
  /// `TransportError::connectionClosed` on a closed stream (the connection is
  /// not started) or when the connection is cancelled, `handshakeTimeout`
  /// when the deadline passes, `connectionFailed` when the stack fails, and
  /// `CancellationError` when the caller is cancelled (the connection is then
  /// cancelled). With `cancelVerificationOnAbort` every failure also cancels
  /// the control's verifications.
  boost::asio::awaitable<void> startAndWaitReady(double timeoutSeconds,
                                                 std::shared_ptr<TLSVerificationControl> verificationControl,
                                                 bool cancelVerificationOnAbort);

  boost::asio::awaitable<void> send(Bytes data) override;
  boost::asio::awaitable<Bytes> receiveChunk(std::size_t maxBytes) override;
  boost::asio::awaitable<Bytes> receiveExact(std::size_t count) override;
  boost::asio::awaitable<Bytes> drainStaging() override;
  boost::asio::awaitable<void> close() override;
  boost::asio::any_io_executor executor() const override { return strand(); }

  const std::shared_ptr<NetworkConnection>& connection() const { return connection_; }
  const std::string& label() const { return label_; }

  /// What reads and writes before readiness fail with.
  static constexpr std::string_view notReadyMessage = "the connection is not ready";

  /// Smallest receive that `receiveExact` asks the connection for.
  static constexpr std::size_t minimumExactReceive = 4096;

 private:
  ZanvoConnectionIO(std::shared_ptr<NetworkConnection> connection, std::string label);

  boost::asio::awaitable<void> startBody(double timeoutSeconds, std::shared_ptr<TLSVerificationControl> control,
                                         bool cancelOnAbort);
  boost::asio::awaitable<void> sendBody(Bytes data);
  boost::asio::awaitable<Bytes> receiveChunkBody(std::size_t maxBytes);
  boost::asio::awaitable<Bytes> receiveExactBody(std::size_t count);
  boost::asio::awaitable<Bytes> drainStagingBody();
  boost::asio::awaitable<void> closeBody();

  void startDrainIfNeeded();
  static boost::asio::awaitable<void> drainWrites(std::weak_ptr<ZanvoConnectionIO> weak);
  /// Writes one message; returns how it failed, or null.
  boost::asio::awaitable<std::exception_ptr> writeOne(Bytes data);
  boost::asio::awaitable<void> sendSingle(Bytes data);
  void failQueuedAndClose(const std::exception_ptr& failure);
  boost::asio::awaitable<Bytes> receiveRawChunk(std::size_t maxBytes);
  void closeNow();
  void requireReady() const;

  std::shared_ptr<NetworkConnection> connection_;
  std::string label_;
  ByteStagingBuffer staging_;
  FIFOByteWriteQueue writeQueue_;
  Task drainTask_;
  bool draining_ = false;
  bool isClosed_ = false;
  bool isReady_ = false;
  Task establishTask_;
  Task deadlineTask_;
};

}  // namespace zanvo
