#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace zanvo::testing {

/// A private mDNS world for one test program: a D-Bus system bus on a socket
/// in a temporary folder and an avahi-daemon inside a network namespace of
/// its own that sees only the loopback interface. The process's
/// DBUS_SYSTEM_BUS_ADDRESS points at that bus while the sandbox lives.
/// Needs root (network namespaces, a tmpfs for the daemon's run folder).
class AvahiSandbox {
 public:
  /// Starts bus and daemon and waits until the daemon is running. On
  /// failure `ready()` is false and `problem()` says why.
  AvahiSandbox();
  ~AvahiSandbox();
  AvahiSandbox(const AvahiSandbox&) = delete;
  AvahiSandbox& operator=(const AvahiSandbox&) = delete;

  bool ready() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  std::filesystem::path folder_;
  std::string namespaceName_;
  std::string previousBusAddress_;
  bool hadBusAddress_ = false;
  pid_t busPid_ = -1;
  pid_t daemonPid_ = -1;
  std::string problem_;
};

}  // namespace zanvo::testing
