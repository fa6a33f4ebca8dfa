#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace zanvo {

/// One answer of the rendezvous service as it came off the wire.
struct RendezvousHTTPAnswer {
  unsigned statusCode = 0;
  std::string body;
};

/// Performs one HTTP/1.1 request on a fresh connection (TLS with
/// `RelayServiceTLS` for "https", plain TCP for "http", in any letter case).
/// `jsonBody`, when given, is sent with "Content-Type: application/json".
/// `idleTimeout` bounds each step (name lookup, connect, handshake, write,
/// read) that makes no progress. Answers whose body exceeds `maxBodyBytes`
/// fail as a network error.
///
/// Throws `TransportError::connectionFailed("Non-HTTP rendezvous response")`
/// when the URL's scheme is neither http nor https, `CancellationError` when
/// the calling coroutine is cancelled, and `boost::system::system_error` for
/// any network, TLS, time-out or HTTP framing failure (the platform error).
boost::asio::awaitable<RendezvousHTTPAnswer> performRendezvousRequest(
    boost::beast::http::verb method, boost::urls::url url, std::optional<std::string> jsonBody,
    std::chrono::steady_clock::duration idleTimeout, std::size_t maxBodyBytes = 1 << 20);

/// True when `scheme` is "https" in any letter case.
bool isSecureWebScheme(std::string_view scheme);

}  // namespace zanvo
