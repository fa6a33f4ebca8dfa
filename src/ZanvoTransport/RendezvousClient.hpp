#pragma once

#include "ZanvoTransport/RendezvousRecords.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <exception>
#include <string>

namespace zanvo {

/// The client of the rendezvous service that pairs a host and a viewer for a
/// relay session: stateless operations that run in the calling coroutine.
/// The base URL always comes from the caller. No credential besides the code
/// and the tickets is sent.
///
/// Errors common to the requests: `TransportError::rendezvousHTTP(status,
/// body text)` for an answer outside 200-299 (see `validate`),
/// `ControlEnvelopeError::encodingFailed` when a request body cannot be
/// written (nothing is sent), `ControlEnvelopeError::decodingFailed` when an
/// answer does not decode (see `decodeRendezvousAnswer`),
/// `RendezvousNetworkError` (a `boost::system::system_error`) for a network
/// or time-out failure, `TransportError::connectionFailed("Non-HTTP
/// rendezvous response")` for a base URL that is not http or https, and
/// `CancellationError`.
class RendezvousClient {
 public:
  /// How long each request may take as a whole, from the name lookup to the
  /// answer's last byte (a join's attempts each have their own).
  static constexpr std::chrono::seconds registerTimeout{15};
  static constexpr std::chrono::seconds statusTimeout{10};
  static constexpr std::chrono::seconds joinTimeout{15};

  /// POST base + "v1/sessions": registers a relay session for this host.
  static boost::asio::awaitable<RelayRegisteredSession> registerSession(RelayRegistrationParams params);

  /// GET base + "v1/sessions/<id>"; an expired or unknown session gives
  /// `rendezvousHTTP` with status 404.
  static boost::asio::awaitable<RelaySessionStatus> fetchSessionStatus(boost::urls::url baseURL,
                                                                       std::string sessionId);

  /// DELETE base + "v1/sessions/<id>" within `timeoutSeconds` (at most an
  /// hour), best effort: never throws, except `CancellationError` when the
  /// caller is cancelled.
  static boost::asio::awaitable<void> deleteSession(boost::urls::url baseURL, std::string sessionId,
                                                    double timeoutSeconds);

  /// POST base + "v1/sessions/join", up to 3 attempts: a retryable failure
  /// (see `isRetryable`) is tried again after 250 ms, then after 600 ms; the
  /// last failure, or the first that is not retryable, is thrown.
  static boost::asio::awaitable<RelayJoinedSession> joinSession(RelayJoinParams params);

  /// The relay WebSocket URL: the base path + "v1/relay/<sessionId>", scheme
  /// "ws" for an "http" base (any case) and "wss" otherwise, query exactly
  /// "role" then "ticket" (the base's query is dropped).
  /// Throws `TransportError::connectionFailed("Invalid relay base URL")` when
  /// the base has no host.
  static boost::urls::url makeWebSocketURL(boost::urls::url_view baseURL, const std::string& sessionId,
                                           const std::string& role, const std::string& ticket);

  /// The status code of an answer in 200-299; throws `rendezvousHTTP` for
  /// any other status. Its message is the body as one line of plain text:
  /// control characters and line breaks become spaces, direction overrides
  /// are dropped, runs of spaces shrink to one, and a text longer than 300
  /// characters is cut to 299 and an ellipsis. A body that is not UTF-8
  /// gives "HTTP <status>".
  static unsigned validate(unsigned statusCode, const std::string& body);

  /// Whether a failed join attempt is tried again: 429, 500 and above, and
  /// network errors are; cancellation, other statuses, other transport
  /// errors and decoding errors are not.
  static bool isRetryable(const std::exception_ptr& error);

  /// Pauses between join attempts (after the first, after the second); tests
  /// may shorten them.
  static std::chrono::milliseconds joinRetryDelays[2];

  /// `base` with `segments` appended to its path (a trailing empty segment of
  /// the base is dropped first, so no slash is doubled).
  static boost::urls::url appendingPath(boost::urls::url_view base, std::initializer_list<std::string_view> segments);
};

}  // namespace zanvo
