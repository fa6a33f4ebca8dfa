#pragma once

#include "ZanvoTransport/NetworkConnection.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zanvo {

/// An in-memory `NetworkConnection`, so that streams and the sessions above
/// them can be tested without sockets: what one end sends, the other
/// receives. Both ends must live on one single-threaded io_context.
///
/// Faults can be injected: the Nth receive or send (counting from 0) fails
/// with `TransportError::connectionFailed("injected fault")`, and the end is
/// cancelled from then on. `establish` can be made to fail or to hang until
/// cancelled.
class MemoryConnection final : public NetworkConnection {
 public:
  enum class Establish { ready, fail, hang };

  static std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> makePair(
      const boost::asio::any_io_executor& executor);

  explicit MemoryConnection(const boost::asio::any_io_executor& executor);
  ~MemoryConnection() override;

  boost::asio::any_io_executor executor() const override { return executor_; }
  boost::asio::awaitable<void> establish() override;
  boost::asio::awaitable<Bytes> receive(std::size_t maxBytes) override;
  boost::asio::awaitable<void> send(Bytes data) override;
  void cancel() override;
  bool isAwaitingHumanApproval() const override { return approvalOnScreen_; }

  /// Ends this end's outgoing direction: the peer reads what was sent, then
  /// the end of the stream.
  void finishSending();

  void setEstablishBehaviour(Establish behaviour) { establish_ = behaviour; }
  /// Stands for this end's own pairing prompt being on screen.
  void setAwaitingHumanApproval(bool onScreen) { approvalOnScreen_ = onScreen; }
  void failNthReceive(int n) { failReceiveAt_ = n; }
  void failNthSend(int n) { failSendAt_ = n; }
  /// While held, a send waits (before the fault check) until released.
  void holdSends(bool held);
  int sendCount() const { return sends_; }
  bool isCancelled() const { return cancelled_; }
  bool wasStarted() const { return started_; }
  std::size_t bytesSent() const { return bytesSent_; }
  int receiveCount() const { return receives_; }

 private:
  struct Pipe {
    std::deque<uint8_t> data;
    bool writerDone = false;
    boost::asio::steady_timer* readerWake = nullptr;
  };
  boost::asio::awaitable<void> waitForWake();

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_;
  boost::asio::steady_timer sendWake_;
  bool sendsHeld_ = false;
  std::shared_ptr<Pipe> inbound_;
  std::shared_ptr<Pipe> outbound_;
  Establish establish_ = Establish::ready;
  std::atomic<bool> approvalOnScreen_{false};
  bool cancelled_ = false;
  bool started_ = false;
  int receives_ = 0;
  int sends_ = 0;
  int failReceiveAt_ = -1;
  int failSendAt_ = -1;
  std::size_t bytesSent_ = 0;
};

}  // namespace zanvo
