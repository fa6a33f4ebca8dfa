#pragma once

#include "Pellimor/models/host/MacDisplayInfo.hpp"
#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoCodec/FrameDamageHints.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pellimor {

/// Why a capture ended on its own.
struct CaptureTerminationReason {
  enum class Kind { failed, userStopped };
  Kind kind = Kind::failed;
  std::string description;  // for `failed`

  static CaptureTerminationReason failed(std::string description) { return {Kind::failed, std::move(description)}; }
  static CaptureTerminationReason userStopped() { return {Kind::userStopped, {}}; }
  bool operator==(const CaptureTerminationReason&) const = default;
};

/// Receives every accepted frame, on the capture strand, in order.
using CaptureFrameHandler =
    std::function<void(std::shared_ptr<const zanvo::CapturedFrame>, zanvo::FrameDamageHints)>;
/// Told, from any thread, when a started stream ends on its own.
using CaptureStopHandler = std::function<void(CaptureTerminationReason)>;

/// What a stream captures: one display's rectangle at a pixel size and rate.
struct CaptureStreamConfiguration {
  uint32_t displayID = 0;
  PointRect displayBounds;
  int64_t width = 0;
  int64_t height = 0;
  /// Frames per second, at least 1.
  int32_t framesPerSecond = 1;
};

/// One capture of one display, configured but not started.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  /// Starts capturing; returns once it runs. Throws the platform's failure.
  virtual boost::asio::awaitable<void> startCapture() = 0;
  /// Stops capturing and waits; no stop notice follows. Idempotent.
  virtual boost::asio::awaitable<void> stopCapture() = 0;
};

/// The platform below the screen capture service.
class ScreenCaptureBackend {
 public:
  virtual ~ScreenCaptureBackend() = default;
  /// Whether capture is permitted, asked without prompting.
  virtual bool preflightScreenCaptureAccess() = 0;
  /// The shareable displays in the platform's order. Throws the platform's failure.
  virtual boost::asio::awaitable<std::vector<PlatformDisplay>> shareableDisplays() = 0;
  /// The main display's identifier now.
  virtual uint32_t mainDisplayID() = 0;
  /// A stream for `configuration`, not yet started. Throws when the platform
  /// refuses it.
  virtual std::shared_ptr<CaptureStream> makeStream(const CaptureStreamConfiguration& configuration,
                                                    CaptureFrameHandler onFrame, CaptureStopHandler onStopped) = 0;
};

}  // namespace pellimor
