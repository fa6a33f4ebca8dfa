#pragma once
// One Xvfb and one Qt application on it for a whole test program, with
// OpenGL on Mesa's llvmpipe, made on first use and taken down in order after
// the last test (the application before its X server).
#include <QApplication>

#include <string>

namespace pellimor::testing {

/// The program's application on its Xvfb, or null when Xvfb did not start.
QApplication* xvfbApplication();
/// The Xvfb's display (":N"); empty before `xvfbApplication()` or when it failed.
std::string xvfbDisplay();

}  // namespace pellimor::testing
