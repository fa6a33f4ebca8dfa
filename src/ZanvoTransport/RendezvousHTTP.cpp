/*
 * Sends one HTTP/1.1 request over a new plain TCP or TLS connection and returns the answer's
 * status and body. The entry point turns the time-out into one fixed deadline. The inner coroutine
 * then checks the URL, looks the host up, connects and hands the stream to the shared
 * write-and-read step. Network failures travel up as `boost::system::system_error` and are
 * translated at the entry point alone, while a `TransportError` from the URL checks passes through
 * unchanged.
 */
#include "ZanvoTransport/RendezvousHTTP.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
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
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace zanvo {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The size test comes first because `std::equal` reads as many characters of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // `std::tolower` is undefined for negative values, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

using Deadline = std::chrono::steady_clock::time_point;

// Bytes of an answer that are not yet parsed stay below this: the header is
// at most 8 KiB, and the parser takes body bytes as they come, so only an
// overlong chunk line could fill it.
constexpr std::size_t readBufferLimit = 64 * 1024;

asio::awaitable<tcp::resolver::results_type> resolveBy(const std::string& host, const std::string& port,
                                                       Deadline deadline) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The resolver has no time-out of its own, so it races a timer. The side that wins cancels the
  // other, and index 1 means the timer won.
  auto outcome = co_await (resolver.async_resolve(host, port, asio::use_awaitable) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) throw boost::system::system_error(beast::error::timeout);
  co_return std::get<0>(std::move(outcome));
}

// `layer` is the TCP stream that carries the time-out: the same object as `stream` for plain TCP,
// the one beneath the encryption for TLS.
template <class Stream>
asio::awaitable<RendezvousHTTPAnswer> exchange(Stream& stream, beast::tcp_stream& layer,
                                               http::request<http::string_body>& request, Deadline deadline,
                                               std::size_t maxBodyBytes) {
  // Every step runs against the same deadline: a service that trickles its
  // answer cannot keep the request open by sending a byte now and then.
  layer.expires_at(deadline);
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer(readBufferLimit);
  http::response_parser<http::string_body> parser;
  parser.body_limit(maxBodyBytes);
  // Chunk extensions are not body bytes to the parser, yet cost as much to
  // receive: they count against the same limit.
  std::size_t extensionBytes = 0;
  // Runs before a chunk's data is read. With a limit of 1000, 900 body bytes and 40 extension
  // bytes so far, a chunk of 60 passes and one of 61 fails. Testing `size` alone first keeps a
  // huge announced size from wrapping the sum round.
  auto onChunkHeader = [&](std::uint64_t size, beast::string_view extensions, boost::system::error_code& ec) {
    extensionBytes += extensions.size();
    const std::uint64_t received = extensionBytes + parser.get().body().size();
    if (size > maxBodyBytes || received + size > maxBodyBytes) ec = http::error::body_limit;
  };
  // The parser keeps a reference to the callback, so it has to be a named object that lives as
  // long as the reads below.
  parser.on_chunk_header(onChunkHeader);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  while (!parser.is_done()) {
    co_await http::async_read_some(stream, buffer, parser, asio::use_awaitable);
  }
  layer.expires_never();
  co_return RendezvousHTTPAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

asio::awaitable<RendezvousHTTPAnswer> performUnguarded(
    http::verb method, boost::urls::url url, std::optional<std::string> jsonBody, Deadline deadline,
    std::size_t maxBodyBytes, std::vector<std::pair<std::string, std::string>> headerFields) {
  const bool secure = isSecureWebScheme(url.scheme());
  if (!secure && !equalsIgnoringCase(url.scheme(), "http")) {
    throw TransportError::connectionFailed("Non-HTTP rendezvous response");
  }
  // Both URL checks come before the name lookup, so a refused address causes no network traffic.
  requireSecureUnlessLoopback(url);
  const std::string host = url.host_name().empty() ? std::string(url.encoded_host()) : std::string(url.host_name());
  const std::string port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80");

  http::request<http::string_body> request(method, std::string(url.encoded_target()), 11);
  // The port appears in Host just when the URL names one: "localhost:8080", but plain "localhost"
  // for the default port.
  request.set(http::field::host, url.has_port() ? host + ":" + port : host);
  // `set` replaces a field of the same name: `headerFields` can override Host, but the JSON
  // content type set below wins over theirs.
  for (const auto& [name, value] : headerFields) request.set(name, value);
  if (jsonBody) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*jsonBody);
  }
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  request.prepare_payload();

  auto endpoints = co_await resolveBy(host, port, deadline);
  const auto executor = co_await asio::this_coro::executor;
  if (!secure) {
    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    auto answer = co_await exchange(stream, stream, request, deadline, maxBodyBytes);
    boost::system::error_code ignored;
    // The answer is already complete here, so a failed shutdown must not turn it into an error.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return answer;
  }
  // Declared before the stream, so it is released after it.
  auto context = RelayServiceTLS::context();
  ssl::stream<beast::tcp_stream> stream(executor, *context);
  // Names the host to the server in the handshake, so that a server with several certificates can
  // choose the right one. It has to be set before the handshake starts.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  // Matches the certificate against the host that was looked up. The handshake calls it, so it too
  // must be installed first.
  stream.set_verify_callback(ssl::host_name_verification(host));
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, beast::get_lowest_layer(stream), request, deadline, maxBodyBytes);
}

}  // namespace

// The text is copied here so that `what()` can return it without allocating.
RendezvousNetworkError::RendezvousNetworkError(const boost::system::error_code& code)
    : boost::system::system_error(code), message_(code.message()) {}

const char* RendezvousNetworkError::what() const noexcept { return message_.c_str(); }

bool isSecureWebScheme(std::string_view scheme) { return equalsIgnoringCase(scheme, "https"); }

void requireSecureUnlessLoopback(const boost::urls::url_view& url) {
  if (!equalsIgnoringCase(url.scheme(), "http") && !equalsIgnoringCase(url.scheme(), "ws")) return;
  bool loopback = false;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      loopback = url.host_ipv4_address().is_loopback();
      break;
    case boost::urls::host_type::ipv6:
      loopback = url.host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name:
      loopback = equalsIgnoringCase(url.host_name(), "localhost");
      break;
    default:
      break;
  }
  if (!loopback) throw TransportError::connectionFailed(std::string(clearTextRefusal));
}

asio::awaitable<RendezvousHTTPAnswer> performRendezvousRequest(http::verb method, boost::urls::url url,
                                                               std::optional<std::string> jsonBody,
                                                               std::chrono::steady_clock::duration timeout,
                                                               std::size_t maxBodyBytes,
                                                               std::vector<std::pair<std::string, std::string>> headerFields) {
  // One point in time, not a time-out per step: of 15 s, a lookup that takes 4 s leaves 11 s for
  // everything after it.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  boost::system::error_code failure;
  try {
    co_return co_await performUnguarded(method, url, std::move(jsonBody), deadline, maxBodyBytes,
                                        std::move(headerFields));
  } catch (const boost::system::system_error& e) {
    // `co_await` is not allowed inside a handler, so the code is kept and dealt with below.
    failure = e.code();
  }
  // Cancelling makes the pending operation fail with an ordinary error code. Asking for the
  // cancellation state first keeps that from being reported as a network failure.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
  throw RendezvousNetworkError(failure);
}

}  // namespace zanvo
