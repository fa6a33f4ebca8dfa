// The clipboard bridge over Qt's CLIPBOARD selection on a real Xvfb, with
// xclip as the other application that copies and pastes.
#include <gtest/gtest.h>

#include "Pellimor/models/host/MacClipboardBridge.hpp"
#include "Pellimor/platform/QtPasteboard.hpp"
#include "ZanvoQtExecutor/QtMainExecutor.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

// Last: Xlib's macros (Status, None) clash with Qt's headers.
#include "XvfbServer.hpp"

namespace pellimor {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the GUI thread's event loop until `done` holds or `limit` passes.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}
void spinFor(std::chrono::milliseconds time) {
  spinUntil([] { return false; }, time);
}

TEST(QtClipboardBridge, ReadsOtherApplicationsCopiesAndNeverEchoesItsOwnWrite) {
  const auto xclip = zanvo::testing::requireProgram("xclip", "xclip");
  if (xclip.empty()) return;
  testing::XvfbServer server(320, 240);
  ASSERT_TRUE(server.ok()) << "Xvfb did not start";
  qputenv("DISPLAY", QByteArray::fromStdString(server.display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "PellimorClipboardTests";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  zanvo::testing::TemporaryDirectory dir;
  auto copyWithXclip = [&](const std::string& text, const std::string& file) {
    std::ofstream(dir.path() / file) << text;
    return std::make_unique<zanvo::testing::ChildProcess>(
        std::vector<std::string>{xclip, "-selection", "clipboard", "-quiet", "-i", (dir.path() / file).string()},
        (dir.path() / (file + ".log")).string(), false, std::vector<std::string>{"DISPLAY=" + server.display()});
  };
  {
    auto pasteboard = std::make_shared<QtPasteboard>(QGuiApplication::clipboard());
    MacClipboardBridge bridge(QtMainExecutor(&app, io), pasteboard);
    std::vector<std::string> reported;
    bridge.start([&](const std::string& text) { reported.push_back(text); });

    // Another application copies: the text is read on the next poll.
    auto first = copyWithXclip("copied elsewhere \u00E9\u20AC", "first.txt");
    EXPECT_TRUE(spinUntil([&] { return !reported.empty(); }, 3s)) << "the copy was not noticed";
    EXPECT_EQ(reported, (std::vector<std::string>{"copied elsewhere \u00E9\u20AC"}));

    // Text from the viewer goes onto the clipboard and does not come back.
    bridge.writeText("from the viewer");
    std::future<std::optional<std::pair<int, std::string>>> pasted = std::async(std::launch::async, [&] {
      return zanvo::testing::runProgram({xclip, "-selection", "clipboard", "-o"}, 5s);
    });
    spinUntil([&] { return pasted.wait_for(0s) == std::future_status::ready; }, 6s);
    const auto paste = pasted.get();
    ASSERT_TRUE(paste.has_value());
    EXPECT_EQ(paste->second, "from the viewer") << "another application pastes what the viewer sent";
    spinFor(1200ms);  // two polling cycles
    EXPECT_EQ(reported.size(), 1u) << "our own write was reported as a local copy";
    EXPECT_TRUE(first->waitExit(3s).has_value()) << "xclip keeps the selection it should have lost";

    // Empty text is absorbed; the next real copy is reported.
    auto empty = copyWithXclip("", "empty.txt");
    spinFor(1200ms);
    EXPECT_EQ(reported.size(), 1u) << "empty text was reported";
    auto last = copyWithXclip("after the empty one", "last.txt");
    EXPECT_TRUE(spinUntil([&] { return reported.size() == 2; }, 3s));
    if (reported.size() == 2) {
      EXPECT_EQ(reported[1], "after the empty one");
    }
    bridge.stop();
    EXPECT_TRUE(spinUntil([&] { return !bridge.isPolling(); }, 3s));
  }
  // Work queued for the GUI thread must run before the application goes.
  spinFor(50ms);
  work.reset();
  ioThread.join();
}

}  // namespace
}  // namespace pellimor
