// Display switch and video mode: recorded at once, sent in the background,
// a failed send of the current attempt shown in the session's banner.
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/files/FileTransferProgress.hpp"

namespace asio = boost::asio;

namespace pellimor {

// Records the wish as `pendingDisplayID_` and sends it. Success changes nothing here:
// `activeDisplayID_` moves when the host's display update arrives, and that update also clears the
// pending ID.
void ViewerSessionModel::selectRemoteDisplay(uint32_t displayID) {
  // Only a settled display makes the call pointless. With display 1 active and 2 pending, choosing
  // 1 again must still be sent, or the switch to 2 would go through.
  if (activeDisplayID_ == displayID && !pendingDisplayID_) return;
  if (!activeSession_) return;
  assign(controlError_, std::nullopt, Field::controlError);
  assign(pendingDisplayID_, displayID, Field::pendingDisplayID);
  // The task's handle has to be held somewhere, because dropping it would cancel the send.
  keep(zanvo::Task::start(hop_->strand(), selectDisplayTask(alive_, activeSession_, displayID, activeAttemptID_)));
}

asio::awaitable<void> ViewerSessionModel::selectDisplayTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                                            uint32_t displayID,
                                                            std::optional<boost::uuids::uuid> attemptID) {
  std::exception_ptr failure;
  try {
    co_await session->selectDisplay(displayID);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;  // the host's `displaysUpdated` settles it
  ViewerSessionModel* model = lock(alive);
  // A failure from an earlier connection must not clear the pending display or set the banner of
  // the present one.
  if (!model || model->activeAttemptID_ != attemptID) co_return;
  model->assign(model->pendingDisplayID_, std::nullopt, Field::pendingDisplayID);
  model->assign(model->controlError_, "Display switch failed: " + zanvo::describeFailure(failure), Field::controlError);
}

// The preference is recorded even without a session or codec control; `applyConnectedSession`
// sends it once a host that supports it connects.
void ViewerSessionModel::setVideoPreference(zanvo::VideoCodecPreference preference) {
  assign(videoPreference_, preference, Field::videoPreference);
  if (!supportsVideoCodecControl_ || !activeSession_) return;
  assign(controlError_, std::nullopt, Field::controlError);
  keep(zanvo::Task::start(hop_->strand(),
                          videoModeTask(alive_, activeSession_, preference, activeAttemptID_, "Codec change failed: ")));
}

// Sends the recorded preference right after connecting. It clears no earlier error, as
// `applyConnectedSession` has just done so.
void ViewerSessionModel::sendInitialVideoMode(zanvo::VideoCodecPreference preference,
                                              std::shared_ptr<ViewerClientSession> session,
                                              std::optional<boost::uuids::uuid> attemptID) {
  keep(zanvo::Task::start(hop_->strand(),
                          videoModeTask(alive_, std::move(session), preference, attemptID, "Codec selection failed: ")));
}

// Serves both the user's change and the initial selection; `failurePrefix` tells in the banner
// which of them failed. The preference itself is not rolled back on failure.
asio::awaitable<void> ViewerSessionModel::videoModeTask(Alive alive, std::shared_ptr<ViewerClientSession> session,
                                                        zanvo::VideoCodecPreference preference,
                                                        std::optional<boost::uuids::uuid> attemptID,
                                                        std::string failurePrefix) {
  std::exception_ptr failure;
  try {
    co_await session->setVideoMode(preference);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;  // the host's `videoModeUpdated` reports the mode
  ViewerSessionModel* model = lock(alive);
  if (!model || model->activeAttemptID_ != attemptID) co_return;
  model->assign(model->controlError_, failurePrefix + zanvo::describeFailure(failure), Field::controlError);
}

}  // namespace pellimor
