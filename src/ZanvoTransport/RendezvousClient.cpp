#include "ZanvoTransport/RendezvousClient.hpp"

#include "ZanvoRFB/RFBCutTextEncoding.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RendezvousHTTP.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/system/system_error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <optional>
#include <string_view>
#include <utility>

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

// The longest service text passed on, in characters (Unicode scalars).
constexpr std::size_t maxServiceTextCharacters = 300;

// What becomes of one character (one UTF-8 sequence) of a service text.
enum class CharacterFate { keep, space, drop };

CharacterFate fateOf(std::string_view c) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(c[i]); };
  // C0 controls and DEL; C1 controls (U+0080-U+009F).
  if (c.size() == 1) return byte(0) < 0x20 || byte(0) == 0x7F ? CharacterFate::space : CharacterFate::keep;
  if (c.size() == 2 && byte(0) == 0xC2 && byte(1) <= 0x9F) return CharacterFate::space;
  // U+061C, the Arabic letter mark.
  if (c.size() == 2 && byte(0) == 0xD8 && byte(1) == 0x9C) return CharacterFate::drop;
  if (c.size() == 3 && byte(0) == 0xE2 && byte(1) == 0x80) {
    // U+2028 and U+2029 break lines; U+200E, U+200F and U+202A-U+202E set
    // or override the direction of what follows.
    if (byte(2) == 0xA8 || byte(2) == 0xA9) return CharacterFate::space;
    if (byte(2) == 0x8E || byte(2) == 0x8F || (byte(2) >= 0xAA && byte(2) <= 0xAE)) return CharacterFate::drop;
  }
  // U+2066-U+2069, the direction isolates.
  if (c.size() == 3 && byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9) {
    return CharacterFate::drop;
  }
  return CharacterFate::keep;
}

std::size_t sequenceLength(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The service's text as one line a person can be shown: control characters
// and line breaks become spaces, direction marks and overrides go, runs of
// spaces shrink to one, and a long text is cut to `maxServiceTextCharacters`
// ending in an ellipsis. Nothing for text that is not UTF-8.
std::optional<std::string> serviceText(std::string_view body) {
  if (!isValidUTF8(ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()))) return std::nullopt;
  std::string line;
  std::size_t characters = 0;
  std::size_t cutAt = 0;  // the end of the first 299 characters
  bool spacePending = false;
  const auto append = [&](std::string_view c) {
    line += c;
    if (++characters == maxServiceTextCharacters - 1) cutAt = line.size();
  };
  for (std::size_t i = 0; i < body.size();) {
    const std::string_view c = body.substr(i, sequenceLength(static_cast<unsigned char>(body[i])));
    i += c.size();
    const CharacterFate fate = fateOf(c);
    if (fate == CharacterFate::drop) continue;
    if (fate == CharacterFate::space || c == " ") {
      spacePending = !line.empty();
      continue;
    }
    if (characters + (spacePending ? 2 : 1) > maxServiceTextCharacters) {
      line.resize(cutAt);
      return line + "\u2026";
    }
    if (std::exchange(spacePending, false)) append(" ");
    append(c);
  }
  return line;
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
  auto message = serviceText(body);
  throw TransportError::rendezvousHTTP(static_cast<int>(statusCode),
                                       message ? std::move(*message) : "HTTP " + std::to_string(statusCode));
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
  // Kept to an hour: a larger (or not-a-number) count would overflow the
  // clock's duration.
  const double seconds = timeoutSeconds > 0 ? std::min(timeoutSeconds, 3600.0) : 0.0;
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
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
