/*
 * Opens the sign-in page in the browser and completes the waiting sign-in when the callback server
 * delivers a URL. The waiting completion sits in a shared `Pending`, which the returned session
 * sees only weakly, so an old session cannot cancel a newer sign-in.
 */
#include "Pellimor/platform/DesktopWebAuth.hpp"

#include "Pellimor/platform/SignInCallbackServer.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace pellimor {

struct DesktopWebAuth::Pending {
  Completion completion;
};

namespace {

class DesktopSession final : public WebAuthSession {
 public:
  explicit DesktopSession(std::weak_ptr<DesktopWebAuth::Pending> pending) : pending_(std::move(pending)) {}
  ~DesktopSession() override { cancel(); }
  void cancel() override {
    // Clears the completion without calling it: a cancelled sign-in gets no answer.
    if (auto pending = pending_.lock()) pending->completion = nullptr;
  }

 private:
  std::weak_ptr<DesktopWebAuth::Pending> pending_;
};

}  // namespace

DesktopWebAuth::DesktopWebAuth(SignInCallbackServer& server) : server_(server) {
  server_.setReceiver([this](std::string url) {
    if (!pending_ || !pending_->completion) return;
    // One callback per sign-in: a second URL finds nobody waiting.
    Completion completion = std::move(pending_->completion);
    // Cleared before the call, since the completion may itself start another sign-in.
    pending_->completion = nullptr;
    completion(std::move(url), std::nullopt);
  });
}

// The receiver captures `this`, and the server may live on.
DesktopWebAuth::~DesktopWebAuth() { server_.setReceiver(nullptr); }

std::unique_ptr<WebAuthSession> DesktopWebAuth::start(const boost::urls::url& startURL, const std::string&,
                                                      Completion completion) {
  const QUrl url(QString::fromStdString(std::string(startURL.buffer())), QUrl::StrictMode);
  // On failure an earlier sign-in stays pending.
  if (!url.isValid() || !QDesktopServices::openUrl(url)) return nullptr;
  pending_ = std::make_shared<Pending>(Pending{std::move(completion)});
  return std::make_unique<DesktopSession>(pending_);
}

}  // namespace pellimor
