#pragma once

#include "Pellimor/models/account/WebAuth.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellimor::testing {

/// The web sign-in of tests: it asks the service's start URL without
/// following the redirect (HTTPS under the test CA) and hands the
/// `Location` to the completion, on a thread of its own, after `edit` (a
/// browser that lower-cases the scheme, a tampered state) has had its way.
/// It can also keep the completion for the test to call, or refuse to start.
class FakeWebAuth final : public WebAuth {
 public:
  enum class Mode { followRedirect, hold, refuse };

  explicit FakeWebAuth(std::string caCertificatePEM) : ca_(std::move(caCertificatePEM)) {}
  ~FakeWebAuth() override;

  std::unique_ptr<WebAuthSession> start(const boost::urls::url& startURL, const std::string& callbackScheme,
                                        Completion completion) override;

  void setMode(Mode mode) { mode_ = mode; }
  /// Changes the callback URL before it is delivered; none delivers nothing.
  void setEdit(std::function<std::optional<std::string>(const std::string&)> edit) { edit_ = std::move(edit); }

  /// The service's redirect for `url`, as a browser would see it.
  std::optional<std::string> fetchLocation(const boost::urls::url& url) const;

  // What the last start was given, and what it saw.
  std::size_t startCount() const;
  boost::urls::url lastStartURL() const;
  std::string lastScheme() const;
  /// The location the last followed redirect named (before the edit).
  std::optional<std::string> lastLocation() const;
  bool lastSessionCancelled() const;
  /// Calls the completion a `hold` start kept.
  void complete(std::optional<std::string> url, std::optional<WebAuthFailure> failure);
  /// Waits for the threads of followed redirects.
  void join();

 private:
  struct Shared {
    std::mutex mutex;
    bool cancelled = false;
  };
  class Session;

  std::string ca_;
  Mode mode_ = Mode::followRedirect;
  std::function<std::optional<std::string>(const std::string&)> edit_;
  mutable std::mutex mutex_;
  std::size_t starts_ = 0;
  boost::urls::url lastURL_;
  std::string lastScheme_;
  std::optional<std::string> lastLocation_;
  std::shared_ptr<Shared> lastShared_;
  Completion held_;
  std::vector<std::thread> threads_;
};

}  // namespace pellimor::testing
