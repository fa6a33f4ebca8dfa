/*
 * Drives the session window's widgets from a test: an event goes to the scripted session, then
 * pumping runs the model's loop and Qt's events in turn until the widgets have caught up. The
 * opening methods place a view or sheet in `window`, which owns it, while `view` and `sheet` only
 * point to it. The files sheet needs a model that already exists, which opening the session view
 * provides.
 */
#include "SessionWindowFixture.hpp"

#include "ScreenPicture.hpp"
#include "XvfbApplication.hpp"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QVBoxLayout>

#include <stdexcept>
#include <thread>

namespace pellimor::testing {

SessionWindowFixture::SessionWindowFixture() {
  if (!xvfbApplication()) throw std::runtime_error("Xvfb did not start");
  pasteboard = std::make_shared<QtPasteboard>(QGuiApplication::clipboard());
}

// The widgets go first because they were given the model and the pool's executor. Joining then
// waits for work still on the pool, and the last pump runs what that work posted back.
SessionWindowFixture::~SessionWindowFixture() {
  window.reset();
  pump();
  background.join();
  pump();
}

void SessionWindowFixture::pump() {
  for (int i = 0; i < 5; ++i) {
    settle();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  settle();
}

bool SessionWindowFixture::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    pump();
    // Checked after a pump and before the deadline, so even a zero limit gives `done` one chance.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SessionWindowFixture::hostSends(zanvo::ZanvoClientSessionEvent event) {
  deliver(lastSession(), std::move(event));
  pump();
}

MacSessionView& SessionWindowFixture::openSessionView(zanvo::ServerCapabilities caps, bool withFiles) {
  if (!model) {
    makeModel();
    model->setClipboardPolicy(zanvo::ClipboardPolicy::bidirectional);
  }
  connectAndAccept(std::move(caps));
  window = std::make_unique<QWidget>();
  window->resize(1100, 700);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  SessionViewEnvironment environment{{}, pasteboard, background.get_executor()};
  std::function<void()> onShowFiles;
  // Without files the callback stays empty, and the view is given that empty function.
  if (withFiles) onShowFiles = [this] { ++filesShown; };
  view = new MacSessionView(*model, onShowFiles, environment, window.get());
  layout->addWidget(view);
  window->show();
  pump();
  return *view;
}

RemoteFilesSheet& SessionWindowFixture::openFilesSheet() {
  if (!window) {
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    window->show();
  }
  sheet = new RemoteFilesSheet(*model, background.get_executor(), window.get());
  // Closing deletes the sheet, so the returned reference and `sheet` hold only until then.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->open();
  pump();
  return *sheet;
}

QAbstractButton* SessionWindowFixture::button(QWidget& root, const QString& name) {
  for (auto* candidate : root.findChildren<QAbstractButton*>()) {
    // Visibility is judged relative to `root`, so a button counts even while `root` itself is not
    // shown.
    if ((candidate->accessibleName() == name || candidate->objectName() == name) && candidate->isVisibleTo(&root)) {
      return candidate;
    }
  }
  return nullptr;
}

void SessionWindowFixture::screenshot(QWidget& widget, const std::string& name) {
  const auto dir = std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(dir);
  screenPicture(widget).save(QString::fromStdString((dir / name).string()));
}

}  // namespace pellimor::testing
