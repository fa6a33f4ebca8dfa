/*
 * Runs a clipboard bridge over an in-memory pasteboard and checks which changes reach its
 * callback. The fixture owns the event loop, the pasteboard and a bridge built with a 5 ms
 * interval. Nothing polls until a test runs the loop through cycles() or awaitReports(), on the
 * test's own thread. A test therefore changes the pasteboard, runs the loop, and then compares the
 * texts collected in `reported`.
 */
#include "Pellimor/models/host/MacClipboardBridge.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace pellimor {
namespace {

using namespace std::chrono_literals;

/// A pasteboard in memory, changed by "another application" at will.
class MemoryPasteboard : public Pasteboard {
 public:
  // Every write adds one to this number, so a change shows even when the text is the same or
  // absent.
  int64_t count = 7;
  std::optional<std::string> text;
  int64_t changeCount() override { return count; }
  std::optional<std::string> plainText() override { return text; }
  void writePlainText(const std::string& t) override {
    text = t;
    ++count;
  }
  void copyElsewhere(std::optional<std::string> t) {
    text = std::move(t);
    ++count;
  }
};

class ClipboardBridgeTest : public ::testing::Test {
 protected:
  boost::asio::io_context main;
  std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
  MacClipboardBridge bridge{main.get_executor(), pasteboard, 5ms};
  std::vector<std::string> reported;

  // Polls until `count` texts have been reported (or two seconds passed).
  void awaitReports(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (reported.size() < count && std::chrono::steady_clock::now() < deadline) cycles();
  }
  void cycles(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // A run that ends leaves the context stopped, and without restart() the next run would
      // return at once. The 8 ms slice is longer than the 5 ms interval, so a poll can fall due
      // within it.
      main.restart();
      main.run_for(8ms);
    }
  }
};

TEST_F(ClipboardBridgeTest, ReportsNewTextButNotWhatWasThereBeforeNorEmptyOrNonText) {
  // Raises the count from 7 to 8 before start(), so the bridge has to take its starting point from
  // the pasteboard as it finds it.
  pasteboard->copyElsewhere("already there");
  bridge.start([this](const std::string& t) { reported.push_back(t); });
  cycles(2);
  EXPECT_TRUE(reported.empty());
  pasteboard->copyElsewhere(std::nullopt);  // an image: no plain text
  cycles(2);
  pasteboard->copyElsewhere("");
  cycles(2);
  EXPECT_TRUE(reported.empty());
  pasteboard->copyElsewhere("first");
  pasteboard->copyElsewhere("second");  // two copies within one cycle: one report
  awaitReports(1);
  cycles(2);
  EXPECT_EQ(reported, (std::vector<std::string>{"second"}));
}

TEST_F(ClipboardBridgeTest, OurOwnWriteIsNotEchoedButALaterCopyIs) {
  bridge.start([this](const std::string& t) { reported.push_back(t); });
  // This write raises the change count just as a foreign copy does, so the bridge has to recognise
  // the new count as its own.
  bridge.writeText("from the viewer");
  cycles(3);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(pasteboard->text, "from the viewer");
  pasteboard->copyElsewhere("local copy");
  awaitReports(1);
  EXPECT_EQ(reported, (std::vector<std::string>{"local copy"}));
}

TEST_F(ClipboardBridgeTest, ASecondStartLeavesOnePollUsingTheNewCallbackAndStopEndsIt) {
  std::vector<std::string> first;
  bridge.start([&](const std::string& t) { first.push_back(t); });
  bridge.start([this](const std::string& t) { reported.push_back(t); });
  cycles(2);
  pasteboard->copyElsewhere("after the restart");
  awaitReports(1);
  EXPECT_EQ(reported, (std::vector<std::string>{"after the restart"}));
  EXPECT_TRUE(first.empty());
  bridge.stop();
  bridge.stop();  // safe twice
  cycles(2);
  EXPECT_FALSE(bridge.isPolling());
  pasteboard->copyElsewhere("while stopped");
  cycles(2);
  EXPECT_EQ(reported.size(), 1u);
}

}  // namespace
}  // namespace pellimor
