// The session window against the real host: tools/desktop-host shares an
// Xvfb through the host controller; the viewer's model with its real client
// session and the session view run on a second Xvfb. What the host's screen
// shows is read back from the canvas; a click lands on the host pixel under
// it (an X client there records it), typed text arrives, the clipboard goes
// both ways, a file goes up into the shared folder and another comes down
// and is saved, and Disconnect ends the session. Screenshots of the session
// view and the files sheet are saved under the build folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/models/viewer/ZanvoViewerClientSession.hpp"
#include "Pellimor/platform/QtPasteboard.hpp"
#include "Pellimor/ui/viewer/MacSessionView.hpp"
#include "Pellimor/ui/viewer/RemoteCanvasWidget.hpp"
#include "Pellimor/ui/viewer/RemoteFilesSheet.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoQtExecutor/QtMainExecutor.hpp"
#include "ScreenPicture.hpp"
#include "XvfbApplication.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

// Last: Xlib's macros (Status, None) clash with Qt's headers.
#include "ChildProcess.hpp"
#include "X11TextRecorder.hpp"
#include "XvfbServer.hpp"

namespace pellimor::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs Qt's events (the model's main actor is the GUI thread) until `done`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

constexpr int hostWidth = 800;
constexpr int hostHeight = 600;
// The painted panel: four coloured quarters, as 0xRRGGBB.
constexpr int panelX = 200, panelY = 150, panelWidth = 400, panelHeight = 300;
constexpr uint32_t quarters[4] = {0xD03020, 0x20A040, 0x2050E0, 0xE0C020};

class SessionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    app = xvfbApplication();
    ASSERT_TRUE(app) << "the viewer's Xvfb did not start";
    xclip = zanvo::testing::requireProgram("xclip", "xclip");
    ASSERT_FALSE(xclip.empty());
    ASSERT_TRUE(hostX.ok()) << "the host's Xvfb did not start";
    fs::create_directories(shared);
    std::ofstream(shared / "from-host.bin", std::ios::binary) << hostFileBytes;
    // The host's desktop: a focused recorder of typed text under a panel
    // that records clicks.
    recorder = std::make_unique<X11TextRecorder>(hostX.display(), hostWidth, hostHeight);
    painter = std::make_unique<TestXClient>(hostX.display());
    panel = painter->createWindow(panelX, panelY, panelWidth, panelHeight, quarters[0]);
    painter->fill(panel, panelWidth / 2, 0, panelWidth / 2, panelHeight / 2, quarters[1]);
    painter->fill(panel, 0, panelHeight / 2, panelWidth / 2, panelHeight / 2, quarters[2]);
    painter->fill(panel, panelWidth / 2, panelHeight / 2, panelWidth / 2, panelHeight / 2, quarters[3]);
    XSelectInput(painter->get(), panel, ButtonPressMask | ExposureMask);
    XSync(painter->get(), False);

    host = std::make_unique<zanvo::testing::ChildProcess>(
        std::vector<std::string>{PELLIMOR_DESKTOP_HOST, "--display", hostX.display(), "--native", "0", "--bind",
                                 "127.0.0.1", "--clipboard", "bidirectional", "--files", shared.string(),
                                 "--file-policy", "readWrite"},
        hostLog.string(), false, std::vector<std::string>{"HOME=" + scratch.path().string()});
    const std::regex listening("native port=([0-9]+)");
    for (int i = 0; i < 800 && port == 0; ++i) {
      std::smatch match;
      const std::string output = readFile(hostLog);
      if (std::regex_search(output, match, listening)) port = uint16_t(std::stoi(match[1]));
      if (port == 0) std::this_thread::sleep_for(25ms);
    }
    ASSERT_NE(port, 0) << readFile(hostLog);

    ioThreads.emplace_back([this] { io.run(); });
    ioThreads.emplace_back([this] { io.run(); });
    ViewerSessionModel::Services services;
    services.mainActor = QtMainExecutor(app, io);
    services.sessionFactory = ZanvoViewerClientSession::factory(services.mainActor, cpu.get_executor());
    services.discoveryFactory = BonjourViewerDiscovery::factory(services.mainActor);
    services.downloadStagingParent = scratch.path() / "cache";
    model = std::make_unique<ViewerSessionModel>(std::move(services), viewerIdentity, viewerTrust, "E2E Viewer",
                                                 std::nullopt);
    model->setClipboardPolicy(zanvo::ClipboardPolicy::bidirectional);
  }

  void TearDown() override {
    window.reset();
    if (model) {
      bool done = false;
      asio::co_spawn(model->mainActor(), model->prepareForQuit(), [&](std::exception_ptr) { done = true; });
      spinUntil([&] { return done; }, 20s);
      // Let the model's short tasks end before it goes: a task cancelled by
      // the model's destruction has its cancellation delivered later, on the
      // Qt loop, where it can find the task's state gone.
      spinUntil([] { return false; }, 300ms);
      model.reset();
    }
    spinUntil([] { return false; }, 50ms);
    if (host) {
      host->stop();
    }
    work.reset();
    io.stop();
    for (auto& t : ioThreads) t.join();
    cpu.join();
  }

  /// What another application on `display` pastes from CLIPBOARD.
  std::string paste(const std::string& display) {
    auto pasted = std::async(std::launch::async, [&] {
      return zanvo::testing::runProgram({"/usr/bin/env", "DISPLAY=" + display, xclip, "-selection", "clipboard", "-o"}, 5s);
    });
    spinUntil([&] { return pasted.wait_for(0s) == std::future_status::ready; }, 8s);
    const auto result = pasted.get();
    return result ? result->second : std::string();
  }
  void copy(const std::string& display, const std::string& text) {
    const auto file = scratch.path() / ("copy" + std::to_string(copies.size()));
    std::ofstream(file) << text;
    copies.push_back(std::make_unique<zanvo::testing::ChildProcess>(
        // Through env: this process's own DISPLAY names the viewer's server.
        std::vector<std::string>{"/usr/bin/env", "DISPLAY=" + display, xclip, "-selection", "clipboard", "-quiet", "-i",
                                 file.string()},
        file.string() + ".log"));
  }
  /// The canvas point that shows host pixel (x, y), for the fitted, unzoomed picture.
  QPoint canvasPoint(int x, int y) {
    auto& canvas = view->canvas();
    const double scale = std::min(canvas.width() / double(hostWidth), canvas.height() / double(hostHeight));
    const double left = (canvas.width() - hostWidth * scale) / 2;
    const double top = (canvas.height() - hostHeight * scale) / 2;
    return QPoint(int(left + (x + 0.5) * scale), int(top + (y + 0.5) * scale));
  }
  /// The first click the panel recorded, in host screen coordinates.
  std::optional<QPoint> recordedClick() {
    while (XPending(painter->get())) {
      XEvent event;
      XNextEvent(painter->get(), &event);
      if (event.type == ButtonPress) return QPoint(panelX + event.xbutton.x, panelY + event.xbutton.y);
    }
    return std::nullopt;
  }
  void screenshot(QWidget& widget, const std::string& name) {
    const auto dir = fs::current_path() / "screenshots";
    fs::create_directories(dir);
    screenPicture(widget).save(QString::fromStdString((dir / name).string()));
  }
  void choose(QFileDialog* panel, const fs::path& path) {
    ASSERT_TRUE(panel);
    panel->findChild<QLineEdit*>()->setText(QString::fromStdString(path.string()));
    auto* buttons = panel->findChild<QDialogButtonBox*>();
    QPushButton* go = buttons->button(QDialogButtonBox::Save);
    if (!go) go = buttons->button(QDialogButtonBox::Open);
    ASSERT_TRUE(go);
    go->click();
  }

  QApplication* app = nullptr;
  zanvo::testing::TemporaryDirectory scratch;
  fs::path shared = scratch.path() / "shared";
  fs::path hostLog = scratch.path() / "host.log";
  const std::string hostFileBytes = std::string("bytes from the host\0\x01\x02\xff", 24) + std::string(300000, 'h');
  XvfbServer hostX{hostWidth, hostHeight};
  std::unique_ptr<X11TextRecorder> recorder;
  std::unique_ptr<TestXClient> painter;
  Window panel = 0;
  std::unique_ptr<zanvo::testing::ChildProcess> host;
  uint16_t port = 0;
  std::string xclip;
  std::vector<std::unique_ptr<zanvo::testing::ChildProcess>> copies;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> ioThreads;
  asio::thread_pool cpu{2};
  std::shared_ptr<const zanvo::DeviceIdentity> viewerIdentity = zanvo::DeviceIdentityStore::createEphemeral("E2E Viewer");
  std::shared_ptr<zanvo::TrustStore> viewerTrust = std::make_shared<zanvo::TrustStore>(io.get_executor(), std::nullopt);
  std::unique_ptr<ViewerSessionModel> model;
  std::unique_ptr<QWidget> window;
  MacSessionView* view = nullptr;
};

TEST_F(SessionEndToEnd, SeeClickTypeCopyMoveFilesAndDisconnect) {
  model->connectToHost(ValidatedDirectTarget{DirectTransportMode::zanvoTLS, "127.0.0.1", port});
  ASSERT_TRUE(spinUntil(
      [&] {
        if (const auto& challenge = model->pairingQueue().currentChallenge()) model->approvePairing(challenge->id);
        return model->state().is<ViewerConnectionState::Connected>() || model->state().is<ViewerConnectionState::Failed>();
      },
      30s));
  ASSERT_TRUE(model->state().is<ViewerConnectionState::Connected>())
      << (model->state().is<ViewerConnectionState::Failed>() ? model->state().as<ViewerConnectionState::Failed>()->message : "") << "\n"
      << readFile(hostLog);

  window = std::make_unique<QWidget>();
  window->resize(1000, 720);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  RemoteFilesSheet* sheet = nullptr;
  auto pasteboard = std::make_shared<QtPasteboard>(QGuiApplication::clipboard());
  view = new MacSessionView(
      *model,
      [&] {
        sheet = new RemoteFilesSheet(*model, cpu.get_executor(), window.get());
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
      },
      SessionViewEnvironment{DesktopAccessibility::fromDesktopSettings(), pasteboard, cpu.get_executor()},
      window.get());
  layout->addWidget(view);
  window->show();
  window->activateWindow();
  view->setFocus();

  // The host's screen, read back from the canvas: each quarter's colour at
  // its centre, and the model's picture equal to the host's screen.
  ASSERT_TRUE(spinUntil([&] { return model->framebuffer().has_value(); }, 30s));
  const std::vector<uint8_t> screen = painter->readRoot(0, 0, hostWidth, hostHeight);
  ASSERT_TRUE(spinUntil(
      [&] {
        const auto& frame = model->framebuffer();
        if (!frame || frame->width() != hostWidth || frame->height() != hostHeight) return false;
        int64_t differing = 0;
        for (int64_t i = 0; i < hostWidth * hostHeight; ++i) {
          if (std::memcmp(frame->data() + i * 4, screen.data() + i * 4, 3) != 0) ++differing;
        }
        return differing < 32 * 32;  // the host's pointer is drawn in
      },
      20s))
      << "the model's picture differs from the host's screen";
  const QPoint centres[4] = {{panelX + 100, panelY + 75}, {panelX + 300, panelY + 75},
                             {panelX + 100, panelY + 225}, {panelX + 300, panelY + 225}};
  auto canvasShowsPanel = [&] {
    const QImage drawn = view->canvas().view().grabFramebuffer();
    for (int i = 0; i < 4; ++i) {
      const QColor c = drawn.pixelColor(canvasPoint(centres[i].x(), centres[i].y()));
      const QColor want = QColor::fromRgb(quarters[i]);
      if (std::abs(c.red() - want.red()) > 4 || std::abs(c.green() - want.green()) > 4 ||
          std::abs(c.blue() - want.blue()) > 4) {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(spinUntil(canvasShowsPanel, 20s)) << "the canvas does not show the host's panel";
  screenshot(*window, "session-window.png");

  // A click on the canvas lands on the matching host pixel.
  const QPoint target(panelX + 123, panelY + 77);
  QTest::mouseClick(&view->canvas(), Qt::LeftButton, {}, canvasPoint(target.x(), target.y()));
  std::optional<QPoint> clicked;
  ASSERT_TRUE(spinUntil([&] { return (clicked = recordedClick()).has_value(); }, 15s)) << "no click on the host";
  EXPECT_LE(std::abs(clicked->x() - target.x()), 1) << clicked->x();
  EXPECT_LE(std::abs(clicked->y() - target.y()), 1) << clicked->y();

  // Typed text arrives.
  view->canvas().setFocus();
  QTest::keyClicks(&view->canvas(), QStringLiteral("hello Pellimor"));
  EXPECT_TRUE(spinUntil(
      [&] {
        recorder->pump();
        return recorder->text.find("hello Pellimor") != std::string::npos;
      },
      15s))
      << recorder->text;

  // The clipboard both ways.
  copy(hostX.display(), "copied on the host");
  EXPECT_TRUE(spinUntil([&] { return model->lastClipboardReceived() == std::optional<std::string>("copied on the host"); },
                        15s))
      << "policy " << int(model->effectiveClipboardPolicy()) << "\n" << readFile(hostLog) << "\nxclip: "
      << readFile(scratch.path() / "copy0.log");
  EXPECT_EQ(paste(xvfbDisplay()), "copied on the host");
  copy(xvfbDisplay(), "copied in the viewer");
  EXPECT_TRUE(spinUntil([&] { return paste(hostX.display()) == "copied in the viewer"; }, 15s));

  // Files: the sheet lists the shared folder; a file goes up, another comes down and is saved.
  view->findChild<QAbstractButton*>(QStringLiteral("hudFiles"))->click();
  ASSERT_TRUE(spinUntil([&] { return sheet && !model->fileBrowser().entries().empty(); }, 15s));
  const std::string uploadBytes = std::string("uploaded by the viewer\n") + std::string(200000, 'u');
  std::ofstream(scratch.path() / "to-host.txt", std::ios::binary) << uploadBytes;
  sheet->findChild<QPushButton*>(QStringLiteral("filesUpload"))->click();
  ASSERT_TRUE(spinUntil([&] { return sheet->uploadPanel() != nullptr; }, 5s));
  choose(sheet->uploadPanel(), scratch.path() / "to-host.txt");
  EXPECT_TRUE(spinUntil([&] { return fs::exists(shared / "to-host.txt") && readFile(shared / "to-host.txt") == uploadBytes; },
                        20s))
      << model->fileBrowser().errorMessage().value_or("");
  ASSERT_TRUE(spinUntil([&] { return !model->fileBrowser().hasActiveTransfer(); }, 20s));
  // The folder is listed again with the new file in it.
  EXPECT_TRUE(spinUntil([&] { return model->fileBrowser().entries().size() == 2 && !model->fileBrowser().isLoadingDirectory(); },
                        15s));
  spinUntil([] { return false; }, 100ms);
  screenshot(*sheet, "files-sheet.png");

  QAbstractButton* download = nullptr;
  ASSERT_TRUE(spinUntil(
      [&] {
        for (auto* b : sheet->findChildren<QAbstractButton*>()) {
          if (b->accessibleName() == QStringLiteral("Download from-host.bin") && b->isEnabled()) download = b;
        }
        return download != nullptr;
      },
      15s));
  download->click();
  ASSERT_TRUE(spinUntil([&] { return sheet->savePanel() != nullptr; }, 20s)) << "the save panel did not open";
  const fs::path saved = scratch.path() / "saved-from-host.bin";
  choose(sheet->savePanel(), saved);
  EXPECT_TRUE(spinUntil([&] { return model->fileBrowser().downloadsAwaitingExport().empty(); }, 20s));
  EXPECT_EQ(readFile(saved), hostFileBytes);
  EXPECT_EQ(model->fileBrowser().completedStatus(), std::optional<std::string>("Saved from-host.bin"));
  sheet->findChild<QPushButton*>(QStringLiteral("filesDone"))->click();
  spinUntil([] { return false; }, 50ms);

  // Disconnect ends the session.
  view->findChild<QAbstractButton*>(QStringLiteral("hudDisconnect"))->click();
  EXPECT_TRUE(spinUntil([&] { return model->state() == ViewerConnectionState::disconnected(); }, 10s));
  EXPECT_TRUE(spinUntil([&] { return readFile(hostLog).find("Disconnected: ") != std::string::npos; }, 15s))
      << readFile(hostLog);
}

}  // namespace
}  // namespace pellimor::testing
