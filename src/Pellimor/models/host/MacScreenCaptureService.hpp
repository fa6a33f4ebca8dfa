#pragma once

#include "Pellimor/models/host/MacDisplayInfo.hpp"
#include "Pellimor/models/host/ScreenCaptureBackend.hpp"
#include "ZanvoSupport/Log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellimor {

/// Screen capture is not permitted.
class MacScreenCaptureError : public std::exception {
 public:
  enum class Kind { permissionRequired };
  explicit MacScreenCaptureError(Kind kind = Kind::permissionRequired) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override {
    return "Grant Screen Recording access to this copy of Pellimor in System Settings, then reopen it.";
  }

 private:
  Kind kind_;
};

/// A plain failure of the capture service, in the application's own error
/// domain with code 1: a display that is gone, or no display at all.
class ScreenCaptureServiceError : public std::runtime_error {
 public:
  explicit ScreenCaptureServiceError(const std::string& description) : std::runtime_error(description) {}
  static constexpr int code = 1;
};

/// Captures one display and hands every usable frame, with its damage, to a
/// frame handler; lists and describes the displays; reports a capture that
/// ends on its own.
///
/// Confined to the main actor (the executor given at construction): every
/// member must be called there. Starts and stops are ordered by a
/// generation counter: a start overtaken by a later start or stop ends with
/// `zanvo::CancellationError` and leaves the newer state alone.
class MacScreenCaptureService {
 public:
  MacScreenCaptureService(boost::asio::any_io_executor mainActor, std::shared_ptr<ScreenCaptureBackend> backend);
  ~MacScreenCaptureService();
  MacScreenCaptureService(const MacScreenCaptureService&) = delete;
  MacScreenCaptureService& operator=(const MacScreenCaptureService&) = delete;

  /// Captures `displayID` (none: the main display, else the first one) at
  /// most `targetFPS` frames a second (below 1 counts as 1) and returns its
  /// description. `onFrame` runs on the capture strand; `onStopped` on the
  /// main actor when this capture ends on its own.
  /// Throws MacScreenCaptureError without permission; ScreenCaptureServiceError
  /// "Requested display N is no longer connected" or "No active macOS display
  /// available for capture"; the platform's failure unchanged; or
  /// CancellationError when overtaken.
  boost::asio::awaitable<MacDisplayInfo> start(std::optional<uint32_t> displayID, int32_t targetFPS,
                                               CaptureFrameHandler onFrame, CaptureStopHandler onStopped);

  /// Stops the capture and waits; never fails; no stop notice follows.
  boost::asio::awaitable<void> stop();

  /// Every shareable display, described with its position in the list.
  boost::asio::awaitable<std::vector<MacDisplayInfo>> availableDisplays();

  bool isCapturing() const { return isCapturing_; }
  std::optional<uint32_t> activeDisplayID() const { return activeDisplayID_; }
  /// The captured display's bounds in global points (zero when idle).
  const PointRect& displayPointBounds() const { return displayPointBounds_; }
  /// The configured capture size in pixels (zero when idle).
  const CaptureSize& capturedPixelSize() const { return capturedPixelSize_; }
  uint32_t mainDisplayID() const { return backend_->mainDisplayID(); }

 private:
  boost::asio::awaitable<std::vector<PlatformDisplay>> loadShareableDisplays();
  void clearStreamState();
  void handleStreamStop(const std::shared_ptr<CaptureStream>& stream, const CaptureTerminationReason& reason);
  static boost::asio::awaitable<void> stopIgnoringErrors(std::shared_ptr<CaptureStream> stream);

  boost::asio::any_io_executor mainActor_;
  std::shared_ptr<ScreenCaptureBackend> backend_;
  std::shared_ptr<MacScreenCaptureService*> alive_;
  zanvo::Logger logger_;

  uint64_t operationGeneration_ = 0;
  std::shared_ptr<CaptureStream> stream_;
  bool isCapturing_ = false;
  std::optional<uint32_t> activeDisplayID_;
  PointRect displayPointBounds_;
  CaptureSize capturedPixelSize_;
  CaptureStopHandler lastStopHandler_;
};

}  // namespace pellimor
