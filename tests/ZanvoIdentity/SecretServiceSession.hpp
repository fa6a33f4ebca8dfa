#pragma once

#include "support/TestEnvironment.hpp"

#include <functional>
#include <string>
#include <sys/types.h>

namespace zanvo::testing {

/// A private D-Bus session bus with an unlocked gnome-keyring Secret Service
/// on it, in a temporary HOME and XDG_RUNTIME_DIR. Both daemons are stopped
/// by PID when the object goes away. `ready()` is false (with a failed
/// assertion naming the cause) when they could not be started.
class SecretServiceSession {
 public:
  SecretServiceSession();
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  bool ready() const { return ready_; }
  std::string busAddress() const { return "unix:path=" + (root_.path() / "run" / "bus").string(); }
  std::string home() const { return (root_.path() / "home").string(); }
  std::string runtimeDir() const { return (root_.path() / "run").string(); }

  /// Runs `body` in a child process whose environment points at this
  /// session (as a second start of the application would), and returns what
  /// it returned, or "crashed" / "error: …". libsecret keeps its connection
  /// for the life of a process, so each start gets a process of its own.
  std::string runAsNewProcess(const std::function<std::string()>& body) const;

  /// The same with the session bus at `busAddress`, for a bus that is absent.
  static std::string runWithBus(const std::string& busAddress, const std::string& home,
                                const std::string& runtimeDir, const std::function<std::string()>& body);

 private:
  TemporaryDirectory root_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  bool ready_ = false;
};

}  // namespace zanvo::testing
