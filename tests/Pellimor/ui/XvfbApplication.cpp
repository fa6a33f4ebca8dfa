#include "XvfbApplication.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>

// Last: Xlib's macros (Status, None) clash with Qt's headers.
#include "XvfbServer.hpp"

namespace pellimor::testing {

namespace {

class XvfbEnvironment : public ::testing::Environment {
 public:
  QApplication* application() {
    if (!started_) {
      started_ = true;
      server_ = std::make_unique<XvfbServer>(2048, 1200);
      if (!server_->ok()) return nullptr;
      qputenv("DISPLAY", QByteArray::fromStdString(server_->display()));
      qputenv("QT_QPA_PLATFORM", "xcb");
      qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
      qputenv("GALLIUM_DRIVER", "llvmpipe");
      // Mesa's driver stays loaded after the application is gone, so that
      // the leak checker can still name what it keeps for the process's life.
      for (const char* library : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
      }
      app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    return app_.get();
  }
  std::string display() const { return server_ && server_->ok() ? server_->display() : std::string(); }
  void TearDown() override {
    app_.reset();
    server_.reset();
  }

 private:
  bool started_ = false;
  int argc_ = 1;
  char name_[16] = "PellimorUITests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<QApplication> app_;
};

XvfbEnvironment* const environment =
    static_cast<XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

}  // namespace

QApplication* xvfbApplication() { return environment->application(); }
std::string xvfbDisplay() { return environment->display(); }

}  // namespace pellimor::testing
