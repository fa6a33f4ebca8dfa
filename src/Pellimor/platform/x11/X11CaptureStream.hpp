#pragma once

#include "Pellimor/models/host/ScreenCaptureBackend.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace pellimor {

/// One capture of one X monitor (see X11ScreenCaptureBackend).
class X11CaptureStream : public CaptureStream {
 public:
  static std::shared_ptr<X11CaptureStream> make(boost::asio::any_io_executor executor, std::string displayName,
                                                CaptureStreamConfiguration configuration, CaptureFrameHandler onFrame,
                                                CaptureStopHandler onStopped);
  ~X11CaptureStream() override;

  /// Opens the stream's connection and checks the extensions, the visual and
  /// the monitor; then starts the capture loop. Throws X11Error.
  boost::asio::awaitable<void> startCapture() override;
  boost::asio::awaitable<void> stopCapture() override;

  class Loop;

 private:
  X11CaptureStream() = default;
  std::shared_ptr<Loop> loop_;
};

}  // namespace pellimor
