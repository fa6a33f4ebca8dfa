#include "ZanvoTransport/RendezvousClient.hpp"

#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RendezvousHTTP.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/system/system_error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

// g++ 12 reports the coroutine frames of Asio awaitables as freed by a
// mismatched operator delete when a frame holds a Boost.URL value; Asio
// allocates and frees those frames with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;

namespace zanvo {

namespace {

bool isValidUTF8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string encodeBody(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    throw ControlEnvelopeError::encodingFailed();
  }
}

template <class Record>
asio::awaitable<Record> postJSON(nlohmann::json body, urls::url url, std::chrono::steady_clock::duration timeout) {
  std::optional<std::string> text = encodeBody(body);
  auto answer = co_await performRendezvousRequest(http::verb::post, std::move(url), std::move(text), timeout);
  RendezvousClient::validate(answer.statusCode, answer.body);
  const auto* data = reinterpret_cast<const uint8_t*>(answer.body.data());
  co_return decodeRendezvousAnswer<Record>(ByteView(data, answer.body.size()));
}

}  // namespace

std::chrono::milliseconds RendezvousClient::joinRetryDelays[2] = {std::chrono::milliseconds(250),
                                                                  std::chrono::milliseconds(600)};

urls::url RendezvousClient::appendingPath(urls::url_view base, std::initializer_list<std::string_view> segments) {
  urls::url url(base);
  auto path = url.segments();
  if (!path.empty() && path.back().empty()) path.pop_back();
  for (auto segment : segments) path.push_back(segment);
  return url;
}

unsigned RendezvousClient::validate(unsigned statusCode, const std::string& body) {
  if (statusCode >= 200 && statusCode <= 299) return statusCode;
  std::string message = isValidUTF8(body) ? body : "HTTP " + std::to_string(statusCode);
  throw TransportError::rendezvousHTTP(static_cast<int>(statusCode), std::move(message));
}

bool RendezvousClient::isRetryable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return false;
  } catch (const TransportError& e) {
    if (e.kind() != TransportError::Kind::rendezvousHTTP) return false;
    return e.statusCode() == 429 || e.statusCode() >= 500;
  } catch (const boost::system::system_error& e) {
    return e.code() != asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<RelayRegisteredSession> RendezvousClient::registerSession(RelayRegistrationParams params) {
  auto body = makeRegisterPayload(params);
  auto url = appendingPath(params.baseURL, {"v1", "sessions"});
  const std::chrono::steady_clock::duration timeout = registerTimeout;
  co_return co_await postJSON<RelayRegisteredSession>(std::move(body), std::move(url), timeout);
}

asio::awaitable<RelaySessionStatus> RendezvousClient::fetchSessionStatus(urls::url baseURL, std::string sessionId) {
  auto url = appendingPath(baseURL, {"v1", "sessions", sessionId});
  std::optional<std::string> noBody;
  const std::chrono::steady_clock::duration timeout = statusTimeout;
  auto answer = co_await performRendezvousRequest(http::verb::get, std::move(url), std::move(noBody), timeout);
  validate(answer.statusCode, answer.body);
  const auto* data = reinterpret_cast<const uint8_t*>(answer.body.data());
  co_return decodeRendezvousAnswer<RelaySessionStatus>(ByteView(data, answer.body.size()));
}

asio::awaitable<void> RendezvousClient::deleteSession(urls::url baseURL, std::string sessionId,
                                                      double timeoutSeconds) {
  auto url = appendingPath(baseURL, {"v1", "sessions", sessionId});
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
  try {
    std::optional<std::string> noBody;
    (void)co_await performRendezvousRequest(http::verb::delete_, std::move(url), std::move(noBody), timeout);
  } catch (const CancellationError&) {
    throw;
  } catch (...) {
    // Deletion is best effort: an unexpired session simply runs out.
  }
}

asio::awaitable<RelayJoinedSession> RendezvousClient::joinSession(RelayJoinParams params) {
  const auto body = makeJoinPayload(params);
  const auto url = appendingPath(params.baseURL, {"v1", "sessions", "join"});
  co_await throwIfCancelled();
  const std::chrono::steady_clock::duration timeout = joinTimeout;
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      nlohmann::json attemptBody = body;
      urls::url attemptURL = url;
      co_return co_await postJSON<RelayJoinedSession>(std::move(attemptBody), std::move(attemptURL), timeout);
    } catch (...) {
      failure = std::current_exception();
    }
    if (attempt == 3 || !isRetryable(failure)) std::rethrow_exception(failure);
    const std::chrono::steady_clock::duration pause = joinRetryDelays[attempt - 1];
    co_await sleepFor(pause);
    co_await throwIfCancelled();
  }
}

urls::url RendezvousClient::makeWebSocketURL(urls::url_view baseURL, const std::string& sessionId,
                                             const std::string& role, const std::string& ticket) {
  if (!baseURL.has_authority() || baseURL.encoded_host().empty()) {
    throw TransportError::connectionFailed("Invalid relay base URL");
  }
  urls::url url = appendingPath(baseURL, {"v1", "relay", sessionId});
  const bool plain = baseURL.has_scheme() && [&] {
    std::string scheme(baseURL.scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http";
  }();
  url.set_scheme(plain ? "ws" : "wss");
  url.remove_query();
  url.remove_fragment();
  // Only unreserved characters stay as they are: a "+" or "&" in a ticket
  // must reach the service as itself, whatever query decoding it applies.
  std::string query = "role=" + urls::encode(role, urls::unreserved_chars) +
                      "&ticket=" + urls::encode(ticket, urls::unreserved_chars);
  url.set_encoded_query(query);
  return url;
}

}  // namespace zanvo
