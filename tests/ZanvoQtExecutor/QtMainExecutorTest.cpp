/*
 * Checks that a coroutine spawned on a QtMainExecutor resumes on the thread running the Qt event
 * loop, even after waiting on a timer that belongs to an io_context run elsewhere. The test thread
 * sits in app.exec() while ioThread runs io; the coroutine records its thread id at three points,
 * then ends the loop. The ids are compared after ioThread has been joined.
 */
#include "ZanvoQtExecutor/QtMainExecutor.hpp"

#include "ZanvoSupport/Task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace pellimor {
namespace {

TEST(QtMainExecutorTest, CoroutineResumesOnTheGuiThreadAfterAnIoContextTimer) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  asio::io_context io;
  // Without the guard io.run() could return before the coroutine has started its timer, and
  // nothing would then complete the wait.
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });

  const auto guiThread = std::this_thread::get_id();
  std::thread::id beforeTimer, afterTimer, afterSleep;
  bool finished = false;

  asio::any_io_executor main = QtMainExecutor(&app, io);
  // State goes in as parameters: the coroutine outlives this statement.
  struct Seen {
    std::thread::id& beforeTimer;
    std::thread::id& afterTimer;
    std::thread::id& afterSleep;
    bool& finished;
  };
  asio::co_spawn(main, [](asio::io_context& io, Seen seen) -> asio::awaitable<void> {
    seen.beforeTimer = std::this_thread::get_id();
    asio::steady_timer timer(io, 10ms);  // an io_context timer
    co_await timer.async_wait(asio::use_awaitable);
    seen.afterTimer = std::this_thread::get_id();
    co_await zanvo::sleepFor(5ms);  // a timer made from the main executor itself
    seen.afterSleep = std::this_thread::get_id();
    seen.finished = true;
    QCoreApplication::quit();
  }(io, Seen{beforeTimer, afterTimer, afterSleep, finished}), asio::detached);

  // Turns a coroutine that never resumes into a nonzero rc after ten seconds instead of a hang.
  QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(1); });
  const int rc = app.exec();

  // Must be read before join(), which leaves an empty id that would pass the EXPECT_NE below
  // whatever happened.
  const auto ioThreadId = ioThread.get_id();
  work.reset();
  io.stop();
  ioThread.join();

  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(beforeTimer, guiThread);
  EXPECT_EQ(afterTimer, guiThread);
  EXPECT_EQ(afterSleep, guiThread);
  EXPECT_NE(ioThreadId, guiThread);
}

}  // namespace
}  // namespace pellimor
