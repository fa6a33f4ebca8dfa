#pragma once
// The session window's widgets over the real viewer model, whose session is
// scripted, with Qt's event loop and the model's loop pumped together on the
// test thread.
#include "ScriptedViewerSession.hpp"

#include "Pellimor/platform/QtPasteboard.hpp"
#include "Pellimor/ui/viewer/MacSessionView.hpp"
#include "Pellimor/ui/viewer/RemoteFilesSheet.hpp"

#include <boost/asio/thread_pool.hpp>

#include <QAbstractButton>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>

namespace pellimor::testing {

class SessionWindowFixture : public ScriptedModelFixture {
 protected:
  SessionWindowFixture();
  ~SessionWindowFixture() override;

  /// Runs the model's loop and Qt's events until `done` holds (or `limit`).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// A few turns of both loops.
  void pump();
  /// Delivers a session event and lets the widgets redraw.
  void hostSends(zanvo::ZanvoClientSessionEvent event);

  /// Connected to a scripted host with `caps`; the session view in a window.
  MacSessionView& openSessionView(zanvo::ServerCapabilities caps = defaultCapabilities(), bool withFiles = true);
  RemoteFilesSheet& openFilesSheet();

  /// The visible button whose accessible name (or object name) is `name`.
  QAbstractButton* button(QWidget& root, const QString& name);
  /// Saves `widget` as a PNG under the build folder's screenshots/.
  void screenshot(QWidget& widget, const std::string& name);

  boost::asio::thread_pool background{1};
  std::shared_ptr<QtPasteboard> pasteboard;
  std::unique_ptr<QWidget> window;
  MacSessionView* view = nullptr;
  RemoteFilesSheet* sheet = nullptr;
  int filesShown = 0;
};

}  // namespace pellimor::testing
