#pragma once

#include "Pellimor/models/account/WebAuth.hpp"

#include <memory>

namespace pellimor {

class SignInCallbackServer;

/// The web sign-in of the desktop: the start page opens in the system
/// browser (`QDesktopServices::openUrl`), and the callback URL comes back
/// through `server` when the browser hands it to a second launch of the
/// application. One sign-in waits at a time; a newer one replaces it.
/// Lives on the GUI thread with the server.
class DesktopWebAuth final : public WebAuth {
 public:
  explicit DesktopWebAuth(SignInCallbackServer& server);
  ~DesktopWebAuth() override;

  std::unique_ptr<WebAuthSession> start(const boost::urls::url& startURL, const std::string& callbackScheme,
                                        Completion completion) override;

  struct Pending;

 private:
  SignInCallbackServer& server_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace pellimor
