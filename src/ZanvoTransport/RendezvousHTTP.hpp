#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zanvo {

/// One answer of the rendezvous service as it came off the wire.
struct RendezvousHTTPAnswer {
  unsigned statusCode = 0;
  std::string body;
};

/// The platform error of a failed rendezvous request: a
/// `boost::system::system_error` with the failure's code, whose text is the
/// code's message alone (no category, source file or function), since it
/// reaches the user.
class RendezvousNetworkError : public boost::system::system_error {
 public:
  explicit RendezvousNetworkError(const boost::system::error_code& code);
  const char* what() const noexcept override;

 private:
  std::string message_;
};

/// Performs one HTTP/1.1 request on a fresh connection (TLS with
/// `RelayServiceTLS` for "https", plain TCP for "http", in any letter case).
/// `jsonBody`, when given, is sent with "Content-Type: application/json";
/// `headerFields` are added as they are (name, value).
/// `timeout` bounds the whole request, from the name lookup to the last
/// byte of the answer, however the service paces its bytes. Answers whose
/// body and chunk extensions together exceed `maxBodyBytes` fail as a
/// network error.
///
/// Throws `TransportError::connectionFailed("Non-HTTP rendezvous response")`
/// when the URL's scheme is neither http nor https, the refusal of
/// `requireSecureUnlessLoopback` for http outside loopback, `CancellationError` when
/// the calling coroutine is cancelled, and `RendezvousNetworkError` for any
/// network, TLS, time-out or HTTP framing failure (the platform error).
boost::asio::awaitable<RendezvousHTTPAnswer> performRendezvousRequest(
    boost::beast::http::verb method, boost::urls::url url, std::optional<std::string> jsonBody,
    std::chrono::steady_clock::duration timeout, std::size_t maxBodyBytes = 1 << 20,
    std::vector<std::pair<std::string, std::string>> headerFields = {});

/// True when `scheme` is "https" in any letter case.
bool isSecureWebScheme(std::string_view scheme);

/// What a clear-text rendezvous or relay address outside loopback fails with.
inline constexpr std::string_view clearTextRefusal = "Refused clear-text rendezvous address outside loopback";

/// Clear text (http, ws) carries the codes, tickets and relay frames for
/// anyone on the path to read or change, so it is only allowed to a
/// loopback address ("localhost", 127.0.0.0/8, ::1), where a local test
/// double runs. Throws `TransportError::connectionFailed(clearTextRefusal)`
/// for a clear-text URL to any other host; other URLs pass.
void requireSecureUnlessLoopback(const boost::urls::url_view& url);

}  // namespace zanvo
