/*
 * Runs at most one current screen capture over a platform backend and tells the owner when that
 * capture ends by itself. start() drops the old stream, lists the displays, picks one, then builds
 * and starts a stream for it. Another start() or stop() can run during its waits, so it keeps its
 * own generation number and compares it with the shared counter when it resumes. stream_ names the
 * current stream, and a stop notice from a different one is ignored. Errors from stopping a stream
 * are swallowed, while errors from starting one reach the caller.
 */
#include "Pellimor/models/host/MacScreenCaptureService.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoSupport/CancellationError.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace pellimor {

MacScreenCaptureService::MacScreenCaptureService(asio::any_io_executor mainActor,
                                                 std::shared_ptr<ScreenCaptureBackend> backend)
    : mainActor_(std::move(mainActor)),
      backend_(std::move(backend)),
      alive_(std::make_shared<MacScreenCaptureService*>(this)),
      logger_(std::string(zanvo::ZanvoCoreConstants::subsystem), "MacCapture") {}

// Teardown stops nothing: a stream still running ends with its owner's stop.
MacScreenCaptureService::~MacScreenCaptureService() = default;

// Leaves operationGeneration_ and lastStopHandler_ alone: overtaken starts are recognised by the
// counter, and handleStreamStop still needs the handler after this call.
void MacScreenCaptureService::clearStreamState() {
  stream_.reset();
  isCapturing_ = false;
  activeDisplayID_.reset();
  displayPointBounds_ = {};
  capturedPixelSize_ = {};
}

asio::awaitable<void> MacScreenCaptureService::stopIgnoringErrors(std::shared_ptr<CaptureStream> stream) {
  if (!stream) co_return;
  try {
    co_await stream->stopCapture();
  } catch (...) {
    // Failures of stopping a capture are ignored everywhere.
  }
}

asio::awaitable<std::vector<PlatformDisplay>> MacScreenCaptureService::loadShareableDisplays() {
  // Checked before the list is requested, so a missing permission surfaces as
  // MacScreenCaptureError and the backend is not asked for displays.
  if (!backend_->preflightScreenCaptureAccess()) throw MacScreenCaptureError();
  co_return co_await backend_->shareableDisplays();
}

asio::awaitable<MacDisplayInfo> MacScreenCaptureService::start(std::optional<uint32_t> displayID, int32_t targetFPS,
                                                               CaptureFrameHandler onFrame,
                                                               CaptureStopHandler onStopped) {
  // If this start takes 4 and a stop() during one of the waits raises the counter to 5, the next
  // check compares 5 with 4 and throws, leaving the newer state as it is.
  const uint64_t generation = ++operationGeneration_;
  auto previous = std::move(stream_);
  // Cleared first, so the old stream's stop notice is not reported.
  clearStreamState();
  co_await stopIgnoringErrors(std::move(previous));
  if (operationGeneration_ != generation) throw zanvo::CancellationError();

  const auto displays = co_await loadShareableDisplays();
  if (operationGeneration_ != generation) throw zanvo::CancellationError();

  const uint32_t mainID = backend_->mainDisplayID();
  auto chosen = displays.end();
  if (displayID) {
    chosen = std::find_if(displays.begin(), displays.end(),
                          [&](const PlatformDisplay& d) { return d.displayID == *displayID; });
    if (chosen == displays.end()) {
      throw ScreenCaptureServiceError("Requested display " + std::to_string(*displayID) + " is no longer connected");
    }
  } else {
    chosen = std::find_if(displays.begin(), displays.end(),
                          [&](const PlatformDisplay& d) { return d.displayID == mainID; });
    // The main display can be absent from the list, and then the first entry is used. With an
    // empty list begin() equals end(), which the next line turns into an error.
    if (chosen == displays.end()) chosen = displays.begin();
    if (chosen == displays.end()) throw ScreenCaptureServiceError("No active macOS display available for capture");
  }
  const MacDisplayInfo info =
      makeDisplayInfo(*chosen, static_cast<std::size_t>(chosen - displays.begin()), mainID);

  CaptureStreamConfiguration configuration;
  configuration.displayID = info.displayID;
  configuration.displayBounds = info.pointBounds;
  configuration.width = info.pixelWidth;
  configuration.height = info.pixelHeight;
  // A target of 0 or -5 becomes 1, while 60 stays 60.
  configuration.framesPerSecond = std::max<int32_t>(targetFPS, 1);

  // The notice names its stream through this cell, filled once it exists.
  auto streamCell = std::make_shared<std::weak_ptr<CaptureStream>>();
  // The service is held weakly because it may be gone when the notice arrives. The stream is held
  // weakly too, since a stream that stores its notice would otherwise keep itself alive.
  auto stopNotice = [main = mainActor_, service = std::weak_ptr<MacScreenCaptureService*>(alive_),
                     streamCell](CaptureTerminationReason reason) {
    asio::post(main, [service, streamCell, reason = std::move(reason)] {
      auto alive = service.lock();
      auto stream = streamCell->lock();
      if (alive && stream) (*alive)->handleStreamStop(stream, reason);
    });
  };
  auto stream = backend_->makeStream(configuration, std::move(onFrame), std::move(stopNotice));
  *streamCell = stream;
  if (operationGeneration_ != generation) throw zanvo::CancellationError();

  activeDisplayID_ = info.displayID;
  displayPointBounds_ = info.pointBounds;
  capturedPixelSize_ = {info.pixelWidth, info.pixelHeight};
  lastStopHandler_ = std::move(onStopped);
  // Set before startCapture() is awaited, so a stop() or a stop notice during startup finds this
  // stream.
  stream_ = stream;

  std::exception_ptr failure;
  try {
    co_await stream->startCapture();
    if (operationGeneration_ != generation) throw zanvo::CancellationError();
    // A stop notice arrived while starting.
    if (stream_ != stream) throw zanvo::CancellationError();
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is kept and the cleanup
    // happens after the block.
    failure = std::current_exception();
  }
  if (failure) {
    // With an unchanged generation the fields still belong to this start and are cleared.
    // Otherwise a newer call owns them, and only the local stream is stopped.
    if (operationGeneration_ == generation) {
      clearStreamState();
    } else {
      co_await stopIgnoringErrors(stream);
    }
    std::rethrow_exception(failure);
  }
  isCapturing_ = true;
  logger_.notice("Capturing display {} at {}", zanvo::logPublic(info.displayID),
                 zanvo::logPublic(std::to_string(info.pixelWidth) + "x" + std::to_string(info.pixelHeight) + "px"));
  co_return info;
}

asio::awaitable<void> MacScreenCaptureService::stop() {
  // Raised before the wait, so a start() that is still suspended finds itself overtaken when it
  // resumes.
  ++operationGeneration_;
  auto stream = std::move(stream_);
  clearStreamState();
  co_await stopIgnoringErrors(std::move(stream));
}

asio::awaitable<std::vector<MacDisplayInfo>> MacScreenCaptureService::availableDisplays() {
  const auto displays = co_await loadShareableDisplays();
  const uint32_t mainID = backend_->mainDisplayID();
  std::vector<MacDisplayInfo> out;
  out.reserve(displays.size());
  for (std::size_t i = 0; i < displays.size(); ++i) out.push_back(makeDisplayInfo(displays[i], i, mainID));
  co_return out;
}

void MacScreenCaptureService::handleStreamStop(const std::shared_ptr<CaptureStream>& stream,
                                               const CaptureTerminationReason& reason) {
  // Drops the late notice of a replaced stream, and a notice after stop(), which has emptied
  // stream_.
  if (stream_ != stream) return;
  clearStreamState();
  // The state is already idle here, so the handler sees isCapturing() as false.
  if (lastStopHandler_) lastStopHandler_(reason);
}

}  // namespace pellimor
