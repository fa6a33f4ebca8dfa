/*
 * Runs a web sign-in from opening the page to a published session. Starting one makes a fresh
 * nonce and state, opens the start URL through the platform's web session and arms a time-out. The
 * browser's answer is posted to the main actor, matched against the current attempt, checked
 * against the state and then exchanged for an account token. Two counters guard the awaits: the
 * attempt number drops answers for a finished sign-in, and the account generation drops a token
 * that arrives after the account changed. Paths that end a started sign-in go through the same
 * reset, which clears the web session, the signing-in flag and the time-out.
 */
#include "Pellimor/models/account/BrandConfig.hpp"
#include "Pellimor/models/account/CloudAccountDiagnostics.hpp"
#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/models/account/CloudDevicesError.hpp"
#include "Pellimor/models/account/CloudSignInLabel.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Log.hpp"

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

// g++ 12 reports the coroutine frames of Asio awaitables as freed by a
// mismatched operator delete when a frame holds a Boost.URL value; Asio
// allocates and frees those frames with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;

namespace pellimor {

namespace {

// Writes the high four bits of each byte first, so byte 0xA7 becomes "a7" and the output is
// exactly twice the input length.
std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Folds only A to Z, so the result does not depend on the process locale; bytes outside ASCII must
// match exactly.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first query item named `name`: absent, present without a value, or its value.
struct QueryItem {
  bool present = false;
  std::optional<std::string> value;
};
// Later duplicates are ignored: for "state=a&state=b" the result is "a". A bare "state" gives
// present without a value, while "state=" gives an empty string.
QueryItem firstItem(const boost::urls::url_view& url, std::string_view name) {
  for (auto param : url.params()) {
    if (param.key != name) continue;
    if (!param.has_value) return {true, std::nullopt};
    return {true, std::string(param.value)};
  }
  return {};
}

// Whether the callback names this application's sign-in end point and this
// attempt. URL schemes compare without regard to case (browsers and
// xdg-open may hand the scheme back lower-cased); host, path and state are
// compared exactly.
bool isValidCallback(const std::optional<boost::urls::url_view>& url, const std::string& state) {
  if (!url || !equalsIgnoringASCIICase(url->scheme(), BrandConfig::bundleIdentifier)) return false;
  if (!url->has_authority() || url->encoded_host() != "account") return false;
  if (url->encoded_path() != "/apple") return false;
  // Only the first "state" counts, so a missing or valueless one fails even if a later duplicate
  // would match.
  const QueryItem returned = firstItem(*url, "state");
  return returned.value && *returned.value == state;
}

}  // namespace

std::string CloudAccountModel::randomHexToken() {
  unsigned char bytes[32];
  // RAND_bytes reports success only with 1. Throwing here keeps unfilled stack bytes from becoming
  // a token, and in beginBrowserSignIn() it happens before any sign-in state has changed.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The system random generator failed");
  return hexOf(bytes, sizeof bytes);
}

// The start URL carries this digest, while the raw nonce goes out only in the later "sign-in"
// request. Label, order and the ":" separator are all part of the hashed input, so changing any of
// them changes the digest.
std::string CloudAccountModel::hashedSignInNonce(const std::string& nonce) const {
  const std::string input = std::string(cloudSignInDigestLabel) + nonce + ":" + fingerprint_;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return hexOf(digest, sizeof digest);
}

void CloudAccountModel::beginBrowserSignIn() {
  if (isSigningIn_) return;
  cloudAccountLogger().info("Browser Apple sign-in starting");
  const std::string nonce = randomHexToken();
  const std::string state = randomHexToken();
  boost::urls::url startURL = CloudDeviceAPI{relayBaseURL_, std::nullopt}.urlFor("apple-start");
  startURL.params().append({"nonce", hashedSignInNonce(nonce)});
  startURL.params().append({"state", state});

  // Ties the completion and the time-out to this start. If attempt 1 is cancelled and attempt 2
  // begins, a late answer still carries 1 and is dropped, although a web session is present again.
  const uint64_t attempt = ++signInAttempt_;
  WebAuth::Completion completion = [alive = Alive(alive_), executor = services_.mainActor, attempt, nonce, state](
                                       std::optional<std::string> url, std::optional<WebAuthFailure> failure) {
    // Posting instead of handling in place means that even a completion invoked from inside
    // start() is looked at only after webSignIn_ has been assigned below. The weak reference is
    // locked on the main actor, so a model that is gone is never touched.
    asio::post(executor, [alive, executor, attempt, nonce, state, url = std::move(url),
                          failure = std::move(failure)]() mutable {
      CloudAccountModel* self = lock(alive);
      if (self == nullptr) return;
      self->keep(zanvo::Task::start(
          executor, callbackTask(alive, attempt, std::move(url), std::move(failure), nonce, state)));
    });
  };
  setErrorMessage(std::nullopt);
  std::unique_ptr<WebAuthSession> session;
  if (services_.webAuth) {
    session = services_.webAuth->start(startURL, std::string(BrandConfig::bundleIdentifier), std::move(completion));
  }
  // Without a WebAuth, or when it returns no session, the sign-in counts as not started: the flag
  // stays false, the user gets the unavailable message and no time-out is armed.
  const bool started = session != nullptr;
  webSignIn_ = std::move(session);
  observers_.notify(Field::webSignIn);
  setSigningIn(started);
  cloudAccountLogger().info("Browser Apple sign-in started={}", zanvo::logPublic(started ? 1 : 0));
  if (!started) {
    setErrorMessage(std::string(CloudDevicesError::unavailable().what()));
    return;
  }
  // A closed browser tab never calls back: the attempt ends on its own.
  signInTimeout_ = zanvo::Task::start(services_.mainActor,
                                      signInTimeoutTask(Alive(alive_), attempt, services_.signInTimeout));
}

// Works only while the browser is awaited. Once the callback is being handled webSignIn_ is empty,
// so a running exchange is not interrupted.
void CloudAccountModel::cancelSignIn() {
  if (!webSignIn_) return;
  cloudAccountLogger().info("Browser Apple sign-in canceled before its callback");
  webSignIn_->cancel();
  resetSignIn();
}

// Can be called repeatedly: observers hear of webSignIn only if there was a session to drop, and
// the time-out is cancelled only while it runs.
void CloudAccountModel::resetSignIn() {
  if (webSignIn_) {
    webSignIn_.reset();
    observers_.notify(Field::webSignIn);
  }
  setSigningIn(false);
  if (signInTimeout_.isRunning()) signInTimeout_.cancel();
}

// Static, holding only a weak reference, because the model may be gone when the wait ends. It acts
// only if its own attempt is still waiting for the browser.
asio::awaitable<void> CloudAccountModel::signInTimeoutTask(Alive alive, uint64_t attempt,
                                                           std::chrono::steady_clock::duration timeout) {
  co_await zanvo::sleepFor(timeout);
  CloudAccountModel* self = lock(alive);
  if (self == nullptr || self->signInAttempt_ != attempt || !self->webSignIn_) co_return;
  cloudAccountLogger().info("Browser Apple sign-in timed out");
  self->webSignIn_->cancel();
  self->resetSignIn();
}

asio::awaitable<void> CloudAccountModel::callbackTask(Alive alive, uint64_t attempt, std::optional<std::string> url,
                                                      std::optional<WebAuthFailure> failure, std::string nonce,
                                                      std::string state) {
  CloudAccountModel* self = lock(alive);
  // An attempt that was cancelled or timed out, or replaced by a newer one,
  // takes no callback any more.
  if (self == nullptr || self->signInAttempt_ != attempt || !self->webSignIn_) co_return;
  co_await self->handleBrowserCallback(std::move(url), std::move(failure), std::move(nonce), std::move(state));
}

asio::awaitable<void> CloudAccountModel::handleBrowserCallback(std::optional<std::string> callbackURL,
                                                               std::optional<WebAuthFailure> failure,
                                                               std::string nonce, std::string state) {
  // The browser's part is over; what follows runs on this side.
  if (webSignIn_) {
    // Dropping the session first makes a second callback for this attempt return early in
    // callbackTask(). isSigningIn_ stays true, so no new sign-in can start during the exchange.
    webSignIn_.reset();
    observers_.notify(Field::webSignIn);
  }
  if (signInTimeout_.isRunning()) signInTimeout_.cancel();
  // The parsed view points into callbackURL's characters, so that string must stay unchanged for
  // as long as components is used.
  std::optional<boost::urls::url_view> components;
  if (callbackURL) {
    auto parsed = boost::urls::parse_uri(*callbackURL);
    if (parsed) components = *parsed;
  }
  logBrowserCallback(components);
  const auto fail = [this](const char* line) {
    cloudAccountLogger().error(line);
    setErrorMessage(std::string(CloudDevicesError::unavailable().what()));
    resetSignIn();
  };
  // A cancelled login ends without a message. Other failures are logged and continue to the
  // validation, which fails and sets the message when no URL came with them.
  if (failure) {
    logSignInFailure("browser-completion", *failure);
    if (failure->cancelledLogin) {
      resetSignIn();
      co_return;
    }
  }
  if (!isValidCallback(components, state)) {
    fail("Browser Apple callback failed target or state validation");
    co_return;
  }
  const QueryItem error = firstItem(*components, "error");
  // An "error" item without a value is not treated as an error here; such a callback still needs a
  // proof to go on.
  if (error.value) {
    if (*error.value == "canceled") {
      cloudAccountLogger().info("Apple canceled browser authorization");
      resetSignIn();
    } else {
      fail("Apple browser authorization unavailable");
    }
    co_return;
  }
  const QueryItem proof = firstItem(*components, "proof");
  if (!proof.value || proof.value->empty()) {
    fail("Browser Apple callback missing proof");
    co_return;
  }
  CloudRequestBody members;
  members.emplace("browserProof", *proof.value);
  members.emplace("state", state);
  // Holding the exception lets success and failure both reach the resetSignIn() at the end.
  std::exception_ptr exchangeFailure;
  try {
    co_await completeBrowserSignIn(std::move(members), std::move(nonce), std::nullopt);
  } catch (...) {
    exchangeFailure = std::current_exception();
  }
  if (exchangeFailure) {
    logSignInFailure("browser-exchange", exchangeFailure);
    setErrorMessage(describeFailure(exchangeFailure));
  }
  resetSignIn();
}

asio::awaitable<void> CloudAccountModel::completeBrowserSignIn(CloudRequestBody members, std::string nonce,
                                                               std::optional<std::string> appleUserID) {
  // Taking a new generation invalidates account work begun under the old one, and the copy below
  // is compared after the request to see whether the account changed during it.
  bumpGeneration();
  const uint64_t generation = accountGeneration_;
  members["nonce"] = std::move(nonce);
  members["fingerprint"] = fingerprint_;
  const CloudDeviceAPI anonymous{relayBaseURL_, std::nullopt};
  const TokenResponse answer = co_await anonymous.request<TokenResponse>("sign-in", "POST", std::move(members));
  const CloudAccountSession session{answer.token, answer.expiresAt, std::move(appleUserID)};
  const CloudDeviceAPI fresh{relayBaseURL_, session.token};
  if (generation != accountGeneration_) {
    // Signed out or into another account meanwhile: this token must not live on.
    co_await fresh.revokeSession();
    throw zanvo::CancellationError();
  }
  // C++ does not allow co_await inside a catch handler, so the exception is kept until the token
  // has been revoked and then rethrown unchanged.
  std::exception_ptr saveFailure;
  try {
    saveSession(session);
  } catch (...) {
    saveFailure = std::current_exception();
  }
  if (saveFailure) {
    co_await fresh.revokeSession();
    std::rethrow_exception(saveFailure);
  }
  setSession(session);
  cloudAccountLogger().info("Apple sign-in saved account session");
  // Runs after the session is published because the list request needs its token. A failed refresh
  // sets errorMessage and does not turn the sign-in into a failure.
  co_await refreshDevices();
}

}  // namespace pellimor
