#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellimor {

/// Why a web sign-in ended without a callback URL.
struct WebAuthFailure {
  /// The person closed or cancelled the sign-in (no message is shown).
  bool cancelledLogin = false;
  /// The platform's error domain and code, for the log.
  std::string domain;
  int64_t code = 0;
  std::string description;
};

/// One web sign-in in progress; dropping it (or `cancel()`) stops waiting
/// for its callback, after which its completion is never called.
class WebAuthSession {
 public:
  virtual ~WebAuthSession() = default;
  virtual void cancel() = 0;
};

/// Shows the account service's sign-in page and hands back the callback URL
/// that the page ends with. The application's implementation opens the
/// system browser and receives the URL in the callback scheme through the
/// running instance; tests follow the service's redirect themselves.
class WebAuth {
 public:
  /// Called once, on any thread: the callback URL, or a failure.
  using Completion = std::function<void(std::optional<std::string> callbackURL, std::optional<WebAuthFailure> failure)>;

  virtual ~WebAuth() = default;

  /// Starts showing `startURL` and waits for a URL in `callbackScheme` (in
  /// any letter case). Returns nothing when the page could not be shown
  /// (then `completion` is never called).
  virtual std::unique_ptr<WebAuthSession> start(const boost::urls::url& startURL, const std::string& callbackScheme,
                                                Completion completion) = 0;
};

}  // namespace pellimor
