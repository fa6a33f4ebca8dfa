#pragma once

#include <QApplication>

namespace pellimor::testing {

/// The one application of a widget test program, on the offscreen platform.
inline QApplication& offscreenApplication() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "PellimorViewerUITests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace pellimor::testing
