// The start of sharing: listener, mailbox, listeners, capture, clipboard.
#include "Pellimor/models/host/MacZanvoServerController.hpp"

#include "Pellimor/models/host/SharedFolderLocation.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/files/FileTransferService.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>

namespace pellimor {

namespace asio = boost::asio;

namespace {

// Whether the calling coroutine has been cancelled (a stop cancels the start).
asio::awaitable<bool> isStartCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Returns once the start has ended, whether or not it succeeded; the outcome is in the lifecycle
// and the last error. A call that finds a start under way shares its result and does not try
// again.
asio::awaitable<void> MacZanvoServerController::startSharing() {
  if (startupTask_.isRunning()) {
    // A start in progress is never doubled: wait for it.
    co_await startupTask_.wait();
    co_return;
  }
  // A new start may begin only from stopped, not while running or in a state between the two.
  if (lifecycle_.kind != MacHostLifecycleState::Kind::stopped) co_return;
  // Read anew, because the user can change the permission in System Settings at any time. A
  // missing one ends the attempt before any state is set that would need undoing.
  refreshPermissions();
  if (!hasScreenRecordingPermission_) {
    setLastError(std::string(MacScreenCaptureError().what()));
    co_return;
  }
  // Each start gets an ID of its own. Handlers and waits carry it along, and a mismatch with
  // activeOperationID_ marks their results as outdated.
  const auto operationID = boost::uuids::random_generator()();
  observers_.assign(activeOperationID_, operationID, Field::activeOperationID);
  setLifecycle(MacHostLifecycleState::starting(operationID));
  setLastError(std::nullopt);
  // Started only after the ID is set, because runStart gives up when its ID is not the current
  // one.
  startupTask_ = zanvo::Task::start(mainActor_, runStart(Weak(alive_), operationID));
  observers_.notify(Field::startupTask);
  co_await startupTask_.wait();
}

// The cancellation flag is passed in, since reading it takes a co_await and this is a plain
// method.
bool MacZanvoServerController::isCurrentOperation(const boost::uuids::uuid& operationID, bool cancelled) const {
  return !cancelled && activeOperationID_ && *activeOperationID_ == operationID;
}

// Drops the task handle only for the current start; an overtaken one must not clear the handle of
// its successor.
void MacZanvoServerController::finishStartup(const boost::uuids::uuid& operationID) {
  if (activeOperationID_ && *activeOperationID_ == operationID) {
    startupTask_ = zanvo::Task();
    observers_.notify(Field::startupTask);
  }
}

// Runs the start in three steps: displays, listeners, capture. The controller is checked again
// between them, and a failure in the last two leads to the one teardown at the end.
asio::awaitable<void> MacZanvoServerController::runStart(Weak weak, boost::uuids::uuid operationID) {
  // A stop cancels this task; the teardown below must still be able to wait.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto* self = lock(weak)) {
    // Must come before makeListener, which tells viewers about the displays found here.
    co_await self->refreshDisplays();
  }
  auto* self = lock(weak);
  if (!self) co_return;
  const bool cancelled1 = co_await isStartCancelled();
  // No listener exists yet, so there is nothing to tear down.
  if (!self->isCurrentOperation(operationID, cancelled1)) {
    self->finishStartup(operationID);
    co_return;
  }
  auto listener = self->makeListener();
  // The delivery takes the listener as a weak pointer, so the mailbox does not keep it alive.
  auto mailbox = CaptureFrameMailbox::make(self->backgroundExecutor_, mailboxDelivery(listener));

  std::exception_ptr failure;
  try {
    co_await startListeners(weak, listener, mailbox, operationID);
  } catch (...) {
    // Kept for later, because the teardown waits and a catch handler cannot contain co_await.
    failure = std::current_exception();
  }
  if (!failure) {
    self = lock(weak);
    if (!self) co_return;
    const bool cancelled2 = co_await isStartCancelled();
    if (!self->isCurrentOperation(operationID, cancelled2)) {
      // The listeners are already up at this point, so returning alone would leave them running.
      co_await abandonStart(weak, listener, mailbox, operationID);
      if ((self = lock(weak))) self->finishStartup(operationID);
      co_return;
    }
    try {
      co_await startCapture(weak, listener, mailbox, operationID);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) {
    if ((self = lock(weak))) self->finishStartup(operationID);
    co_return;
  }
  // A CancellationError from either step comes here too, so an overtaken start is torn down like a
  // failed one.
  co_await abandonStart(weak, listener, mailbox, operationID);
  self = lock(weak);
  if (!self || !self->activeOperationID_ || *self->activeOperationID_ != operationID) co_return;
  // Only the current start records its failure; a superseded one leaves the
  // state to whoever overtook it.
  const std::string description = describeFailure(failure);
  // The ID goes first, so late events and frames of this start are ignored from here on.
  // finishStartup compares that ID and would do nothing now, which is why the handle is cleared by
  // hand.
  self->observers_.assign(self->activeOperationID_, std::nullopt, Field::activeOperationID);
  self->startupTask_ = zanvo::Task();
  self->observers_.notify(Field::startupTask);
  self->setLifecycle(MacHostLifecycleState::stopped());
  self->setLastError(description);
  self->appendAudit("Start failed: " + description);
}

// The policy is an output: it receives what applies to this run, which may be less than the
// setting. A null service always comes with the disabled policy, so viewers are not offered
// transfers that nothing would serve.
std::shared_ptr<zanvo::FileTransferService> MacZanvoServerController::makeFileTransferService(
    zanvo::FileTransferPolicy& policy) {
  policy = settings_.fileTransferPolicy;
  if (policy == zanvo::FileTransferPolicy::disabled) return nullptr;
  // A folder that cannot be shared safely turns file transfer off for this
  // run instead of serving a place another user controls.
  if (auto refusal = prepareSharedFolder(settings_.sharedFolderURL)) {
    policy = zanvo::FileTransferPolicy::disabled;
    setLastError(*refusal);
    appendAudit("File transfer unavailable: " + *refusal);
    return nullptr;
  }
  return std::make_shared<zanvo::FileTransferService>(fileTransferExecutor_, settings_.sharedFolderURL, policy,
                                                      maxFileSizeBytes, fileChunkSizeBytes);
}

// Builds the listener from the settings and displays of this moment. File transfer is settled
// first, since its effective policy goes into the capabilities.
std::shared_ptr<HostServerListener> MacZanvoServerController::makeListener() {
  zanvo::FileTransferPolicy fileTransfer = zanvo::FileTransferPolicy::disabled;
  auto fileService = makeFileTransferService(fileTransfer);
  auto displays = descriptors(availableDisplays_);
  std::optional<uint32_t> active = activeDisplayID_;
  // With no display chosen, the first available one is announced. activeDisplayID_ itself stays
  // empty until startCapture learns what is really captured.
  if (!active && !availableDisplays_.empty()) active = availableDisplays_.front().displayID;
  // Counted before the list is moved into the capabilities below. One display gives false, two
  // give true.
  const bool multiMonitor = displays.size() > 1;
  // Remote input is off during a start; viewers learn otherwise once the
  // first captured frame makes it effective.
  zanvo::ServerCapabilities capabilities(true, settings_.clipboardPolicy != zanvo::ClipboardPolicy::off,
                                         settings_.clipboardPolicy, isRemoteInputEffective(),
                                         zanvo::ZanvoPlatform::macOS,
                                         {zanvo::RFBVideoCodec::h264, zanvo::RFBVideoCodec::hevc}, multiMonitor,
                                         fileTransfer, std::move(displays), active, true, true);
  return makeListener_(HostListenerConfiguration{deviceName_, std::move(capabilities), settings_.clipboardPolicy,
                                                 std::move(fileService)});
}

CaptureFrameMailbox::Deliver MacZanvoServerController::mailboxDelivery(std::weak_ptr<HostServerListener> weak) {
  struct Delivery {
    static asio::awaitable<void> deliver(std::weak_ptr<HostServerListener> weak, CaptureFrameMailbox::Frame frame,
                                         zanvo::FrameDamageHints hints) {
      // A frame that comes after the listener has gone is dropped. While it is being published,
      // the strong reference keeps the listener alive.
      if (auto listener = weak.lock()) co_await listener->publishFrame(std::move(frame), std::move(hints));
    }
  };
  return [weak](CaptureFrameMailbox::Frame frame, zanvo::FrameDamageHints hints) {
    return Delivery::deliver(weak, std::move(frame), std::move(hints));
  };
}

// Starts the TLS listener and, if enabled, the VeNCrypt one. An overtaken start leaves by
// CancellationError, so that runStart tears down what was already opened.
asio::awaitable<void> MacZanvoServerController::startListeners(Weak weak, std::shared_ptr<HostServerListener> listener,
                                                               std::shared_ptr<CaptureFrameMailbox> mailbox,
                                                               boost::uuids::uuid operationID) {
  auto* self = lock(weak);
  if (!self) throw zanvo::CancellationError();
  const uint16_t port = self->settings_.listenPort;
  std::string serviceType = "_pellimor._tcp";
  std::string alpn(zanvo::ZanvoTLSParameters::defaultALPN);
  auto approval = self->pairingApprovalHandler(operationID);
  auto events = self->serverEventHandler(operationID);
  // The handlers are passed in with the start, so events can arrive before this wait is over; the
  // operation ID is already set for them.
  const uint16_t bound = co_await listener->start(port, true, serviceType, alpn, approval, events);
  self = lock(weak);
  const bool cancelled3 = co_await isStartCancelled();
  if (!self || !self->isCurrentOperation(operationID, cancelled3)) throw zanvo::CancellationError();
  // Listener and mailbox are installed only after the check above. Earlier, an overtaken start
  // could have replaced those of its successor.
  self->setServerListener(listener);
  self->setFrameMailbox(mailbox);
  // The port that the listener reports, not the one from the settings.
  self->observers_.assign(self->boundPort_, bound, Field::boundPort);
  // Listening, but without a picture yet; startCapture changes this to running(true).
  self->setLifecycle(MacHostLifecycleState::running(false));
  self->startPermissionMonitor();
  self->appendAudit("Server listening on TLS 1.3 port " + std::to_string(bound));
  if (!self->settings_.enableVeNCryptInterop) co_return;

  auto vencryptApproval = self->vencryptApprovalHandler(operationID);
  // If this second listener fails, the whole start fails, although the lifecycle already says
  // running: the exception reaches runStart, which also stops the TLS listener.
  const uint16_t interop = co_await listener->startVeNCryptListener(self->settings_.vencryptPort, vencryptApproval);
  self = lock(weak);
  const bool cancelled4 = co_await isStartCancelled();
  if (!self || !self->isCurrentOperation(operationID, cancelled4)) throw zanvo::CancellationError();
  self->observers_.assign(self->boundVeNCryptPort_, interop, Field::boundVeNCryptPort);
  self->appendAudit("VeNCrypt X509None interop listening on port " + std::to_string(interop));
}

asio::awaitable<void> MacZanvoServerController::startCapture(Weak weak, std::shared_ptr<HostServerListener> listener,
                                                             std::shared_ptr<CaptureFrameMailbox> mailbox,
                                                             boost::uuids::uuid operationID) {
  auto* self = lock(weak);
  if (!self) throw zanvo::CancellationError();
  // Opened before the capture starts, so its very first frame already carries a generation that
  // handleFrame accepts.
  const uint64_t generation = self->beginCaptureGeneration();
  auto onFrame = self->frameHandler(mailbox, operationID, generation);
  auto onStopped = self->stopHandler();
  const MacDisplayInfo captured =
      co_await self->captureService_.start(self->activeDisplayID_, captureFramesPerSecond, onFrame, onStopped);
  self = lock(weak);
  const bool cancelled5 = co_await isStartCancelled();
  // A newer capture generation counts as being overtaken too, even within the same start; its
  // display and state must not be overwritten.
  if (!self || !self->isCurrentOperation(operationID, cancelled5) ||
      self->captureOperationGeneration_ != generation) {
    throw zanvo::CancellationError();
  }
  // The capture reports the display it took, which fills the ID in when none had been chosen.
  self->observers_.assign(self->activeDisplayID_, captured.displayID, Field::activeDisplayID);
  self->setLifecycle(MacHostLifecycleState::running(true));
  // Only this policy sends the Mac's own clipboard to viewers, so the others need no polling.
  if (self->settings_.clipboardPolicy == zanvo::ClipboardPolicy::bidirectional) self->startClipboardPolling();
  (void)listener;
}

void MacZanvoServerController::startClipboardPolling() {
  // Weak and tied to this listener: once it is gone, copied text is ignored even if another
  // listener has been installed since.
  std::weak_ptr<HostServerListener> listener = serverListener_;
  clipboardBridge_.start([weak = Weak(alive_), listener](const std::string& text) {
    if (listener.expired()) return;
    auto* self = lock(weak);
    if (!self) return;
    // Sending waits for the network and the callback is a plain function, so the send becomes a
    // side task.
    self->spawnSideTask(sendLocalClipboard(weak, listener, text));
  });
}

// Undoes a start as far as it got, and stops the listener even when the controller no longer
// exists.
asio::awaitable<void> MacZanvoServerController::abandonStart(Weak weak, std::shared_ptr<HostServerListener> listener,
                                                             std::shared_ptr<CaptureFrameMailbox> mailbox,
                                                             boost::uuids::uuid operationID) {
  // Comes first, before the waits, so that frames are not still handed to a listener that is being
  // stopped.
  mailbox->stop();
  auto* self = lock(weak);
  if (!self) {
    co_await listener->stop();
    co_return;
  }
  // A later start may have installed its own mailbox, which must stay.
  if (self->frameMailbox_ == mailbox) self->setFrameMailbox(nullptr);
  // Capture and clipboard are shared by all starts, so an overtaken one may stop them only while
  // they can still be its own. If start B has replaced A, both the active ID and the installed
  // listener are B's; A gets false here and B's capture goes on.
  const bool ownsCapture = (self->activeOperationID_ && *self->activeOperationID_ == operationID) ||
                           self->serverListener_ == listener;
  if (ownsCapture) {
    self->clipboardBridge_.stop();
    co_await self->captureService_.stop();
  }
  co_await listener->stop();
  self = lock(weak);
  // Looked up again after the waits: the shared fields are cleared only if they still describe
  // this listener.
  if (!self || self->serverListener_ != listener) co_return;
  self->setServerListener(nullptr);
  self->observers_.assign(self->boundVeNCryptPort_, std::nullopt, Field::boundVeNCryptPort);
  self->observers_.assign(self->activeRelayInvitation_, std::nullopt, Field::activeRelayInvitation);
  // The viewers in the list were connected through the listener that has just stopped.
  self->setActiveClients({});
}

}  // namespace pellimor
