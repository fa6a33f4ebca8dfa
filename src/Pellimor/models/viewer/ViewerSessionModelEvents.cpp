// The session's events turned into the model's state, and the frame journal.
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"

#include <type_traits>

namespace pellimor {

using E = zanvo::ZanvoClientSessionEvent;

namespace {

// Joins several lambdas into one visitor by inheriting the call operator of each.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Applies one event of the session, called through `applyOnMain`. An event type with its own
// lambda goes there, as an exact match is preferred over the generic lambda. The other types go to
// `applyFileTransferEvent`, which ignores what it does not know, so a newly added event type
// compiles without a handler and has no effect.
void ViewerSessionModel::handleSessionEvent(const E& event, const boost::uuids::uuid& attemptID) {
  if (activeAttemptID_ != attemptID) {
    // A superseded or ended connection: nothing applies, and a download it
    // finished would lie in its staging file with nobody left to remove it.
    if (const auto* completed = event.as<E::FileDownloadCompleted>()) {
      try {
        completed->download.removeStagedFile();
      } catch (const std::exception& e) {
        // Logged only: an exception leaving this method would travel back to the session through
        // the event callback.
        logger_.notice("Could not remove a stale download: {}", zanvo::logPrivate(std::string(e.what())));
      }
    }
    return;
  }
  std::visit(
      Overloaded{
          [&](const E::Connected& e) { applyConnectedSession(e.hello, e.serverInit); },
          [&](const E::FramebufferUpdated& e) { applyFramebufferUpdate(e.frame, e.dirtyRects); },
          [&](const E::VideoFrameUpdated& e) { applyVideoFrame(e.frame); },
          [&](const E::DesktopResized& e) {
            // The video frame and the recorded rectangles belong to the old size. The framebuffer
            // stays until the next update, whose different size makes `applyFramebufferUpdate`
            // treat it as a full frame.
            latestVideoFrame_.reset();
            observers_.notify(Field::latestVideoFrame);
            dirtyRectJournal_.clear();
            // Changed on a copy, so both dimensions arrive in one step and the other metrics are
            // kept.
            zanvo::SessionMetrics metrics = metrics_;
            metrics.desktopWidth = e.width;
            metrics.desktopHeight = e.height;
            assign(metrics_, std::move(metrics), Field::metrics);
          },
          [&](const E::CursorUpdated& e) { assign(remoteCursor_, e.cursor, Field::remoteCursor); },
          [&](const E::ClipboardReceived& e) {
            assign(lastClipboardReceived_, e.text, Field::lastClipboardReceived);
            // Tells two receipts of the same text apart: the text stays equal, but the revision
            // still goes up.
            ++clipboardReceiveRevision_;
            observers_.notify(Field::clipboardReceiveRevision);
          },
          [&](const E::RemoteInputChanged& e) {
            // Outside the connected state there is no host name or platform to carry over, so the
            // change is ignored.
            if (const auto* connected = state_.as<ViewerConnectionState::Connected>()) {
              setState(ViewerConnectionState::connected(connected->hostName, connected->platform, e.enabled));
            }
          },
          [&](const E::MetricsUpdated& e) { assign(metrics_, e.metrics, Field::metrics); },
          [&](const E::DisplaysUpdated& e) {
            assign(remoteDisplays_, e.displays, Field::remoteDisplays);
            assign(activeDisplayID_, e.activeDisplayID, Field::activeDisplayID);
            // Cleared whichever display is now active: the host's report replaces the wish, even
            // if it names another display.
            assign(pendingDisplayID_, std::nullopt, Field::pendingDisplayID);
          },
          [&](const E::VideoModeUpdated& e) {
            zanvo::SessionMetrics metrics = metrics_;
            metrics.activeCodec = e.codec;
            metrics.targetBitrateKbps = e.targetBitrateKbps;
            assign(metrics_, std::move(metrics), Field::metrics);
          },
          [&](const E::ControlError& e) {
            // The event does not say which request failed, so a pending display switch is given up
            // along with the message.
            assign(pendingDisplayID_, std::nullopt, Field::pendingDisplayID);
            assign(controlError_, e.message, Field::controlError);
          },
          [&](const E::Disconnected& e) { applySessionDisconnected(e.reason); },
          [&](const auto&) { applyFileTransferEvent(event); },
      },
      event.value);
}

// Takes the host's capabilities over into the model. This is where the state goes from
// `connecting` to `connected`.
void ViewerSessionModel::applyConnectedSession(const zanvo::ZanvoHello& hello, const zanvo::RFBServerInit& serverInit) {
  const zanvo::ServerCapabilities& caps = hello.capabilities;
  setState(ViewerConnectionState::connected(hello.deviceName, caps.platform, caps.remoteInput));
  // Worked out from the host's capabilities together with this viewer's own policy, so it can
  // differ from `clipboardPolicy_`.
  assign(effectiveClipboardPolicy_, caps.effectiveClipboardPolicy(clipboardPolicy_), Field::effectiveClipboardPolicy);
  assign(supportsVideoCodecControl_, !caps.supportedVideoCodecs.empty(), Field::supportsVideoCodecControl);
  fileBrowser_.setPolicy(caps.fileTransfer);
  assign(remoteDisplays_, caps.displays, Field::remoteDisplays);
  assign(activeDisplayID_, caps.activeDisplayID, Field::activeDisplayID);
  assign(pendingDisplayID_, std::nullopt, Field::pendingDisplayID);
  assign(controlError_, std::nullopt, Field::controlError);
  zanvo::SessionMetrics metrics = metrics_;
  metrics.desktopWidth = serverInit.width;
  metrics.desktopHeight = serverInit.height;
  assign(metrics_, std::move(metrics), Field::metrics);
  // `automatic` is not sent. Another choice, made before or during connecting, reaches the host
  // here, because `setVideoPreference` sends nothing without a session that supports codec
  // control.
  if (supportsVideoCodecControl_ && videoPreference_ != zanvo::VideoCodecPreference::automatic && activeSession_) {
    sendInitialVideoMode(videoPreference_, activeSession_, activeAttemptID_);
  }
}

// Handles an end reported by the session itself. A disconnect by the user clears the attempt ID
// first, so its late event does not get here.
void ViewerSessionModel::applySessionDisconnected(const std::optional<std::string>& reason) {
  fileBrowser_.reset();
  clearInputQueue();
  pairingQueue_.rejectAll();
  if (reason) {
    setState(ViewerConnectionState::failed(*reason));
  } else if (state_.is<ViewerConnectionState::Connected>()) {
    setState(ViewerConnectionState::disconnected());
  }
  if (activeSession_) {
    activeSession_.reset();
    observers_.notify(Field::activeSession);
  }
}

void ViewerSessionModel::applyFileTransferEvent(const E& event) {
  if (const auto* listed = event.as<E::DirectoryListed>()) {
    fileBrowser_.applyDirectoryListing(listed->requestID, listed->relativePath, listed->entries, listed->nextCursor);
  } else if (const auto* progressed = event.as<E::FileTransferProgressed>()) {
    fileBrowser_.applyProgress(progressed->progress);
  } else if (const auto* downloaded = event.as<E::FileDownloadCompleted>()) {
    fileBrowser_.applyDownloadCompleted(downloaded->download);
  } else if (const auto* uploaded = event.as<E::FileUploadCompleted>()) {
    fileBrowser_.applyUploadCompleted(uploaded->transferID, uploaded->fileName);
    // Lists the folder again from its first page, without a cursor, so the uploaded file can
    // appear in it.
    listRemoteDirectory(fileBrowser_.confirmedPath(), std::nullopt);
  } else if (const auto* failed = event.as<E::FileTransferFailed>()) {
    // The upload task reports its own upload's failure.
    if (failed->transferID && fileBrowser_.isActiveUpload(*failed->transferID)) return;
    fileBrowser_.applyTransferFailure(failed->requestID, failed->transferID, failed->message);
  }
}

// Stores the new picture and notes what changed in it. The rectangles describe changes to the
// previous framebuffer, so they are used only if that was the picture on show and had the same
// size.
void ViewerSessionModel::applyFramebufferUpdate(const zanvo::FrameBuffer& framebuffer,
                                                std::vector<zanvo::FrameRect> dirtyRects) {
  const bool videoWasShowing = latestVideoFrame_.has_value();
  if (videoWasShowing) {
    latestVideoFrame_.reset();
    observers_.notify(Field::latestVideoFrame);
  }
  // For example, after a video frame, or when 1920x1080 becomes 1280x720, the rectangles passed in
  // are discarded and the whole frame counts as new.
  const bool fullFrame = videoWasShowing || !framebuffer_ || framebuffer.width() != framebuffer_->width() ||
                         framebuffer.height() != framebuffer_->height();
  // Every update is a new picture; comparing its pixels with the last one
  // would cost a pass over the whole frame for nothing.
  framebuffer_ = framebuffer;
  ++frameRevision_;
  // The journal first: an observer may draw the new revision at once.
  if (fullFrame) {
    // Starts the journal afresh at this revision, so rectangles of the earlier picture are not
    // combined with later ones.
    dirtyRectJournal_.clear();
    dirtyRectJournal_.append(frameRevision_, {});
  } else {
    dirtyRectJournal_.append(frameRevision_, std::move(dirtyRects));
  }
  // Picture, revision and journal already agree when the first observer is called.
  observers_.notify(Field::framebuffer);
  observers_.notify(Field::frameRevision);
}

// A video frame has no dirty rectangles: the revision goes up while the journal stays empty.
// `framebuffer_` is kept, and the next framebuffer update counts as full because a video frame was
// showing.
void ViewerSessionModel::applyVideoFrame(const zanvo::DecodedVideoFrame& frame) {
  latestVideoFrame_ = frame;
  observers_.notify(Field::latestVideoFrame);
  dirtyRectJournal_.clear();
  ++frameRevision_;
  observers_.notify(Field::frameRevision);
}

std::optional<std::vector<zanvo::FrameRect>> ViewerSessionModel::dirtyRects(uint64_t since) const {
  // The current revision is passed along because the journal does not hold each one. If
  // framebuffer revision 7 is followed by a video frame, the journal is empty while
  // `frameRevision_` is 8.
  return dirtyRectJournal_.rects(since, frameRevision_);
}

}  // namespace pellimor
