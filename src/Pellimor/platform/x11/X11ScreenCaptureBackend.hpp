#pragma once

#include "Pellimor/models/host/ScreenCaptureBackend.hpp"
#include "Pellimor/platform/x11/X11Display.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace pellimor {

/// Screen capture on an X server: displays are the XRandR monitors (the
/// primary one is the main display, else the first), identified by the atom
/// of their name; frames come from XShmGetImage of the monitor's rectangle,
/// their damage from XDamage, and the XFixes cursor is composited in.
///
/// Each stream has its own X connection and runs on a strand of its own made
/// from `executor`; frames are delivered only when something changed (always
/// a first frame), at most at the configured rate, in shared-memory segments
/// wrapped without a copy (at most four in flight; while all four are held
/// downstream, capture waits). A monitor larger than a frame may be (16384 a
/// side) is scaled down, nearest pixel, into a copy. An X server that goes away, or a monitor that
/// is removed or reconfigured, ends the stream with `failed`.
///
/// The backend's own members run on the main actor.
class X11ScreenCaptureBackend : public ScreenCaptureBackend {
 public:
  /// `displayName` empty: $DISPLAY.
  X11ScreenCaptureBackend(boost::asio::any_io_executor executor, std::string displayName);
  ~X11ScreenCaptureBackend() override;

  /// X11 asks no permission of screen capture: always true.
  bool preflightScreenCaptureAccess() override;
  /// Throws X11Error when the X server cannot be reached.
  boost::asio::awaitable<std::vector<PlatformDisplay>> shareableDisplays() override;
  /// The primary monitor's id, else the first monitor's; 0 without any.
  uint32_t mainDisplayID() override;
  std::shared_ptr<CaptureStream> makeStream(const CaptureStreamConfiguration& configuration,
                                            CaptureFrameHandler onFrame, CaptureStopHandler onStopped) override;

 private:
  X11Display& queryConnection();

  boost::asio::any_io_executor executor_;
  std::string displayName_;
  std::unique_ptr<X11Display> query_;
};

/// The active monitors of `display` in the server's order, and the primary
/// one's id. Throws X11Error when the connection is lost.
struct X11MonitorList {
  std::vector<PlatformDisplay> displays;
  std::optional<uint32_t> primaryID;
};
X11MonitorList listX11Monitors(X11Display& display);

}  // namespace pellimor
