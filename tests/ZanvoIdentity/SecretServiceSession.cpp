/*
 * Starts a private D-Bus daemon and a gnome-keyring daemon for tests and runs code in forked
 * children that see only that bus. The constructor brings the daemons up in order, since the
 * keyring needs the bus, and sets ready_ once the secrets name has an owner. Results travel from
 * child to parent as text through a pipe. The destructor stops the daemons in reverse order.
 */
#include "SecretServiceSession.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zanvo::testing {

namespace {

using namespace std::chrono_literals;

// Builds the environment for a child without changing this process's own. Inherited entries with
// an overridden key are dropped before the new ones are appended, so no key appears twice.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    // The display variables are dropped even without an override, so a daemon cannot open a window
    // on the desktop running the tests.
    bool replaced = key == "DISPLAY" || key == "WAYLAND_DISPLAY";
    for (const auto& [k, v] : overrides) replaced = replaced || k == key;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

// Starts `argv` with `env`; when `input` is given, it is written to the
// child's standard input, which is then closed. Output goes to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const char* input) {
  // The arrays borrow the characters of argv and env, which stay alive for the whole call, and
  // must end in a null pointer.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input && pipe(pipeFds) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    // If the child kept the write end open, it would hold its own standard input open and never
    // see it end.
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno, so any nonzero result is
  // turned into pid -1, which callers test for.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pipeFds[0] >= 0) {
    close(pipeFds[0]);
    if (pid > 0) {
      const std::string text(input);
      // The input is a few bytes and fits in the pipe's buffer, so this write does not wait for
      // the child to read.
      [[maybe_unused]] const ssize_t written = write(pipeFds[1], text.data(), text.size());
    }
    close(pipeFds[1]);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  // A signal handled during the wait interrupts waitpid without the child having ended, so the
  // call is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and gives -1, which no caller mistakes for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t& pid) {
  // The guard matters beyond skipping unstarted daemons: kill with 0 signals the whole process
  // group, and with -1 every process it may reach. Resetting pid below makes a second call do
  // nothing.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitExit(pid);
  pid = -1;
}

}  // namespace

SecretServiceSession::SecretServiceSession() {
  if (requireProgram("dbus-daemon", "dbus").empty() || requireProgram("dbus-send", "dbus").empty() ||
      requireProgram("gnome-keyring-daemon", "gnome-keyring").empty()) {
    return;
  }
  std::filesystem::create_directories(root_.path() / "home");
  std::filesystem::create_directories(root_.path() / "run");
  // The XDG rules require the runtime directory to be accessible to its owner only.
  chmod(runtimeDir().c_str(), 0700);
  const auto env = environmentWith(
      {{"HOME", home()}, {"XDG_RUNTIME_DIR", runtimeDir()}, {"DBUS_SESSION_BUS_ADDRESS", busAddress()}});

  busPid_ = spawn({"dbus-daemon", "--session", "--address=" + busAddress(), "--nofork", "--nopidfile"}, env, nullptr);
  const auto socket = root_.path() / "run" / "bus";
  // Both waits share this deadline: if the bus takes 3 of the 10 seconds, 7 are left for the
  // keyring.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (busPid_ > 0 && !std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (busPid_ <= 0 || !std::filesystem::exists(socket)) {
    ADD_FAILURE() << "dbus-daemon did not start";
    return;
  }
  // The unlock password must not be empty, or no login collection is made.
  keyringPid_ = spawn({"gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"}, env, "test");
  while (keyringPid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    // NameHasOwner activates nothing, unlike a call to the service itself.
    const pid_t probe = spawn({"sh", "-c",
                               "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
                               "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                               "string:org.freedesktop.secrets | grep -q true"},
                              env, nullptr);
    // The shell returns the status of grep, the last command in the pipe, so 0 means the reply
    // contained true.
    if (probe > 0 && waitExit(probe) == 0) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "gnome-keyring-daemon did not take org.freedesktop.secrets";
}

SecretServiceSession::~SecretServiceSession() {
  // The keyring is a client of the bus, so it goes first. This also cleans up after a constructor
  // that gave up halfway, as pids never set are still -1.
  stop(keyringPid_);
  stop(busPid_);
}

std::string SecretServiceSession::runAsNewProcess(const std::function<std::string()>& body) const {
  return runWithBus(busAddress(), home(), runtimeDir(), body);
}

std::string SecretServiceSession::runWithBus(const std::string& busAddress, const std::string& home,
                                             const std::string& runtimeDir,
                                             const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "error: pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    // From here to _exit this is the child, a copy of the test process. Its environment changes do
    // not reach the parent.
    close(fds[0]);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    unsetenv("DISPLAY");
    std::string result;
    // An exception leaving this block would unwind into the child's copy of the test runner, so it
    // is sent back as text.
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("error: ") + e.what();
    }
    std::size_t at = 0;
    while (at < result.size()) {
      // write may take only part of the data, so the loop continues from where it stopped.
      const ssize_t n = write(fds[1], result.data() + at, result.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    // _exit skips exit handlers and static destructors, which belong to the parent's test run.
    _exit(0);
  }
  // The parent has to drop its write end, or the read loop would never see the end of the data.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  // Reading comes before waiting: a child with more output than the pipe holds would block in
  // write while the parent waited for it to exit. After a failed fork no writer is left, so the
  // loop ends at once and the result is "crashed".
  close(fds[0]);
  if (pid < 0 || waitExit(pid) != 0) return "crashed";
  return out;
}

}  // namespace zanvo::testing
