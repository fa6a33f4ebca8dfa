#pragma once

#include "Pellimor/models/account/CloudRecords.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pellimor {

/// The monotonic clock of the connection-code wait; tests put a clock of
/// their own here so that the 30 s deadline passes without waiting.
struct CloudWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
  /// `steady_clock` and a cancellable `sleepFor`.
  static CloudWaitClock system();
};

/// The client of the account service: its base URL and, once signed in, the
/// session's bearer token. A plain value that keeps no state between calls;
/// every operation is one HTTP request (the code wait repeats one) made in
/// the calling coroutine on a fresh connection, bounded by `requestTimeout`,
/// with no cache, cookie or retry. Cancelling the caller cancels the request.
///
/// Failures of every request (see `request`): `CloudDevicesError::
/// signInRequired` on 401 whatever the body; `denied(message)` for any other
/// status outside 200-299 whose body is {"message": text}; `unavailable` for
/// such a status without a readable message and for a base URL that is not
/// http or https; `CloudDataError` for a success answer that does not decode
/// or a body that cannot be written (then nothing is sent); the network's own
/// errors (`zanvo::RendezvousNetworkError`, time-out included) and
/// `CancellationError` pass through unchanged.
struct CloudDeviceAPI {
  boost::urls::url relayURL;
  std::optional<std::string> token;

  /// How long one request may take, from the name lookup to the answer's
  /// last byte; tests may shorten it.
  static inline std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(10);
  /// The code wait's limit and the pause between its reads.
  static constexpr std::chrono::seconds codeWaitLimit{30};
  static constexpr std::chrono::milliseconds codeWaitPause{800};

  /// The URL of `path` (relative to "v1/account"; empty for the account
  /// itself): the base URL's path, one "/", "v1/account", and "/" + `path`
  /// when not empty; slashes in `path` separate segments, and characters a
  /// path may not hold are percent-encoded. The base's query is dropped.
  boost::urls::url urlFor(const std::string& path) const;

  /// One request: `method` ("GET", "PUT", …) to `urlFor(path)`, with
  /// "Authorization: Bearer <token>" when there is a token and, with a
  /// body, "Content-Type: application/json" and the body; without a body
  /// neither. A 2xx answer is decoded as `T` (`decodeCloudAnswer`).
  template <class T>
  boost::asio::awaitable<T> request(std::string path, std::string method,
                                    std::optional<CloudRequestBody> body = std::nullopt) const;

  /// DELETE "session". Never throws but `CancellationError`; a failure is
  /// logged ("Could not revoke the directory session: %s").
  boost::asio::awaitable<void> revokeSession() const;
  /// DELETE "host". Never throws but `CancellationError`; a failure is
  /// logged ("Could not clear the host listing: %s").
  boost::asio::awaitable<void> clearHostListing() const;
  /// POST "requests" {"hostID"}: the new request's identifier.
  boost::asio::awaitable<boost::uuids::uuid> createConnectionRequest(std::string hostID) const;
  /// Reads GET "requests/<lower-case id>" at once and then every 0.8 s:
  /// a state with "error" fails with `denied(error)` (also when it carries
  /// a code), one with "code" returns the code; once 30 s have passed since
  /// the first read (taken before it), `connectionTimedOut`. A failed read
  /// ends the wait with its failure; cancellation ends it at its next step.
  boost::asio::awaitable<std::string> waitForConnectionCode(boost::uuids::uuid requestID,
                                                            CloudWaitClock clock = CloudWaitClock::system()) const;
  /// PUT "requests/<lower-case id>" {"code"}; the acknowledgment is discarded.
  boost::asio::awaitable<void> answerConnectionRequest(boost::uuids::uuid requestID, std::string code) const;
  /// PUT "requests/<lower-case id>" {"error": the first 300 characters of `text`}.
  boost::asio::awaitable<void> publishConnectionFailure(boost::uuids::uuid requestID, std::string text) const;
  /// DELETE "requests/<lower-case id>". Never throws but `CancellationError`;
  /// a failure is logged at debug level ("Could not close the device request: %s").
  boost::asio::awaitable<void> closeConnectionRequest(boost::uuids::uuid requestID) const;

  bool operator==(const CloudDeviceAPI& other) const {
    return relayURL.buffer() == other.relayURL.buffer() && token == other.token;
  }
};

/// The first `count` characters (code points) of UTF-8 `text`.
std::string prefixOfCharacters(const std::string& text, std::size_t count);

}  // namespace pellimor
