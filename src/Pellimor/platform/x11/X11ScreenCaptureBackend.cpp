/*
 * Lists the monitors of an X server and creates capture streams for them. Listing runs on a query
 * connection that is opened on first use and replaced once broken, whereas a stream receives just
 * the display name and the executor. Monitor queries build on listX11Monitors(), so the ids they
 * report agree.
 */
#include "Pellimor/platform/x11/X11ScreenCaptureBackend.hpp"

#include "Pellimor/platform/x11/X11CaptureStream.hpp"

#include <X11/extensions/Xrandr.h>

#include <memory>

namespace asio = boost::asio;

namespace pellimor {

X11MonitorList listX11Monitors(X11Display& display) {
  Display* dpy = display.get();
  int count = 0;
  // True asks for active monitors only. The smart pointer frees the list on the throwing path
  // below too.
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> monitors(
      XRRGetMonitors(dpy, display.root(), True, &count), XRRFreeMonitors);
  // A connection lost during the call must not pass for a server without monitors.
  if (display.isBroken()) throw X11Error("The connection to the X server was lost");
  X11MonitorList out;
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    PlatformDisplay d;
    d.displayID = static_cast<uint32_t>(m.name);
    d.modePixelWidth = m.width;
    d.modePixelHeight = m.height;
    d.width = m.width;  // X11 points are pixels
    d.height = m.height;
    d.bounds = {static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                static_cast<double>(m.height)};
    if (m.primary && !out.primaryID) out.primaryID = d.displayID;
    out.displays.push_back(d);
  }
  return out;
}

X11ScreenCaptureBackend::X11ScreenCaptureBackend(asio::any_io_executor executor, std::string displayName)
    : executor_(std::move(executor)), displayName_(std::move(displayName)) {}

X11ScreenCaptureBackend::~X11ScreenCaptureBackend() = default;

bool X11ScreenCaptureBackend::preflightScreenCaptureAccess() { return true; }

X11Display& X11ScreenCaptureBackend::queryConnection() {
  if (!query_ || query_->isBroken()) {
    // The old connection is closed before the new one is opened. If open() throws, query_ stays
    // null and the next call tries again.
    query_.reset();
    query_ = X11Display::open(displayName_);
  }
  return *query_;
}

asio::awaitable<std::vector<PlatformDisplay>> X11ScreenCaptureBackend::shareableDisplays() {
  co_return listX11Monitors(queryConnection()).displays;
}

// Returns 0 for an unreachable server as well as for one without monitors, so callers of this
// method see no X11Error.
uint32_t X11ScreenCaptureBackend::mainDisplayID() {
  try {
    const auto monitors = listX11Monitors(queryConnection());
    if (monitors.primaryID) return *monitors.primaryID;
    return monitors.displays.empty() ? 0 : monitors.displays.front().displayID;
  } catch (const X11Error&) {
    return 0;
  }
}

std::shared_ptr<CaptureStream> X11ScreenCaptureBackend::makeStream(const CaptureStreamConfiguration& configuration,
                                                                   CaptureFrameHandler onFrame,
                                                                   CaptureStopHandler onStopped) {
  return X11CaptureStream::make(executor_, displayName_, configuration, std::move(onFrame), std::move(onStopped));
}

}  // namespace pellimor
