// The session view's clipboard bridge on a real X server, with xclip as the
// other application that copies and pastes: under each policy, local copies
// go to the host (text already there when watching starts does not), host
// text lands on the clipboard once under the two-way policy only, and is
// never sent back.
#include "SessionWindowFixture.hpp"

#include "ChildProcess.hpp"
#include "Pellimor/models/host/MacClipboardBridge.hpp"
#include "Pellimor/ui/viewer/SessionHUD.hpp"
#include "XvfbApplication.hpp"

#include <fstream>
#include <future>

namespace pellimor::testing {
namespace {

using Event = zanvo::ZanvoClientSessionEvent;
using zanvo::ClipboardPolicy;
using namespace std::chrono_literals;

class SessionClipboardTest : public SessionWindowFixture {
 protected:
  void SetUp() override {
    xclip = zanvo::testing::requireProgram("xclip", "xclip");
    if (xclip.empty()) GTEST_SKIP() << "xclip is missing";
  }
  void TearDown() override {
    // The copying xclip processes end when they lose the selection or here.
    copies.clear();
  }
  /// Another application copies `text` (and keeps the selection until
  /// someone else copies).
  void copyElsewhere(const std::string& text) {
    const auto file = scratch.path() / ("copy" + std::to_string(copies.size()) + ".txt");
    std::ofstream(file) << text;
    copies.push_back(std::make_unique<zanvo::testing::ChildProcess>(
        std::vector<std::string>{xclip, "-selection", "clipboard", "-quiet", "-i", file.string()},
        file.string() + ".log", false, std::vector<std::string>{"DISPLAY=" + xvfbDisplay()}));
  }
  /// What another application pastes (Qt serves the selection meanwhile).
  std::string pasteElsewhere() {
    auto pasted = std::async(std::launch::async, [&] {
      return zanvo::testing::runProgram({xclip, "-selection", "clipboard", "-o"}, 5s);
    });
    pumpUntil([&] { return pasted.wait_for(0s) == std::future_status::ready; }, 8s);
    const auto result = pasted.get();
    return result ? result->second : std::string("<xclip failed>");
  }
  std::vector<std::string> sentToHost() { return lastSession().callsStartingWith("clipboard "); }
  /// Two polling cycles of the bridge.
  void waitTwoPolls() { pumpUntil([] { return false; }, 1200ms); }

  MacSessionView& connectWith(ClipboardPolicy viewer, ClipboardPolicy host) {
    makeModel();
    model->setClipboardPolicy(viewer);
    auto caps = defaultCapabilities();
    caps.clipboardPolicy = host;
    return openSessionView(caps);
  }

  std::string xclip;
  std::vector<std::unique_ptr<zanvo::testing::ChildProcess>> copies;
};

TEST_F(SessionClipboardTest, OneWayLocalCopiesGoToTheHostAndHostTextNeverLandsHere) {
  copyElsewhere("already there");
  ASSERT_TRUE(pumpUntil([&] { return pasteElsewhere() == "already there"; }));
  connectWith(ClipboardPolicy::bidirectional, ClipboardPolicy::viewerToServer);
  ASSERT_EQ(model->effectiveClipboardPolicy(), ClipboardPolicy::viewerToServer);
  EXPECT_TRUE(view->clipboardBridge().isPolling());
  waitTwoPolls();
  EXPECT_TRUE(sentToHost().empty()) << "text on the clipboard before the session was sent";

  copyElsewhere("copied during the session");
  ASSERT_TRUE(pumpUntil([&] { return !sentToHost().empty(); }, 5s)) << "a local copy did not reach the host";
  EXPECT_EQ(sentToHost(), std::vector<std::string>{"clipboard copied during the session"});
  EXPECT_TRUE(model->inputQueue().empty());
  EXPECT_FALSE(model->isInputDrainRunning()) << "the input drain shows as running with an empty queue";

  hostSends(Event::ClipboardReceived{"from the host"});
  waitTwoPolls();
  EXPECT_EQ(pasteElsewhere(), "copied during the session") << "host text was written under the one-way policy";
  EXPECT_EQ(sentToHost().size(), 1u);

  // Sent again by hand from the HUD, after the bridge's own send.
  QAbstractButton* send = button(view->hud(), QStringLiteral("hudClipboard"));
  ASSERT_NE(send, nullptr);
  send->click();
  EXPECT_TRUE(pumpUntil([&] { return sentToHost().size() == 2; }, 5s)) << "Send clipboard stayed queued";
  EXPECT_EQ(sentToHost().back(), "clipboard copied during the session");
  EXPECT_FALSE(model->isInputDrainRunning());
}

TEST_F(SessionClipboardTest, TurnedOnLaterTheBridgeStartsWithTheClipboardOfThatMoment) {
  connectWith(ClipboardPolicy::bidirectional, ClipboardPolicy::off);
  ASSERT_EQ(model->effectiveClipboardPolicy(), ClipboardPolicy::off);
  EXPECT_FALSE(view->clipboardBridge().isPolling());
  copyElsewhere("while off");
  waitTwoPolls();
  EXPECT_TRUE(sentToHost().empty());

  // The host's policy changes in a new hello on the same session.
  auto caps = defaultCapabilities();
  caps.clipboardPolicy = ClipboardPolicy::bidirectional;
  hostSends(connectedEvent(caps));
  ASSERT_EQ(model->effectiveClipboardPolicy(), ClipboardPolicy::bidirectional);
  EXPECT_TRUE(view->clipboardBridge().isPolling());
  waitTwoPolls();
  EXPECT_TRUE(sentToHost().empty()) << "what was copied before the change was sent";

  copyElsewhere("after the change");
  ASSERT_TRUE(pumpUntil([&] { return !sentToHost().empty(); }, 5s));
  EXPECT_EQ(sentToHost(), std::vector<std::string>{"clipboard after the change"});
}

TEST_F(SessionClipboardTest, TwoWayHostTextIsWrittenOnceAndNotSentBack) {
  connectWith(ClipboardPolicy::bidirectional, ClipboardPolicy::bidirectional);
  ASSERT_EQ(model->effectiveClipboardPolicy(), ClipboardPolicy::bidirectional);
  hostSends(Event::ClipboardReceived{"from the host \u00E9"});
  EXPECT_EQ(pasteElsewhere(), "from the host \u00E9");
  waitTwoPolls();
  EXPECT_TRUE(sentToHost().empty()) << "the host's own text was echoed back";
  // Empty host text changes nothing.
  hostSends(Event::ClipboardReceived{""});
  EXPECT_EQ(pasteElsewhere(), "from the host \u00E9");

  // A later local copy goes to the host.
  copyElsewhere("copied here later");
  ASSERT_TRUE(pumpUntil([&] { return sentToHost().size() == 1; }, 5s));
  EXPECT_EQ(sentToHost(), std::vector<std::string>{"clipboard copied here later"});

  // Hidden (the session view leaves the window): the bridge stops.
  view->hide();
  pump();
  EXPECT_TRUE(pumpUntil([&] { return !view->clipboardBridge().isPolling(); }, 3s));
}

}  // namespace
}  // namespace pellimor::testing
