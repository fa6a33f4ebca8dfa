// Capture resume, the display list and display switches.
#include "Pellimor/models/host/MacZanvoServerController.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"

#include <stdexcept>

namespace pellimor {

namespace asio = boost::asio;

// The main display's ID is read once, so each descriptor is built against the same main display,
// and the output keeps the order of the input.
std::vector<zanvo::DisplayDescriptor> MacZanvoServerController::descriptors(
    const std::vector<MacDisplayInfo>& displays) const {
  std::vector<zanvo::DisplayDescriptor> out;
  out.reserve(displays.size());
  const uint32_t mainID = captureService_.mainDisplayID();
  for (const auto& display : displays) out.push_back(display.descriptor(mainID));
  return out;
}

// Rethrows the stored exception to get at its type, so `failure` must not be null. Anything not
// derived from `std::exception` has no text to give and gets the fixed sentence.
std::string MacZanvoServerController::describeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

asio::awaitable<MacZanvoServerController::CaptureOutcome> MacZanvoServerController::startCaptureOn(
    std::optional<uint32_t> displayID, std::shared_ptr<CaptureFrameMailbox> mailbox, boost::uuids::uuid operationID,
    uint64_t generation) {
  CaptureOutcome outcome;
  // Both handlers exist before capture starts. The frame handler carries this operation ID and
  // generation, which tie its frames to this start and not to a later one.
  auto onFrame = frameHandler(std::move(mailbox), operationID, generation);
  auto onStopped = stopHandler();
  try {
    outcome.display = co_await captureService_.start(displayID, captureFramesPerSecond, onFrame, onStopped);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// Both parts must match: the ID changes with the sharing operation, the generation with each
// resume or switch inside it. If a resume holds generation 4 and a display switch has made 5
// current, the resume gets false and must leave the state alone.
bool MacZanvoServerController::isCurrentCapture(const std::optional<boost::uuids::uuid>& operationID,
                                                uint64_t generation) const {
  return activeOperationID_ == operationID && captureOperationGeneration_ == generation;
}

asio::awaitable<void> MacZanvoServerController::refreshDisplays() {
  std::vector<MacDisplayInfo> displays;
  std::exception_ptr failure;
  try {
    displays = co_await captureService_.availableDisplays();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const MacScreenCaptureError&) {
      // A capture error of this type is taken as missing screen recording permission. On any
      // failure the previous display list stays as it was.
      observers_.assign(hasScreenRecordingPermission_, false, Field::hasScreenRecordingPermission);
    } catch (const std::exception& e) {
      logger_.notice("Could not enumerate displays: {}", zanvo::logPublic(std::string(e.what())));
    } catch (...) {
    }
    co_return;
  }
  observers_.assign(availableDisplays_, displays, Field::availableDisplays);
  // Fills in the first listed display only when none is chosen yet; an existing choice stays even
  // if the new list lacks it.
  if (!activeDisplayID_ && !availableDisplays_.empty()) {
    observers_.assign(activeDisplayID_, std::optional<uint32_t>(availableDisplays_.front().displayID),
                      Field::activeDisplayID);
  }
  if (lifecycle_.isRunning() && serverListener_) {
    // The local copy keeps the listener alive through the wait, even if the member is replaced
    // meanwhile.
    auto listener = serverListener_;
    co_await listener->updateDisplays(descriptors(availableDisplays_), activeDisplayID_);
  }
}

// Acts only while sharing runs with capture down and both a mailbox and an operation exist;
// otherwise it returns without changing anything.
asio::awaitable<void> MacZanvoServerController::resumeCapture() {
  if (lifecycle_ != MacHostLifecycleState::running(false) || !frameMailbox_ || !activeOperationID_) co_return;
  const auto operationID = activeOperationID_;
  const uint64_t generation = beginCaptureGeneration();
  observers_.assign(requestedDisplayID_, std::nullopt, Field::requestedDisplayID);
  setLastError(std::nullopt);
  auto mailbox = frameMailbox_;

  std::vector<MacDisplayInfo> displays;
  CaptureOutcome outcome;
  try {
    displays = co_await captureService_.availableDisplays();
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  if (!outcome.failure) {
    if (!isCurrentCapture(operationID, generation)) co_return;
    observers_.assign(availableDisplays_, displays, Field::availableDisplays);
    // The target stays empty when the former display is gone. With 7 active, a list of 1 and 7
    // gives 7, while a list of 1 and 2 gives no target and leaves the choice to the capture
    // service.
    std::optional<uint32_t> target;
    for (const auto& display : availableDisplays_) {
      if (activeDisplayID_ && display.displayID == *activeDisplayID_) target = display.displayID;
    }
    outcome = co_await startCaptureOn(target, mailbox, *operationID, generation);
  }
  // Checked before success and failure alike, so an outdated attempt can't overwrite the state or
  // error of a newer one.
  if (!isCurrentCapture(operationID, generation)) co_return;
  if (!outcome.failure) {
    if (!lifecycle_.isRunning()) co_return;
    // Taken from the outcome, since the target may have been empty.
    observers_.assign(activeDisplayID_, std::optional<uint32_t>(outcome.display->displayID), Field::activeDisplayID);
    setLifecycle(MacHostLifecycleState::running(true));
    appendAudit("Screen capture resumed on " + outcome.display->title);
    if (auto listener = serverListener_) {
      co_await listener->updateDisplays(descriptors(displays), outcome.display->displayID);
    }
    co_return;
  }
  // Asks the service whether capture runs instead of assuming that a failed start left it stopped.
  setLifecycle(MacHostLifecycleState::running(captureService_.isCapturing()));
  if (zanvo::Task::isCancellation(outcome.failure)) co_return;
  const std::string description = describeFailure(outcome.failure);
  setLastError(description);
  appendAudit("Capture resume failed: " + description);
}

asio::awaitable<void> MacZanvoServerController::selectDisplay(uint32_t displayID,
                                                              std::optional<boost::uuids::uuid> requestedBy) {
  if (!lifecycle_.isRunning()) {
    // Not sharing: the next start captures this display.
    observers_.assign(activeDisplayID_, std::optional<uint32_t>(displayID), Field::activeDisplayID);
    observers_.assign(requestedDisplayID_, std::nullopt, Field::requestedDisplayID);
    co_return;
  }
  // The display is already being captured and no switch is pending, so capture isn't restarted;
  // the viewers just get the list again.
  if (lifecycle_.captureActive && activeDisplayID_ == displayID && !requestedDisplayID_) {
    if (auto listener = serverListener_) co_await listener->updateDisplays(descriptors(availableDisplays_), activeDisplayID_);
    co_return;
  }
  const auto operationID = activeOperationID_;
  const uint64_t generation = beginCaptureGeneration();
  observers_.assign(requestedDisplayID_, std::optional<uint32_t>(displayID), Field::requestedDisplayID);
  setLastError(std::nullopt);
  // Capture counts as inactive until the new display delivers an outcome.
  setLifecycle(MacHostLifecycleState::running(false));

  CaptureOutcome outcome;
  // A missing mailbox or operation becomes an ordinary failure, so it takes the same path below
  // and a requesting viewer still hears of it.
  if (!frameMailbox_ || !operationID) {
    outcome.failure = std::make_exception_ptr(std::runtime_error(displayUnavailableText));
  } else {
    auto mailbox = frameMailbox_;
    outcome = co_await startCaptureOn(displayID, mailbox, *operationID, generation);
    // If display 3 is requested while the switch to 2 waits, the switch to 2 leaves here and
    // doesn't clear the pending request for 3.
    if (!isCurrentCapture(operationID, generation)) co_return;
  }
  if (!outcome.failure) {
    if (!lifecycle_.isRunning()) co_return;
    observers_.assign(requestedDisplayID_, std::nullopt, Field::requestedDisplayID);
    observers_.assign(activeDisplayID_, std::optional<uint32_t>(outcome.display->displayID), Field::activeDisplayID);
    setLifecycle(MacHostLifecycleState::running(true));
    if (auto listener = serverListener_) {
      co_await listener->updateDisplays(descriptors(availableDisplays_), outcome.display->displayID);
    }
    appendAudit("Switched capture monitor to " + outcome.display->title);
    co_return;
  }
  // `activeDisplayID_` isn't touched on failure, so it still names the former display and a later
  // `resumeCapture()` aims for that one.
  observers_.assign(requestedDisplayID_, std::nullopt, Field::requestedDisplayID);
  setLifecycle(MacHostLifecycleState::running(captureService_.isCapturing()));
  // With capture down, keys or buttons a viewer still holds must not stay pressed on the host.
  if (!captureService_.isCapturing()) releaseAllHeldInput();
  // A cancelled switch has its state settled above but leaves no error, audit line or message to
  // the viewer.
  if (zanvo::Task::isCancellation(outcome.failure)) co_return;
  const std::string description = describeFailure(outcome.failure);
  setLastError(description);
  appendAudit("Display switch failed: " + description);
  if (requestedBy) {
    if (auto listener = serverListener_) co_await listener->sendControlError(*requestedBy, "selectDisplay", description);
  }
}

}  // namespace pellimor
