#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace pellimor {

/// Receives the web sign-in's callback URL in the running instance. The
/// browser opens a URL of the application's scheme by starting the
/// application a second time (the `.desktop` file's scheme handler); that
/// launch hands the URL over here (`forwardSignInCallback`) and ends.
///
/// The server listens on the socket "sign-in-callback" in a folder of the
/// user's runtime folder ($XDG_RUNTIME_DIR/Pellimor, made 0700). It takes
/// from each connection one line of at most 8 KiB, refuses a peer of
/// another user (checked with SO_PEERCRED, whatever the folder's mode) and
/// passes on only a URL whose scheme is the application's (in any letter
/// case); everything else is dropped unread. Lives on the GUI thread.
class SignInCallbackServer final : public QObject {
 public:
  using Receiver = std::function<void(std::string url)>;

  explicit SignInCallbackServer(std::string scheme, QObject* parent = nullptr);
  ~SignInCallbackServer() override;

  /// $XDG_RUNTIME_DIR/Pellimor (the temporary folder + "/Pellimor-<uid>" without one).
  static std::filesystem::path defaultFolder();
  static constexpr const char* socketName = "sign-in-callback";

  /// Listens in `folder` (created 0700 when missing; refused unless it is
  /// the user's own folder without access for others). A stale socket of an
  /// earlier run is replaced. Returns false when it cannot listen.
  bool listen(const std::filesystem::path& folder = defaultFolder());
  /// Where accepted URLs go (one receiver at a time; none drops them).
  void setReceiver(Receiver receiver);
  /// How many connections were refused (another user's, an overlong line, another scheme).
  int refusedCount() const { return refused_; }

 private:
  void acceptPending();
  void readFrom(QLocalSocket* socket);

  std::string scheme_;
  std::unique_ptr<QLocalServer> server_;
  Receiver receiver_;
  int refused_ = 0;
};

/// For a launch that was given a callback URL: hands `url` to the running
/// instance's server in `folder` and returns true once it is written; false
/// when no instance listens there (this launch is then the only one).
/// Blocks for at most `timeoutMs`.
bool forwardSignInCallback(const std::string& url,
                           const std::filesystem::path& folder = SignInCallbackServer::defaultFolder(),
                           int timeoutMs = 3000);

}  // namespace pellimor
