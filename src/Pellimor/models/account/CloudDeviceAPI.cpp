/*
 * Sends JSON requests to an account service and turns the answers into records or exceptions. The
 * named operations choose a path and a string body and go through request, which encodes the body,
 * adds the bearer token, sends, and passes the answer to decodeAnswer. createConnectionRequest
 * yields the identifier that waitForConnectionCode polls and that answerConnectionRequest or
 * publishConnectionFailure writes to. The DELETE operations run through swallowingFailure, so a
 * failed clean-up does not stop their callers, while the other operations let failures out.
 */
#include "Pellimor/models/account/CloudDeviceAPI.hpp"

#include "Pellimor/models/account/BrandConfig.hpp"
#include "Pellimor/models/account/CloudAccountDiagnostics.hpp"
#include "Pellimor/models/account/CloudDevicesError.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RendezvousHTTP.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/beast/http/verb.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace pellimor {

namespace {

// Built once, on first use; the language guards the initialisation of a local static against
// concurrent callers.
const zanvo::Logger& logger() {
  static const zanvo::Logger instance(std::string(BrandConfig::logSubsystem), "CloudDevices");
  return instance;
}

// What reaches the account service's caller of a failed request: the status
// rules for answers, everything else as it came.
template <class T>
T decodeAnswer(const zanvo::RendezvousHTTPAnswer& answer) {
  if (answer.statusCode >= 200 && answer.statusCode <= 299) return decodeCloudAnswer<T>(answer.body);
  // Settled before the body is looked at, so a 401 that carries a message still asks for sign-in
  // instead of becoming denied.
  if (answer.statusCode == 401) throw CloudDevicesError::signInRequired();
  // The denied error thrown here is not a CloudDataError, so the handler lets it pass and catches
  // only a body that does not decode. A 403 with {"message":"No"} gives denied("No"); a 500 with
  // an HTML page gives unavailable.
  try {
    throw CloudDevicesError::denied(decodeCloudAnswer<ErrorResponse>(answer.body).message);
  } catch (const CloudDataError&) {
    throw CloudDevicesError::unavailable();
  }
}

// Runs a request whose failure is only logged; cancellation still ends the caller.
asio::awaitable<void> swallowingFailure(asio::awaitable<Acknowledgment> body, zanvo::LogLevel level,
                                        std::string_view format) {
  std::exception_ptr failure;
  try {
    // An asio awaitable does not start until it is awaited, so the whole request, body encoding
    // included, runs inside this try.
    co_await std::move(body);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Has to come before the logging: if cancellation were swallowed, a cancelled caller would carry
  // on with its next step.
  if (zanvo::Task::isCancellation(failure)) std::rethrow_exception(failure);
  const std::string description = describeFailure(failure);
  logger().log(level, format, zanvo::logPrivate(description));
}

std::string requestPath(const boost::uuids::uuid& id) { return "requests/" + lowercaseUUID(id); }

}  // namespace

// The steady clock does not jump when the system time is set, so a deadline computed from it stays
// valid through the wait.
CloudWaitClock CloudWaitClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::duration d) { return zanvo::sleepFor(d); }};
}

// Edits a copy of the base, because `segments` is a view that changes the URL it came from. With
// the base path "/api/" and the path "requests/ab", the segments "api" and "" become "api", "v1",
// "account", "requests", "ab", which gives "/api/v1/account/requests/ab".
boost::urls::url CloudDeviceAPI::urlFor(const std::string& path) const {
  boost::urls::url url = relayURL;
  url.remove_query();
  url.remove_fragment();
  auto segments = url.segments();
  // A base ending in "/" has an empty last segment; the join adds one "/".
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back("v1");
  segments.push_back("account");
  if (!path.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  url.set_path_absolute(true);
  return url;
}

// The arguments are taken by value because the coroutine starts only when awaited and then
// suspends; references to a caller's temporaries could dangle by then.
template <class T>
asio::awaitable<T> CloudDeviceAPI::request(std::string path, std::string method,
                                           std::optional<CloudRequestBody> body) const {
  // Written before anything is sent, so a body that cannot be written sends nothing.
  std::optional<std::string> encoded;
  if (body) encoded = encodeCloudBody(*body);
  std::vector<std::pair<std::string, std::string>> headers;
  if (token) headers.emplace_back("Authorization", "Bearer " + *token);
  const boost::urls::url url = urlFor(path);
  zanvo::RendezvousHTTPAnswer answer;
  try {
    answer = co_await zanvo::performRendezvousRequest(http::string_to_verb(method), url, std::move(encoded),
                                                      requestTimeout, 1 << 20, std::move(headers));
  } catch (const zanvo::TransportError& e) {
    // Only a base URL of another scheme (or clear text off loopback) gets
    // here: there is no HTTP answer to judge.
    throw CloudDevicesError::unavailable();
  }
  co_return decodeAnswer<T>(answer);
}

// The template's body is in this source file, so other files can link only against the answer
// types instantiated here. A new one needs a line here and a decodeCloudAnswer specialisation.
template asio::awaitable<TokenResponse> CloudDeviceAPI::request<TokenResponse>(std::string, std::string,
                                                                              std::optional<CloudRequestBody>) const;
template asio::awaitable<Acknowledgment> CloudDeviceAPI::request<Acknowledgment>(
    std::string, std::string, std::optional<CloudRequestBody>) const;
template asio::awaitable<ConnectionResponse> CloudDeviceAPI::request<ConnectionResponse>(
    std::string, std::string, std::optional<CloudRequestBody>) const;
template asio::awaitable<CloudRequestState> CloudDeviceAPI::request<CloudRequestState>(
    std::string, std::string, std::optional<CloudRequestBody>) const;
template asio::awaitable<std::vector<CloudDevice>> CloudDeviceAPI::request<std::vector<CloudDevice>>(
    std::string, std::string, std::optional<CloudRequestBody>) const;
template asio::awaitable<std::vector<CloudConnectRequest>> CloudDeviceAPI::request<std::vector<CloudConnectRequest>>(
    std::string, std::string, std::optional<CloudRequestBody>) const;

asio::awaitable<void> CloudDeviceAPI::revokeSession() const {
  co_await swallowingFailure(request<Acknowledgment>("session", "DELETE"), zanvo::LogLevel::defaultLevel,
                             "Could not revoke the directory session: {}");
}

asio::awaitable<void> CloudDeviceAPI::clearHostListing() const {
  co_await swallowingFailure(request<Acknowledgment>("host", "DELETE"), zanvo::LogLevel::defaultLevel,
                             "Could not clear the host listing: {}");
}

asio::awaitable<boost::uuids::uuid> CloudDeviceAPI::createConnectionRequest(std::string hostID) const {
  // Braced temporaries inside a co_await trip g++ 12: build the body first.
  CloudRequestBody body;
  body.emplace("hostID", std::move(hostID));
  ConnectionResponse answer = co_await request<ConnectionResponse>("requests", "POST", std::move(body));
  boost::uuids::uuid id = answer.id;
  co_return id;
}

asio::awaitable<std::string> CloudDeviceAPI::waitForConnectionCode(boost::uuids::uuid requestID,
                                                                   CloudWaitClock clock) const {
  // The deadline is tested only after a pause, so at least one read is made. If reads took no time
  // they would fall at 0, 0.8 and so on up to 29.6 s, 38 in all, and the check at 30.4 s would
  // throw. A read begun before the deadline may end after it, and its code is still returned.
  const auto deadline = clock.now() + codeWaitLimit;
  const std::string path = requestPath(requestID);
  for (;;) {
    const CloudRequestState state = co_await request<CloudRequestState>(path, "GET");
    if (state.error) throw CloudDevicesError::denied(*state.error);
    // With neither an error nor a code the request is still open; `state` is not consulted.
    if (state.code) co_return *state.code;
    co_await clock.sleep(codeWaitPause);
    if (clock.now() >= deadline) throw CloudDevicesError::connectionTimedOut();
  }
}

// Only the presence and type of the answer's "ok" member are checked, by the decoding; its value
// is not looked at here.
asio::awaitable<void> CloudDeviceAPI::answerConnectionRequest(boost::uuids::uuid requestID, std::string code) const {
  CloudRequestBody body;
  body.emplace("code", std::move(code));
  co_await request<Acknowledgment>(requestPath(requestID), "PUT", std::move(body));
}

asio::awaitable<void> CloudDeviceAPI::publishConnectionFailure(boost::uuids::uuid requestID, std::string text) const {
  CloudRequestBody body;
  // Cutting between characters rather than bytes matters: half a character would not be valid
  // UTF-8, and encoding the body would then throw instead of reporting the failure.
  body.emplace("error", prefixOfCharacters(text, 300));
  co_await request<Acknowledgment>(requestPath(requestID), "PUT", std::move(body));
}

asio::awaitable<void> CloudDeviceAPI::closeConnectionRequest(boost::uuids::uuid requestID) const {
  co_await swallowingFailure(request<Acknowledgment>(requestPath(requestID), "DELETE"), zanvo::LogLevel::debug,
                             "Could not close the device request: {}");
}

// Each round takes one lead byte and the continuation bytes (10xxxxxx) after it. For "aéb", bytes
// 61 C3 A9 62, and a count of 2, `at` goes to 1, then to 2 and past A9 to 3, so "aé" is returned.
// A shorter text comes back whole, and a count of 0 gives an empty string.
std::string prefixOfCharacters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
    ++at;
    // Continuation bytes belong to the character before them.
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

}  // namespace pellimor
