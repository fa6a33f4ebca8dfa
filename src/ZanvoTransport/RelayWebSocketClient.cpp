/*
 * Runs a WebSocket client over plain TCP or TLS with one shared template, picking the stream type
 * from the URL scheme. A connection goes through name resolution, TCP connect, the TLS handshake
 * where needed and the WebSocket opening, after which reads, writes and pings work on the same
 * stream. Network errors from these operations pass through one translator that tells
 * cancellation, a locally closed socket and other failures apart. Closing runs as a background
 * task that keeps the client alive until its socket is closed.
 */
#include "ZanvoTransport/RelayWebSocketClient.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/RendezvousHTTP.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace zanvo {

namespace {

// Applied to each opening stage separately, not to the whole: resolution, TCP connect, TLS and the
// WebSocket handshake may take 15 seconds each, so a slow wss connection can need about 60 seconds
// to fail.
constexpr auto openingTimeout = std::chrono::seconds(15);

// Always ends by throwing. The cancellation state is tested first because a cancelled operation
// and one whose socket was closed both report operation_aborted; only the state of the calling
// coroutine tells them apart.
asio::awaitable<void> rethrowAsTransport(std::exception_ptr failure) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // An operation aborted without our own cancellation means the WebSocket
    // had already been closed underneath it.
    if (e.code() == asio::error::operation_aborted) throw TransportError::connectionClosed();
    throw TransportError::connectionFailed(e.code().message());
  }
}

// The stream type decides only makeStream, isSecure and secureHandshake, which are specialised
// below; the rest is common to ws and wss.
template <class WebSocket>
class BeastClient final : public RelayWebSocketClient {
 public:
  BeastClient(asio::any_io_executor executor, boost::urls::url url, std::size_t maxMessageBytes,
              std::shared_ptr<ssl::context> tls)
      : executor_(executor), url_(std::move(url)), tls_(std::move(tls)), ws_(makeStream(executor, tls_.get())) {
    // A longer incoming message makes the read fail instead of growing the buffer without limit.
    ws_.read_message_max(maxMessageBytes);
    ws_.binary(true);
    ws_.auto_fragment(false);
    // A whole sealed frame is masked and handed to TLS in one piece.
    ws_.write_buffer_bytes(256 * 1024);
    // With no idle timeout and no automatic pings, a silent connection stays open indefinitely at
    // this layer. Noticing a dead peer is left to the user of ping and the pong handler. Beast
    // applies the handshake timeout to the closing handshake too, so a longer grace does not
    // extend it.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = openingTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Beast calls this from inside a pending read, so pongs go unnoticed while nobody reads.
    // Capturing the bare pointer is enough because the stream is a member and cannot outlive the
    // client.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pongHandler_) pongHandler_();
    });
  }

  asio::awaitable<void> connect() override {
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block; read, writeBinary and ping do the same. Exceptions other than system_error pass
    // through untranslated.
    std::exception_ptr failure;
    try {
      co_await connectUnguarded();
      co_return;
    } catch (const boost::system::system_error&) {
      failure = std::current_exception();
    }
    co_await rethrowAsTransport(failure);
  }

  asio::awaitable<Message> read() override {
    std::exception_ptr failure;
    try {
      beast::flat_buffer buffer;
      co_await ws_.async_read(buffer, asio::use_awaitable);
      Message message;
      message.isText = ws_.got_text();
      // A flat buffer keeps the whole message contiguous, so one pointer and its size cover it.
      const auto* data = static_cast<const uint8_t*>(buffer.data().data());
      message.data.assign(data, data + buffer.size());
      co_return message;
    } catch (const boost::system::system_error& e) {
      failure = std::current_exception();
      // Codes from 5000 up are undefined, so such a close is as invalid as
      // the codes the WebSocket layer itself refuses.
      if (e.code() == websocket::error::closed && ws_.reason().code >= 5000) {
        failure = std::make_exception_ptr(boost::system::system_error(websocket::error::bad_close_code));
      }
    }
    co_await rethrowAsTransport(failure);
    // Not reached, since the call above always throws.
    co_return Message{};
  }

  asio::awaitable<void> writeBinary(ByteView data) override {
    std::exception_ptr failure;
    try {
      co_await ws_.async_write(asio::buffer(data.data(), data.size()), asio::use_awaitable);
      co_return;
    } catch (const boost::system::system_error&) {
      failure = std::current_exception();
    }
    co_await rethrowAsTransport(failure);
  }

  asio::awaitable<void> ping() override {
    std::exception_ptr failure;
    try {
      co_await ws_.async_ping({}, asio::use_awaitable);
      co_return;
    } catch (const boost::system::system_error&) {
      failure = std::current_exception();
    }
    co_await rethrowAsTransport(failure);
  }

  void setPongHandler(std::function<void()> handler) override { pongHandler_ = std::move(handler); }

  void closeNormally(std::chrono::steady_clock::duration grace) override {
    if (closing_) return;
    closing_ = true;
    // The task holds this reference, so the caller may drop the client while the closing handshake
    // is still running.
    auto self = std::static_pointer_cast<BeastClient>(shared_from_this());
    // Without an open WebSocket there is no peer to exchange close frames with, so only the socket
    // is closed.
    if (!ws_.is_open()) {
      teardown();
      return;
    }
    closeTask_ = Task::start(executor_, closeGracefully(self, grace));
  }

  void teardown() override {
    // Closes the TCP socket directly, with no WebSocket or TLS goodbye. Pending operations then
    // end with operation_aborted, which is reported as connectionClosed unless their coroutine was
    // cancelled. Errors are ignored, so repeated calls do no harm.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static WebSocket makeStream(asio::any_io_executor executor, ssl::context* tls);

  asio::awaitable<void> connectUnguarded() {
    // Checked before resolution, so a URL refused here causes no network traffic.
    requireSecureUnlessLoopback(url_);
    const std::string host(url_.host_name().empty() ? url_.encoded_host() : url_.host_name());
    const bool secure = isSecure();
    const std::string port = url_.has_port() ? std::string(url_.port()) : (secure ? "443" : "80");
    tcp::resolver resolver(executor_);
    // The resolver has no deadline of its own, so it races a timer; index 1 below means that the
    // timer won.
    asio::steady_timer timer(executor_, openingTimeout);
    auto resolved = co_await (resolver.async_resolve(host, port, asio::use_awaitable) ||
                              timer.async_wait(asio::use_awaitable));
    if (resolved.index() == 1) throw boost::system::system_error(beast::error::timeout);
    auto& layer = beast::get_lowest_layer(ws_);
    layer.expires_after(openingTimeout);
    co_await layer.async_connect(std::get<0>(resolved), asio::use_awaitable);
    layer.socket().set_option(tcp::no_delay(true));
    co_await secureHandshake(host);
    // The WebSocket layer has its own handshake timeout. Left armed, the TCP deadline would also
    // cut off later reads and writes.
    layer.expires_never();
    std::string target(url_.encoded_target());
    if (target.empty()) target = "/";
    // The port appears only when the URL names one: example.com:8443, but plain example.com for
    // the default port.
    const std::string hostHeader = url_.has_port() ? host + ":" + port : host;
    co_await ws_.async_handshake(hostHeader, target, asio::use_awaitable);
  }

  bool isSecure() const;
  asio::awaitable<void> secureHandshake(const std::string& host);

  static asio::awaitable<void> closeGracefully(std::shared_ptr<BeastClient> self,
                                               std::chrono::steady_clock::duration grace) {
    try {
      asio::steady_timer timer(self->executor_, grace);
      co_await (self->ws_.async_close(websocket::close_code::normal, asio::use_awaitable) ||
                timer.async_wait(asio::use_awaitable));
    } catch (...) {
      // The peer is gone or the close was cut short: the socket goes anyway.
    }
    self->teardown();
  }

  asio::any_io_executor executor_;
  boost::urls::url url_;
  std::shared_ptr<ssl::context> tls_;
  WebSocket ws_;
  std::function<void()> pongHandler_;
  // Set by the first closeNormally and never reset, so later calls start no second closing
  // handshake.
  bool closing_ = false;
  Task closeTask_;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

template <>
PlainStream BeastClient<PlainStream>::makeStream(asio::any_io_executor executor, ssl::context*) {
  return PlainStream(executor);
}
template <>
bool BeastClient<PlainStream>::isSecure() const { return false; }
template <>
asio::awaitable<void> BeastClient<PlainStream>::secureHandshake(const std::string&) { co_return; }

// The context outlives the stream: the client holds it in a field declared
// before the stream.
template <>
SecureStream BeastClient<SecureStream>::makeStream(asio::any_io_executor executor, ssl::context* tls) {
  return SecureStream(executor, *tls);
}
template <>
bool BeastClient<SecureStream>::isSecure() const { return true; }
template <>
asio::awaitable<void> BeastClient<SecureStream>::secureHandshake(const std::string& host) {
  auto& tlsStream = ws_.next_layer();
  // The server name must be set before the handshake so that a server with several hosts can
  // choose the right certificate.
  if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), host.c_str())) {
    throw boost::system::system_error(asio::error::invalid_argument);
  }
  // The callback also rejects a certificate whose chain check has failed, so both the chain and
  // the name must pass.
  tlsStream.set_verify_callback(ssl::host_name_verification(host));
  beast::get_lowest_layer(ws_).expires_after(openingTimeout);
  co_await tlsStream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

}  // namespace

std::shared_ptr<RelayWebSocketClient> RelayWebSocketClient::make(asio::any_io_executor executor,
                                                                 boost::urls::url url,
                                                                 std::size_t maxMessageBytes) {
  std::string scheme(url.scheme());
  // The cast to unsigned char matters because tolower is undefined for negative values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") {
    return std::make_shared<BeastClient<PlainStream>>(executor, std::move(url), maxMessageBytes, nullptr);
  }
  // Every scheme other than ws gets TLS. The context is taken now, so a later change of trust
  // settings does not affect this client, even if it has not connected yet.
  return std::make_shared<BeastClient<SecureStream>>(executor, std::move(url), maxMessageBytes,
                                                     RelayServiceTLS::context());
}

}  // namespace zanvo
