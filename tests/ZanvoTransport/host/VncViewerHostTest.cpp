// TigerVNC's vncviewer under Xvfb against the host's interop port: the
// person's approval is asked, the published frame appears in the viewer's
// window, and input and Latin-1 cut text typed into the viewer reach the
// host; a refusal shows the host's reason in the viewer.
#include "../ChildProcess.hpp"
#include "HostTestSupport.hpp"

#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <fstream>
#include <iterator>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestHost;
using E = ZanvoServerEvent;

constexpr int64_t kWidth = 320, kHeight = 240;

/// Blocks of distinct colours with a fine pattern in one of them, so that a
/// shifted, scaled or recoloured picture cannot pass.
FrameBuffer patternFrame() {
  Bytes pixels(std::size_t(kWidth * kHeight * 4));
  for (int64_t y = 0; y < kHeight; ++y) {
    for (int64_t x = 0; x < kWidth; ++x) {
      uint8_t* p = pixels.data() + (y * kWidth + x) * 4;
      const bool fine = x < 64 && y < 64;
      p[0] = fine ? uint8_t((x * 7 + y * 3) & 0xff) : uint8_t(x * 255 / kWidth);  // blue
      p[1] = fine ? uint8_t(((x ^ y) * 4) & 0xff) : uint8_t(y * 255 / kHeight);  // green
      p[2] = uint8_t(((x / 40) + (y / 40)) % 2 ? 200 : 40);                      // red
      p[3] = 0xff;
    }
  }
  return FrameBuffer(kWidth, kHeight, std::move(pixels));
}

struct ViewerDesktop {
  ViewerDesktop() {
    xvfb = testing::requireProgram("Xvfb", "xvfb");
    viewerProgram = testing::requireProgram("vncviewer", "tigervnc-viewer");
    importProgram = testing::requireProgram("import", "imagemagick");
    xdotool = testing::requireProgram("xdotool", "xdotool");
    xclip = testing::requireProgram("xclip", "xclip");
    ready = !xvfb.empty() && !viewerProgram.empty() && !importProgram.empty() && !xdotool.empty() && !xclip.empty();
    if (!ready) return;
    server = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{xvfb, "-displayfd", "3", "-screen", "0", "320x240x24", "-nolisten", "tcp"},
        (dir.path() / "xvfb.log").string(), true);
    auto number = server->readDisplayLine(10s);
    ready = number.has_value();
    if (ready) display = ":" + *number;
    std::filesystem::create_directories(dir.path() / "home");
  }

  /// The connection log only: any other log draws an overlay into the picture.
  void startViewer(const DeviceIdentity& hostIdentity, uint16_t port, std::string log = "CConnection:stderr:100") {
    const std::string caPath = (dir.path() / "host.pem").string();
    FILE* f = std::fopen(caPath.c_str(), "w");
    PEM_write_X509(f, hostIdentity.certificate().get());
    std::fclose(f);
    viewer = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{viewerProgram, "-SecurityTypes", "X509None", "-X509CA", caPath, "-FullScreen",
                                 "-Log", log, "localhost::" + std::to_string(port)},
        (dir.path() / "viewer.log").string(), false,
        std::vector<std::string>{"DISPLAY=" + display, "HOME=" + (dir.path() / "home").string()});
  }

  /// The root window as BGRX, or nothing.
  std::optional<FrameBuffer> screenshot() {
    const std::string shot = (dir.path() / "shot.bgra").string();
    auto captured = testing::runProgram({importProgram, "-display", display, "-window", "root", "-depth", "8",
                                         "BGRA:" + shot},
                                        10s);
    if (!captured || captured->first != 0) return std::nullopt;
    std::ifstream in(shot, std::ios::binary);
    Bytes pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (pixels.size() != std::size_t(kWidth * kHeight * 4)) return std::nullopt;
    return FrameBuffer(kWidth, kHeight, std::move(pixels));
  }

  bool run(const std::vector<std::string>& argv) {
    std::vector<std::string> withDisplay{"/usr/bin/env", "DISPLAY=" + display};
    withDisplay.insert(withDisplay.end(), argv.begin(), argv.end());
    auto result = testing::runProgram(withDisplay, 10s);
    return result && result->first == 0;
  }

  /// Owns the clipboard of the viewer's display with `text` until stopped.
  void offerClipboard(const std::string& text) {
    const std::string textFile = (dir.path() / "clip.txt").string();
    std::ofstream(textFile) << text;
    clipboardOwner = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{xclip, "-quiet", "-selection", "clipboard", textFile},
        (dir.path() / "xclip.log").string(), false, std::vector<std::string>{"DISPLAY=" + display});
  }

  std::string viewerLog() {
    std::ifstream log(dir.path() / "viewer.log");
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  }

  ~ViewerDesktop() {
    if (clipboardOwner) clipboardOwner->stop();
    if (viewer) viewer->stop();
    if (server) server->stop();
  }

  testing::TemporaryDirectory dir;
  std::string xvfb, viewerProgram, importProgram, xdotool, xclip, display;
  bool ready = false;
  std::unique_ptr<testing::ChildProcess> server, viewer, clipboardOwner;
};

/// Pixels whose colour differs from `expected` by more than 2 in any channel.
int64_t differingPixels(const FrameBuffer& shot, const FrameBuffer& expected) {
  int64_t count = 0;
  for (int64_t y = 0; y < kHeight; ++y) {
    for (int64_t x = 0; x < kWidth; ++x) {
      const uint8_t* a = shot.data() + y * shot.bytesPerRow() + x * 4;
      const uint8_t* b = expected.data() + y * expected.bytesPerRow() + x * 4;
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int(a[c]) - int(b[c])) > 2) {
          ++count;
          break;
        }
      }
    }
  }
  return count;
}

TEST(VncViewerHost, ApprovedStandardViewerShowsTheFrameAndSendsInputAndLatin1CutText) {
  ViewerDesktop desktop;
  if (!desktop.ready) GTEST_FAIL() << "Xvfb, vncviewer, imagemagick, xdotool and xclip are needed";
  IoContextMainActor loop;
  TestHost host(loop);
  host.start();
  std::vector<VeNCryptApprovalRequest> requests;
  VeNCryptApprovalHandler approve = [&](VeNCryptApprovalRequest request) -> asio::awaitable<bool> {
    requests.push_back(request);
    co_return true;
  };
  const uint16_t port = loop.run(host.listener->startVeNCryptListener(0, approve));
  const FrameBuffer frame = patternFrame();
  loop.run(host.listener->publishFrame(frame, {}));
  desktop.startViewer(*host.identity, port);
  SCOPED_TRACE("vncviewer: " + desktop.viewerLog());

  ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == 1; }, 15s));
  ASSERT_EQ(requests.size(), 1u);
  const ActiveClientInfo info = host.eventsOf<E::ClientConnected>()[0].info;
  EXPECT_EQ(info.id, requests[0].id);
  EXPECT_EQ(info.transportLabel, "VeNCrypt X509");

  // The picture: polled, since the first paint comes after the connection.
  int64_t best = kWidth * kHeight;
  for (int attempt = 0; attempt < 100 && best > 0; ++attempt) {
    host.waitUntil([] { return false; }, 100ms);
    if (auto shot = desktop.screenshot()) best = std::min(best, differingPixels(*shot, frame));
  }
  EXPECT_EQ(best, 0) << "pixels that differ from the published frame";

  // Pointer and keys typed into the viewer's window.
  ASSERT_TRUE(desktop.run({desktop.xdotool, "mousemove", "100", "50", "click", "1"}));
  ASSERT_TRUE(desktop.run({desktop.xdotool, "type", "--delay", "20", "a"}));
  EXPECT_TRUE(host.waitUntil([&] {
    for (const auto& p : host.eventsOf<E::PointerEvent>())
      if (p.x == 100 && p.y == 50 && (p.buttonMask & 1)) return true;
    return false;
  }));
  EXPECT_TRUE(host.waitUntil([&] {
    for (const auto& k : host.eventsOf<E::KeyEvent>())
      if (k.down && k.keysym == 0x61) return true;
    return false;
  }));
  for (const auto& p : host.eventsOf<E::PointerEvent>()) EXPECT_EQ(p.clientID, info.id);

  // Cut text with a letter outside ASCII: it travels as Latin-1 and arrives
  // as the same text.
  const std::string text = "caf\xc3\xa9 cr\xc3\xa8me";
  desktop.offerClipboard(text);
  EXPECT_TRUE(host.waitUntil([&] {
    for (const auto& c : host.eventsOf<E::ClipboardReceived>())
      if (c.text == text) return true;
    return false;
  }, 10s));
}

TEST(VncViewerHost, RefusedOrUnansweredStandardViewerShowsTheHostsReason) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "refused" : "no answer in time");
    ViewerDesktop desktop;
    if (!desktop.ready) GTEST_FAIL() << "Xvfb, vncviewer, imagemagick, xdotool and xclip are needed";
    IoContextMainActor loop;
    ServerListenerTimings timings;
    timings.vencryptApprovalTimeout = 300ms;
    TestHost host(loop, timings);
    host.start();
    int asked = 0;
    VeNCryptApprovalHandler refuse = [&asked, answers](VeNCryptApprovalRequest) -> asio::awaitable<bool> {
      ++asked;
      if (!answers) co_await sleepFor(1h);
      co_return false;
    };
    const uint16_t port = loop.run(host.listener->startVeNCryptListener(0, refuse));
    // The whole log: the reason is written there as well as into a dialog.
    desktop.startViewer(*host.identity, port, "*:stderr:100");
    EXPECT_TRUE(host.waitUntil([&] {
      return desktop.viewerLog().find(std::string(ZanvoServerListener::vencryptRefusalReason)) != std::string::npos;
    }, 15s)) << desktop.viewerLog();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(host.eventsOf<E::ClientConnected>().empty());
  }
}

}  // namespace
}  // namespace zanvo
