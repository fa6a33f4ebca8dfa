/*
 * Runs external programs for the tests with fork and execve, sending their output to a log file
 * and, on request, a pipe back to the parent. The constructor starts the child, waitExit polls for
 * its end and notes it in exited_, and stop relies on that flag before it signals the PID.
 * runProgram wraps this for one-shot commands, with a temporary file as the log.
 */
#include "ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zanvo::testing {

namespace {

// The result points into the strings, so the vector must stay alive and unchanged while it is
// used. The closing null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath, bool displayFd,
                           const std::vector<std::string>& extraEnvironment) {
  int pipeFds[2] = {-1, -1};
  if (displayFd && ::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = argv;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& e : extraEnvironment) env.push_back(e);
  // Both arrays are built before the fork, so the child need not allocate memory between fork and
  // execve.
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The pipe goes to fd 3 first, so the log cannot take that number.
    if (displayFd) {
      ::close(pipeFds[0]);
      if (pipeFds[1] != 3) {
        ::dup2(pipeFds[1], 3);
        ::close(pipeFds[1]);
      }
    }
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
      if (log > 3) ::close(log);
    }
    ::setpgid(0, 0);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  // The parent drops its copy of the write end; otherwise readDisplayLine would never see end of
  // file after the child dies.
  if (displayFd) {
    ::close(pipeFds[1]);
    displayRead_ = pipeFds[0];
  }
}

ChildProcess::~ChildProcess() {
  stop();
  if (displayRead_ >= 0) ::close(displayRead_);
}

std::optional<std::string> ChildProcess::readDisplayLine(std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{displayRead_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms, as the time left may have run below zero by now and a negative timeout makes
    // poll wait without end.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    char c = 0;
    if (::read(displayRead_, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void ChildProcess::stop() {
  // A reaped PID may already belong to another process, so it must not be signalled.
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGTERM);
  if (!waitExit(std::chrono::milliseconds(2000))) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::milliseconds(2000));
  }
}

std::optional<std::pair<int, std::string>> runProgram(const std::vector<std::string>& argv,
                                                      std::chrono::milliseconds limit) {
  char path[] = "/tmp/pellimor-run-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::optional<int> status;
  {
    // The block ends the child before its log is read.
    ChildProcess child(argv, path);
    status = child.waitExit(limit);
  }
  std::string output;
  if (FILE* f = std::fopen(path, "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) output.append(buffer, n);
    std::fclose(f);
  }
  ::unlink(path);
  if (!status) return std::nullopt;
  return std::make_pair(*status, output);
}

}  // namespace zanvo::testing
