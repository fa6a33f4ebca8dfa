#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace zanvo::testing {

/// A program the test starts and ends by its PID (SIGTERM, then SIGKILL).
/// Its stdout and stderr go to `logPath`; with `displayFd`, file descriptor
/// 3 of the child is a pipe whose first line `readDisplayLine` returns (the
/// X servers' -displayfd).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& logPath, bool displayFd = false,
               const std::vector<std::string>& extraEnvironment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// The first line written to fd 3, or nothing within `limit`.
  std::optional<std::string> readDisplayLine(std::chrono::milliseconds limit);
  /// Waits for the exit within `limit`; the exit status, or nothing.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
  int displayRead_ = -1;
  bool exited_ = false;
};

/// Runs `argv` to completion within `limit`, returning its exit status and
/// stdout (nothing on time-out, after killing it).
std::optional<std::pair<int, std::string>> runProgram(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit);

}  // namespace zanvo::testing
