/*
 * Builds the sandbox in steps that depend on each other: configuration files, network namespace,
 * bus, environment variable, daemon. A failed check leaves its reason in `problem_` and ends the
 * constructor early; the destructor still runs later and passes over processes, namespace and
 * folder that were never made. Long-running children start with `spawn` and end with `stop`, short
 * commands go through `runToEnd`. The names carry the process id, so there can be one sandbox per
 * process at a time.
 */
#include "support/relay/AvahiSandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace zanvo::testing {

namespace {

// Gives the child's pid, or -1 if it could not be started. Output goes to /dev/null, so callers
// learn of later trouble only from the exit status or by polling. The argument pointers refer into
// `argv`, which outlives the call.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int runToEnd(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks with SIGTERM, polls for about 2 seconds (200 times 10 ms), then kills. If the loop already
// collected the child, the second `waitpid` gives -1 rather than 0 and the kill is skipped, so a
// reused pid is not hit.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

template <class Predicate>
bool waitFor(Predicate ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

AvahiSandbox::AvahiSandbox() {
  if (geteuid() != 0) {
    problem_ = "needs root to make a network namespace for avahi-daemon";
    return;
  }
  folder_ = std::filesystem::temp_directory_path() / ("pellimor-avahi-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder_);
  namespaceName_ = "pellimor-mdns-" + std::to_string(getpid());
  const auto bus = folder_ / "bus";
  std::ofstream(folder_ / "sysbus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      << "<busconfig><type>system</type><listen>unix:path=" << bus.string()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
  std::ofstream(folder_ / "avahi.conf") << "[server]\nhost-name=pellimor-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                                           "allow-interfaces=lo\nenable-dbus=yes\n[wide-area]\n"
                                           "enable-wide-area=no\n[publish]\npublish-hinfo=no\n"
                                           "publish-workstation=no\n";
  if (runToEnd({"ip", "netns", "add", namespaceName_}) != 0) {
    problem_ = "ip netns add failed";
    return;
  }
  // A new network namespace starts with its loopback interface down, and the daemon is limited to
  // that interface.
  runToEnd({"ip", "-n", namespaceName_, "link", "set", "lo", "up"});
  busPid_ = spawn({"dbus-daemon", "--config-file=" + (folder_ / "sysbus.conf").string(), "--nofork", "--nopidfile"});
  if (busPid_ < 0 || !waitFor([&] { return std::filesystem::exists(bus); }, std::chrono::seconds(5))) {
    problem_ = "dbus-daemon did not start";
    return;
  }
  const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  hadBusAddress_ = previous != nullptr;
  if (previous) previousBusAddress_ = previous;
  const std::string address = "unix:path=" + bus.string();
  // Set before the daemon starts: it and the `dbus-send` below inherit this environment and find
  // the private bus through it.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  std::filesystem::create_directories("/run/avahi-daemon");
  // `ip netns exec` also gives the command its own mount namespace, so the tmpfs covers the run
  // folder for this daemon only. With `exec` the shell becomes the daemon, so `stop` signals the
  // daemon itself.
  daemonPid_ = spawn({"ip", "netns", "exec", namespaceName_, "sh", "-c",
                      "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " +
                          (folder_ / "avahi.conf").string() + " --no-drop-root --no-chroot --no-rlimits"});
  const bool running = waitFor(
      [&] {
        // The pipeline's exit status is that of grep, so 0 means the daemon answered with the
        // awaited state.
        return runToEnd({"sh", "-c",
                         "dbus-send --system --print-reply=literal --dest=org.freedesktop.Avahi / "
                         "org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'"}) == 0;
      },
      std::chrono::seconds(10));
  if (!running) problem_ = "avahi-daemon did not reach the running state";
}

AvahiSandbox::~AvahiSandbox() {
  // The daemon goes before the bus it is connected to, and both before the namespace.
  stop(daemonPid_);
  stop(busPid_);
  if (!namespaceName_.empty()) runToEnd({"ip", "netns", "del", namespaceName_});
  if (hadBusAddress_) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", previousBusAddress_.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace zanvo::testing
