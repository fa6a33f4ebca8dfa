#include "ZanvoTransport/SocketConnection.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/PairingExchange.hpp"
#include "ZanvoTransport/RemoteAddress.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace zanvo {

namespace {

asio::awaitable<bool> callerCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

void setIntOption(int fd, int level, int name, int value) {
  // A refused option leaves the system's default; the connection still works.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

// The verifier's view of this connection during the pairing exchange; it
// lets go of the connection once the verification is over.
class SocketConnection::PairingChannel final : public PairingRecordChannel {
 public:
  explicit PairingChannel(SocketConnection* owner) : owner_(owner) {}
  void detach() { owner_ = nullptr; }

  asio::awaitable<void> write(Bytes record) override {
    if (owner_ == nullptr) throw TransportError::connectionClosed();
    co_await owner_->send(std::move(record));
  }
  asio::awaitable<Bytes> read() override {
    if (owner_ == nullptr) throw TransportError::connectionClosed();
    co_return co_await owner_->readPairingRecord();
  }
  asio::awaitable<bool> hasUnreadInput() override { co_return owner_ != nullptr && owner_->hasUnreadTLSInput(); }
  void finished() override {
    if (owner_ != nullptr) owner_->pairingFinished();
  }

 private:
  SocketConnection* owner_;
};

std::shared_ptr<SocketConnection> SocketConnection::makeClient(const asio::any_io_executor& executor,
                                                               std::string host, uint16_t port,
                                                               ConnectionParameters parameters) {
  return std::shared_ptr<SocketConnection>(
      new SocketConnection(executor, Role::client, std::move(host), port, std::move(parameters)));
}

std::shared_ptr<SocketConnection> SocketConnection::makeAccepted(tcp::socket socket, ConnectionParameters parameters) {
  auto connection = std::shared_ptr<SocketConnection>(
      new SocketConnection(socket.get_executor(), Role::server, {}, 0, std::move(parameters)));
  connection->socket_ = std::move(socket);
  return connection;
}

SocketConnection::SocketConnection(asio::any_io_executor ioExecutor, Role role, std::string host, uint16_t port,
                                   ConnectionParameters parameters)
    : ioExecutor_(ioExecutor),
      role_(role),
      host_(std::move(host)),
      port_(port),
      parameters_(std::move(parameters)),
      socket_(ioExecutor_),
      retryTimer_(ioExecutor_) {}

void SocketConnection::fail(const boost::system::error_code& ec, const char* during) {
  if (cancelled_) throw TransportError::connectionClosed();
  throw TransportError::connectionFailed(std::string(during) + ": " + ec.message());
}

asio::awaitable<void> SocketConnection::connectWithRetry() {
  tcp::resolver resolver(ioExecutor_);
  for (;;) {
    if (cancelled_) throw TransportError::connectionClosed();
    boost::system::error_code ec;
    auto endpoints =
        co_await resolver.async_resolve(host_, std::to_string(port_), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_connect(socket_, endpoints, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_return;
    }
    if (co_await callerCancelled()) throw CancellationError();
    if (cancelled_) throw TransportError::connectionClosed();
    // A refused or unreachable peer is waited for, like a network that is
    // not up yet; the caller's deadline ends the attempt.
    boost::system::error_code closeError;
    socket_.close(closeError);
    retryTimer_.expires_after(retryInterval);
    boost::system::error_code timerError;
    co_await retryTimer_.async_wait(asio::redirect_error(asio::use_awaitable, timerError));
    if (co_await callerCancelled()) throw CancellationError();
  }
}

void SocketConnection::applyTCPOptions() {
  const auto& options = parameters_.tcp;
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(options.noDelay), ec);
  socket_.set_option(asio::socket_base::keep_alive(options.keepAlive), ec);
  const int fd = socket_.native_handle();
  if (options.keepAliveIdle) setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, *options.keepAliveIdle);
  if (options.keepAliveInterval) setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, *options.keepAliveInterval);
  if (options.keepAliveCount) setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, *options.keepAliveCount);
}

asio::awaitable<void> SocketConnection::establish() {
  if (cancelled_) throw TransportError::connectionClosed();
  if (!parameters_.tls) throw TransportError::connectionFailed("no TLS parameters");
  if (role_ == Role::client) co_await connectWithRetry();
  applyTCPOptions();
  Bytes surplus;
  if (parameters_.startTLS) {
    std::exception_ptr failure;
    try {
      surplus = co_await parameters_.startTLS->negotiate(socket_);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_await rethrowAsTransport(failure);
  }
  co_await handshake(std::move(surplus));
}

asio::awaitable<void> SocketConnection::rethrowAsTransport(std::exception_ptr failure) {
  if (co_await callerCancelled()) throw CancellationError();
  if (cancelled_) throw TransportError::connectionClosed();
  try {
    std::rethrow_exception(failure);
  } catch (const TransportError&) {
    throw;
  } catch (const CancellationError&) {
    throw;
  } catch (const boost::system::system_error& e) {
    throw TransportError::connectionFailed(e.code().message());
  } catch (const std::exception& e) {
    throw TransportError::connectionFailed(e.what());
  }
}

asio::awaitable<void> SocketConnection::handshake(Bytes surplus) {
  if (cancelled_) throw TransportError::connectionClosed();
  stream_.emplace(PrefixedSocket(std::move(socket_), std::move(surplus)), parameters_.tls->context);
  boost::system::error_code ec;
  const auto type = role_ == Role::client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server;
  co_await stream_->async_handshake(type, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (co_await callerCancelled()) throw CancellationError();
    fail(ec, "TLS handshake failed");
  }
  checkALPN();
  if (!parameters_.verifier) co_return;
  verifyInterrupt_ = std::make_shared<asio::steady_timer>(ioExecutor_, asio::steady_timer::time_point::max());
  pairingGate_ = std::make_shared<asio::steady_timer>(ioExecutor_, asio::steady_timer::time_point::max());
  pairingChannel_ = std::make_shared<PairingChannel>(this);
  PeerHandshake peer = describePeer();
  // A peer that hangs up while its approval is on screen withdraws it: the
  // person is not left answering for a connection that has gone.
  auto verification = parameters_.verifier->verify(std::move(peer));
  auto watch = watchForPeerLeaving(verifyInterrupt_);
  auto race = std::move(verification) || std::move(watch);
  auto outcome = co_await std::move(race);
  verifyInterrupt_.reset();
  pairingChannel_->detach();
  pairingChannel_.reset();
  if (co_await callerCancelled()) throw CancellationError();
  if (cancelled_) throw TransportError::connectionClosed();
  // The watch only ends once cancelled, so the verification decides.
  if (outcome.index() != 0) throw TransportError::connectionClosed();
  const auto refusal = std::get<0>(std::move(outcome));
  if (refusal) {
    cancel();

    throw TransportError::connectionFailed("TLS peer verification failed: " + *refusal);
  }
}

PeerHandshake SocketConnection::describePeer() {
  SSL* ssl = stream_->native_handle();
  PeerHandshake peer;
  peer.leaf = SSL_get0_peer_certificate(ssl);
  peer.chain = SSL_get_peer_cert_chain(ssl);
  peer.channelBinding.resize(PeerHandshake::channelBindingBytes);
  const auto label = PeerHandshake::channelBindingLabel;
  if (SSL_export_keying_material(ssl, peer.channelBinding.data(), peer.channelBinding.size(), label.data(),
                                 label.size(), nullptr, 0, 0) != 1) {
    cancel();

    throw TransportError::connectionFailed("TLS keying material export failed");
  }
  boost::system::error_code ec;
  auto address = stream_->lowest_layer().remote_endpoint(ec).address();
  // Prompts are capped per source, an IPv6 one counted by its /64 as the
  // admission limits count it.
  if (!ec) peer.remoteAddress = addressGroup(address);
  peer.interrupt = verifyInterrupt_;
  peer.approvalOnScreen = approvalOnScreen_;
  peer.pairingChannel = pairingChannel_;
  return peer;
}

asio::awaitable<Bytes> SocketConnection::readPairingRecord() {
  if (cancelled_ || !stream_) throw TransportError::connectionClosed();
  // Exactly one record's bytes: whatever follows stays in TLS, where
  // `hasUnreadTLSInput` sees it.
  Bytes record(PairingRecord::wireBytes);
  boost::system::error_code ec;
  co_await asio::async_read(*stream_, asio::buffer(record), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (co_await callerCancelled()) throw CancellationError();
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) throw TransportError::connectionClosed();
    fail(ec, "receive failed");
  }
  co_return record;
}

bool SocketConnection::hasUnreadTLSInput() {
  if (cancelled_ || !stream_) return false;
  SSL* ssl = stream_->native_handle();
  // Decrypted bytes not read yet, record bytes TLS holds but has not
  // opened, and bytes still in the socket. Nothing else can be waiting: the
  // host sends no session tickets, and neither end speaks out of turn.
  if (SSL_has_pending(ssl) == 1) return true;
  if (BIO* input = SSL_get_rbio(ssl); input != nullptr && BIO_ctrl_pending(input) > 0) return true;
  boost::system::error_code ec;
  const std::size_t waiting = stream_->lowest_layer().available(ec);
  return !ec && waiting > 0;
}

void SocketConnection::pairingFinished() {
  pairingDone_ = true;
  if (pairingGate_) pairingGate_->expires_at(asio::steady_timer::time_point::min());
}

asio::awaitable<bool> SocketConnection::waitForPairingToFinish() {
  auto gate = pairingGate_;
  while (!pairingDone_) {
    boost::system::error_code ec;
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

asio::awaitable<void> SocketConnection::watchForPeerLeaving(std::shared_ptr<asio::steady_timer> interrupt) {
  // The exchange's records arrive first; only after them does readable
  // mean that the peer has gone.
  if (!co_await waitForPairingToFinish()) co_return;
  auto& socket = stream_->lowest_layer();
  boost::system::error_code ec;
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  const int fd = socket.native_handle();
  if (!ec) {
    // Nothing is due from the peer before it is admitted, so readable means
    // gone unless a TLS record (a close alert, a ticket) is waiting; TLS
    // records cannot be looked into here, so then watch for the peer's end
    // of the stream instead.
    char probe = 0;
    const ssize_t peeked = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    bool gone = peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    asio::steady_timer pause(ioExecutor_);
    while (!gone) {
      pollfd watched{fd, POLLRDHUP, 0};
      if (::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        gone = true;
        break;
      }
      pause.expires_after(std::chrono::milliseconds(250));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (gone) interrupt->expires_at(asio::steady_timer::time_point::min());
  }
  // Wait until the verification ends: it alone decides the outcome.
  asio::steady_timer forever(ioExecutor_, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void SocketConnection::checkALPN() {
  const Bytes& wire = parameters_.tls->alpnWire;
  // A mismatch is refused by the server's callback; a client that offers no
  // protocol at all is refused here, by both ends.
  if (wire.empty()) return;
  const unsigned char* selected = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream_->native_handle(), &selected, &length);
  const bool matches = length + 1 == wire.size() && std::memcmp(selected, wire.data() + 1, length) == 0;
  if (!matches) {
    cancel();

    throw TransportError::connectionFailed("TLS application protocol negotiation failed");
  }
}

asio::awaitable<Bytes> SocketConnection::receive(std::size_t maxBytes) {
  if (cancelled_ || !stream_) throw TransportError::connectionClosed();
  // One reusable buffer: a fresh zero-filled one per read costs more than
  // the copy of what actually arrived.
  if (readBuffer_.size() < maxBytes) readBuffer_.resize(maxBytes);
  boost::system::error_code ec;
  const std::size_t n = co_await stream_->async_read_some(asio::buffer(readBuffer_.data(), maxBytes),
                                                          asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (co_await callerCancelled()) throw CancellationError();
    // A peer that closes without close_notify has still ended its stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Bytes{};
    fail(ec, "receive failed");
  }
  co_return Bytes(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

asio::awaitable<void> SocketConnection::send(Bytes data) {
  if (cancelled_ || !stream_) throw TransportError::connectionClosed();
  boost::system::error_code ec;
  co_await asio::async_write(*stream_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (co_await callerCancelled()) throw CancellationError();
    fail(ec, "send failed");
  }
}

void SocketConnection::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  boost::system::error_code ec;
  retryTimer_.cancel();
  // Expiring (not just cancelling) also ends a wait that starts later.
  if (verifyInterrupt_) verifyInterrupt_->expires_at(asio::steady_timer::time_point::min());
  if (stream_) {
    stream_->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_->lowest_layer().close(ec);
  } else {
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
}

X509* SocketConnection::peerCertificate() const {
  if (!stream_) return nullptr;
  return SSL_get0_peer_certificate(const_cast<TLSStream&>(*stream_).native_handle());
}

std::string SocketConnection::tlsVersion() const {
  if (!stream_) return {};
  return SSL_get_version(const_cast<TLSStream&>(*stream_).native_handle());
}

}  // namespace zanvo
