/*
 * Exercises the listener that takes sign-in URLs from a second launch over a socket in a private
 * folder. The server runs on the test's own thread and works while the event loop turns, so
 * forwards meant to arrive run on a second thread and the foreign peer is a forked child. Accepted
 * URLs land in `received` through the receiver callback, refused ones raise `refusedCount()`, and
 * `processUntil` turns the loop while the tests wait for either.
 */
#include "Pellimor/platform/SignInCallbackServer.hpp"

#include "support/TestEnvironment.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace pellimor {
namespace {

// Static, because Qt keeps references to argc and argv for the application's lifetime and allows
// one application object per process.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "sign-in-callback-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

class SignInCallbackServerTest : public ::testing::Test {
 protected:
  SignInCallbackServerTest() { application(); }

  // Runs the event loop until `done` holds or 10 s have passed.
  bool processUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Evaluates `done` once more after the loop, so a predicate with side effects must cope with a
    // further call after it has succeeded.
    return done();
  }

  // Forwards from another thread, as a second launch would from its own process.
  bool forward(const std::string& url) {
    bool delivered = false;
    std::thread launch([&] { delivered = forwardSignInCallback(url, folder); });
    // The server needs this thread's event loop to take the connection, so the loop turns before
    // the join.
    processUntil([&] { return !launch.joinable() || delivered; });
    launch.join();
    return delivered;
  }

  // Declared before `folder`, which is built from its path, and destroyed after `server`.
  zanvo::testing::TemporaryDirectory root;
  std::filesystem::path folder = root.path() / "Pellimor";
  SignInCallbackServer server{"org.pellimor.Pellimor"};
  std::vector<std::string> received;
};

TEST_F(SignInCallbackServerTest, ASecondLaunchHandsOverOnlyURLsOfTheSchemeInAnyCase) {
  EXPECT_FALSE(forwardSignInCallback("org.pellimor.Pellimor://account/apple?state=s", folder, 500))
      << "nobody listens yet";
  ASSERT_TRUE(server.listen(folder));
  server.setReceiver([this](std::string url) { received.push_back(std::move(url)); });
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_TRUE(forward("org.pellimor.Pellimor://account/apple?state=a&proof=b"));
  EXPECT_TRUE(forward("org.pellimor.pellimor://account/apple?state=c&proof=d"));
  // True here means handed over, not accepted: this URL merely contains the scheme, and the next
  // one's scheme has one letter too many, so both count as refused.
  EXPECT_TRUE(forward("https://evil.example/?org.pellimor.Pellimor:"));
  EXPECT_TRUE(forward("org.pellimor.Pellimorx://account/apple"));
  ASSERT_TRUE(processUntil([&] { return received.size() == 2 && server.refusedCount() == 2; }));
  EXPECT_EQ(received, (std::vector<std::string>{"org.pellimor.Pellimor://account/apple?state=a&proof=b",
                                                "org.pellimor.pellimor://account/apple?state=c&proof=d"}));
  // A newline ends a URL on the socket, so one inside the URL fails although the server is
  // listening.
  EXPECT_FALSE(forwardSignInCallback("org.pellimor.Pellimor://a\nb", folder, 500));
}

TEST_F(SignInCallbackServerTest, AFolderOthersCanEnterIsRefused) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_FALSE(server.listen(folder));
}

TEST_F(SignInCallbackServerTest, APeerOfAnotherUserIsRefusedEvenWhereItCanReachTheSocket) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_TRUE(server.listen(folder));
  server.setReceiver([this](std::string url) { received.push_back(std::move(url)); });
  // A folder someone opened up by mistake: the socket's own check still holds.
  ::chmod(root.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder / SignInCallbackServer::socketName).c_str(), 0777);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user ID is dropped, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / SignInCallbackServer::socketName).string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    const std::string line = "org.pellimor.Pellimor://account/apple?state=x&proof=y\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(5);
    char byte;
    (void)::read(fd, &byte, 1);  // until the server hangs up
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(processUntil([&] { return server.refusedCount() == 1; }));
  int status = 0;
  // WNOHANG keeps the loop turning until the child is reaped. The extra check in `processUntil`
  // then finds no child, so the outcome is read from `status`, not from the return value.
  processUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not even connect";
  EXPECT_TRUE(received.empty());
  ::chmod(root.path().c_str(), 0700);
}

}  // namespace
}  // namespace pellimor
