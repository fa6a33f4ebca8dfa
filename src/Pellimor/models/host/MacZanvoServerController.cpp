/*
 * Holds the state of the sharing host, meaning settings, lifecycle, permissions, viewers and audit
 * log, and reports changes to observers. Remote input is allowed only while several conditions
 * hold together; setters that affect one of them call syncRemoteInputState(), which releases held
 * input when it is off and pushes the current value to the listener. Work that outlives a call
 * holds the controller weakly and looks it up again after each wait. Operation and capture
 * generation identifiers mark earlier work as stale, and stopSharing() invalidates both before its
 * first wait.
 */
#include "Pellimor/models/host/MacZanvoServerController.hpp"

#include "Pellimor/models/host/SharedFolderLocation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/url/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cctype>

namespace pellimor {

namespace asio = boost::asio;
using zanvo::ActiveClientInfo;

namespace {

// The relay address as the host typed it: trimmed, http or https in any
// letter case, with a host.
std::optional<boost::urls::url> validateRelayURL(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  // With two leading spaces, ten characters and a newline, begin is 2 and end is 11, so 11 - 2 + 1
  // = 10 characters are kept. end cannot be npos, because begin has already found a character.
  const auto end = text.find_last_not_of(" \t\r\n");
  const std::string trimmed = text.substr(begin, end - begin + 1);
  // A scheme is required here, so a bare host name fails to parse. A host name followed by a colon
  // and port can parse with the name as its scheme, and the scheme test below then refuses it.
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return std::nullopt;
  std::string scheme(parsed->scheme());
  // Only this copy is lowered for the comparison; the returned address keeps the case that was
  // typed. The unsigned char parameter matters because std::tolower is undefined for negative
  // values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if ((scheme != "http" && scheme != "https") || parsed->host().empty()) return std::nullopt;
  // The parse result is a view into the local string, so an owning copy must be made before that
  // string goes out of scope.
  return boost::urls::url(*parsed);
}

constexpr const char* invalidRelayURLText = "Enter an HTTP or HTTPS address.";

std::string upperShortID(const boost::uuids::uuid& id) {
  // The first eight characters are the part before the first hyphen, so an identifier starting
  // "3f2b8c1e-" becomes "3F2B8C1E".
  std::string text = boost::uuids::to_string(id).substr(0, 8);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

// The input injector and the permission probe must not be null, because the body uses both at
// once. The folder chooser may be missing, and chooseSharedFolder() then does nothing.
MacZanvoServerController::MacZanvoServerController(MacZanvoServerControllerEnvironment environment)
    : mainActor_(environment.mainActor),
      backgroundExecutor_(environment.backgroundExecutor ? environment.backgroundExecutor : environment.mainActor),
      fileTransferExecutor_(environment.fileTransferExecutor ? environment.fileTransferExecutor
                                                             : environment.backgroundExecutor),
      hop_(environment.mainActor),
      logger_("app.pellimor", "MacServer"),
      identity_(std::move(environment.identity)),
      trustStore_(std::move(environment.trustStore)),
      inputInjector_(std::move(environment.inputInjector)),
      permissionProbe_(std::move(environment.permissionProbe)),
      folderChooser_(std::move(environment.folderChooser)),
      makeListener_(std::move(environment.makeListener)),
      deviceName_(environment.deviceName.empty() ? std::string("Mac") : environment.deviceName),
      permissionPollInterval_(environment.permissionPollInterval),
      incomingApprovals_(environment.mainActor),
      captureService_(environment.mainActor, std::move(environment.captureBackend)),
      clipboardBridge_(environment.mainActor, std::move(environment.pasteboard), environment.clipboardPollInterval),
      settings_(std::move(environment.settings)),
      persistenceWarning_(std::move(environment.persistenceWarning)),
      alive_(std::make_shared<MacZanvoServerController*>(this)) {
  // Only an empty path is replaced, so a folder that came with the settings is kept.
  if (settings_.sharedFolderURL.empty()) {
    settings_.sharedFolderURL = defaultSharedFolderURL(SharedFolderEnvironment::current());
  }
  // The guardrail's description is fixed text, never a peer's.
  inputInjector_->onBlockedShortcut = [weak = Weak(alive_)](const std::string& name) {
    if (auto* self = lock(weak)) self->appendAudit("Blocked shortcut guardrail: " + name);
  };
  refreshPermissions();
}

// The guardrail callback holds the controller weakly and goes quiet with it.
MacZanvoServerController::~MacZanvoServerController() { alive_.reset(); }

// The result is a plain pointer, and holding alive_ does not keep the controller itself alive. Use
// it at once and fetch it again after a co_await, as permissionMonitorLoop does.
MacZanvoServerController* MacZanvoServerController::lock(const Weak& weak) {
  auto alive = weak.lock();
  return alive ? *alive : nullptr;
}

// ---- Computed state -------------------------------------------------------

std::optional<std::string> MacZanvoServerController::shareableRelayCode() const {
  // A code is offered only while its invitation is waiting; in another state the invitation may
  // still be stored, but the code is withheld.
  if (!activeRelayInvitation_ || activeRelayInvitation_->state.kind != zanvo::RelayInvitationState::Kind::waiting) {
    return std::nullopt;
  }
  return activeRelayInvitation_->sessionCode;
}

std::optional<std::string> MacZanvoServerController::relayURLValidationMessage(const std::string& text) {
  if (validateRelayURL(text)) return std::nullopt;
  return std::string(invalidRelayURLText);
}

// The conditions cover the host's setting, system trust, a running capture with a real size, and a
// frame from this very capture. If the current generation is 5 while the ready one is 4 or empty,
// the answer is still false.
bool MacZanvoServerController::isRemoteInputEffective() const {
  if (!settings_.allowRemoteInput) return false;
  if (!hasAccessibilityPermission_) return false;
  if (!lifecycle_.isRunningWithCapture()) return false;
  if (!captureService_.isCapturing()) return false;
  const auto& size = captureService_.capturedPixelSize();
  if (size.width <= 0 || size.height <= 0) return false;
  // At least one frame of the current capture has arrived.
  return readyCaptureGeneration_ && *readyCaptureGeneration_ == captureOperationGeneration_;
}

// ---- Writes ---------------------------------------------------------------

void MacZanvoServerController::setLifecycle(MacHostLifecycleState state) {
  // Read before the assignment so the two values can be compared. Input is synchronised only when
  // running with capture begins or ends, not on other lifecycle changes.
  const bool wasEffectiveState = lifecycle_.isRunningWithCapture();
  if (!observers_.assign(lifecycle_, state, Field::lifecycle)) return;
  if (wasEffectiveState != lifecycle_.isRunningWithCapture()) syncRemoteInputState();
}

void MacZanvoServerController::setCaptureOperationGeneration(uint64_t generation) {
  if (!observers_.assign(captureOperationGeneration_, generation, Field::captureOperationGeneration)) return;
  // A frame from the previous capture must not vouch for the new one, so input stays off until the
  // ready generation is set again.
  observers_.assign(readyCaptureGeneration_, std::nullopt, Field::readyCaptureGeneration);
  syncRemoteInputState();
}

uint64_t MacZanvoServerController::beginCaptureGeneration() {
  // Unsigned arithmetic wraps.
  setCaptureOperationGeneration(captureOperationGeneration_ + 1);
  return captureOperationGeneration_;
}

void MacZanvoServerController::setLastError(std::optional<std::string> text) {
  observers_.assign(lastError_, std::move(text), Field::lastError);
}

void MacZanvoServerController::setServerListener(std::shared_ptr<HostServerListener> listener) {
  // There is no comparison here or in setFrameMailbox(), so observers are notified even when the
  // same pointer is set again.
  serverListener_ = std::move(listener);
  observers_.notify(Field::serverListener);
}

void MacZanvoServerController::setFrameMailbox(std::shared_ptr<CaptureFrameMailbox> mailbox) {
  frameMailbox_ = std::move(mailbox);
  observers_.notify(Field::frameMailbox);
}

void MacZanvoServerController::setActiveClients(std::vector<ActiveClientInfo> clients) {
  observers_.assign(activeClients_, std::move(clients), Field::activeClients);
}

void MacZanvoServerController::setListenPort(uint16_t port) {
  // This setter and the other settings setters below return early on an equal value, so observers
  // hear only of real changes. They write the setting and do not themselves reconfigure a listener
  // that is already running.
  if (settings_.listenPort == port) return;
  settings_.listenPort = port;
  observers_.notify(Field::settings);
}

void MacZanvoServerController::setEnableVeNCryptInterop(bool enabled) {
  if (settings_.enableVeNCryptInterop == enabled) return;
  settings_.enableVeNCryptInterop = enabled;
  observers_.notify(Field::settings);
}

void MacZanvoServerController::setVencryptPort(uint16_t port) {
  if (settings_.vencryptPort == port) return;
  settings_.vencryptPort = port;
  observers_.notify(Field::settings);
}

void MacZanvoServerController::setRelayURLInput(std::string text) {
  if (settings_.relayURLInput == text) return;
  settings_.relayURLInput = std::move(text);
  observers_.notify(Field::settings);
}

void MacZanvoServerController::setClipboardPolicy(zanvo::ClipboardPolicy policy) {
  if (settings_.clipboardPolicy == policy) return;
  settings_.clipboardPolicy = policy;
  observers_.notify(Field::settings);
}

void MacZanvoServerController::setFileTransferPolicy(zanvo::FileTransferPolicy policy) {
  if (settings_.fileTransferPolicy == policy) return;
  settings_.fileTransferPolicy = policy;
  observers_.notify(Field::settings);
}

void MacZanvoServerController::setSharedFolderURL(std::filesystem::path folder) {
  // Paths are compared by their text and not on disk, so the same folder written with and without
  // a trailing slash counts as a change.
  if (settings_.sharedFolderURL == folder) return;
  settings_.sharedFolderURL = std::move(folder);
  observers_.notify(Field::settings);
}

void MacZanvoServerController::setAllowRemoteInput(bool allowed) {
  if (settings_.allowRemoteInput == allowed) return;
  settings_.allowRemoteInput = allowed;
  observers_.notify(Field::settings);
  // Must follow the write, because the check reads the setting. Switching input off thereby
  // releases held keys and buttons at once.
  syncRemoteInputState();
}

void MacZanvoServerController::setBlockSystemEscapeShortcuts(bool block) {
  // Written before the equality check, so the injector receives the value even when the setting
  // already has it.
  inputInjector_->guardrailPolicy.blockSystemEscapeShortcuts = block;
  if (settings_.blockSystemEscapeShortcuts == block) return;
  settings_.blockSystemEscapeShortcuts = block;
  observers_.notify(Field::settings);
}

// ---- Audit log --------------------------------------------------------------

void MacZanvoServerController::appendAudit(const std::string& sentence) {
  logger_.info("{}", zanvo::logPublic(escapeForSystemLog(sentence)));
  // New entries go to the front, so the resize below cuts the oldest ones from the end once the
  // limit is passed.
  auditLog_.insert(auditLog_.begin(),
                   AuditLogEntry{boost::uuids::random_generator()(), std::chrono::system_clock::now(), sentence});
  if (auditLog_.size() > auditLogLimit) auditLog_.resize(auditLogLimit);
  observers_.notify(Field::auditLog);
}

// Used when part of the sentence should not be public in the system log: the detail is marked
// private there, while the entry in auditLog_ holds the whole sentence.
void MacZanvoServerController::appendAudit(const std::string& prefix, const std::string& privateDetail,
                                           const std::string& suffix) {
  logger_.info("{}{}{}", zanvo::logPublic(escapeForSystemLog(prefix)), zanvo::logPrivate(privateDetail),
               zanvo::logPublic(escapeForSystemLog(suffix)));
  auditLog_.insert(auditLog_.begin(), AuditLogEntry{boost::uuids::random_generator()(),
                                                    std::chrono::system_clock::now(), prefix + privateDetail + suffix});
  if (auditLog_.size() > auditLogLimit) auditLog_.resize(auditLogLimit);
  observers_.notify(Field::auditLog);
}

// ---- Remote input -----------------------------------------------------------

void MacZanvoServerController::releaseAllHeldInput() {
  // clientsWithState() returns a set of its own, so releaseAll() can forget viewers without
  // disturbing this loop.
  for (const auto& id : inputInjector_->clientsWithState()) inputInjector_->releaseAll(id);
}

void MacZanvoServerController::syncRemoteInputState() {
  // Local release comes first and does not wait for the listener, so nothing stays pressed while
  // the push is still queued.
  if (!isRemoteInputEffective()) releaseAllHeldInput();
  if (lifecycle_.isRunning() && serverListener_) {
    spawnSideTask(pushRemoteInputState(Weak(alive_), serverListener_, activeOperationID_));
  }
}

// Tells the listener whether remote input is on. It runs later as a side task, so it takes weak
// references and the operation identifier from the time of the request.
asio::awaitable<void> MacZanvoServerController::pushRemoteInputState(Weak weak,
                                                                     std::weak_ptr<HostServerListener> weakListener,
                                                                     std::optional<boost::uuids::uuid> operationID) {
  auto* self = lock(weak);
  auto listener = weakListener.lock();
  if (!self || !listener) co_return;
  // Ends quietly if sharing was stopped or restarted since the request; an old push must not reach
  // a different listener or operation. The local shared pointer keeps the listener alive during
  // the call that follows.
  if (self->serverListener_ != listener || self->activeOperationID_ != operationID) co_return;
  // The value now, not when the push was asked for.
  co_await listener->setRemoteInputEnabled(self->isRemoteInputEffective());
}

void MacZanvoServerController::spawnSideTask(asio::awaitable<void> body) {
  // Finished tasks are removed whenever a new one is added, which keeps the list from growing with
  // each push.
  sideTasks_.remove_if([](const zanvo::Task& task) { return !task.isRunning(); });
  sideTasks_.push_back(zanvo::Task::start(mainActor_, std::move(body)));
}

// ---- Stop and permissions -----------------------------------------------------

asio::awaitable<void> MacZanvoServerController::stopSharing() {
  // Steps 1 to 16 never wait, so nothing sees half of them.
  const bool wasStopped = lifecycle_.kind == MacHostLifecycleState::Kind::stopped;
  // Kept locally because the member is reset below, while the listing can only be cleared later,
  // where waiting is allowed.
  auto listingClient = cloudHostingClient_;
  if (cloudHosting_.isRunning()) {
    cloudHosting_ = zanvo::Task();
    observers_.notify(Field::cloudHosting);
  }
  observers_.assign(cloudPresenceID_, std::nullopt, Field::cloudPresenceID);
  cloudHostingClient_.reset();
  observers_.notify(Field::cloudHostingClient);
  observers_.assign(isCloudOnline_, false, Field::isCloudOnline);
  // From here on everything of the previous start is stale.
  observers_.assign(activeOperationID_, std::nullopt, Field::activeOperationID);
  // Also makes remote input ineffective, which releases held input. If the lifecycle still counts
  // as running, this queues a push as well; its empty operation identifier matches the one just
  // cleared, so it can still tell the listener that input is off if it runs before the listener is
  // dropped.
  beginCaptureGeneration();
  observers_.assign(requestedDisplayID_, std::nullopt, Field::requestedDisplayID);
  setLifecycle(MacHostLifecycleState::stopping());
  if (startupTask_.isRunning()) {
    startupTask_ = zanvo::Task();
    observers_.notify(Field::startupTask);
  }
  if (permissionMonitor_.isRunning()) {
    permissionMonitor_ = zanvo::Task();
    observers_.notify(Field::permissionMonitor);
  }
  incomingApprovals_.rejectAll();
  clipboardBridge_.stop();
  if (frameMailbox_) {
    frameMailbox_->stop();
    setFrameMailbox(nullptr);
  }
  // Repeated without conditions, because setLifecycle() synchronises input only when running with
  // capture changes.
  releaseAllHeldInput();

  co_await captureService_.stop();
  if (auto listener = serverListener_) {
    // Cleared before the wait, so queued pushes and other calls no longer find a listener that is
    // shutting down. The local pointer keeps it alive until its stop has finished.
    setServerListener(nullptr);
    co_await listener->stop();
  }
  if (listingClient) co_await listingClient->clearHostListing();
  observers_.assign(boundVeNCryptPort_, std::nullopt, Field::boundVeNCryptPort);
  observers_.assign(activeRelayInvitation_, std::nullopt, Field::activeRelayInvitation);
  setActiveClients({});
  setLifecycle(MacHostLifecycleState::stopped());
  // Stopping an already stopped host repeats the cleanup but writes no audit sentence.
  if (!wasStopped) appendAudit(killSwitchSentence);
}

void MacZanvoServerController::refreshPermissions() {
  observers_.assign(hasScreenRecordingPermission_, permissionProbe_->screenRecordingGranted(),
                    Field::hasScreenRecordingPermission);
  const bool trusted = permissionProbe_->accessibilityTrusted();
  const bool changed = observers_.assign(hasAccessibilityPermission_, trusted, Field::hasAccessibilityPermission);
  // The releases owed while trust was missing go out before input resumes.
  if (trusted) inputInjector_->releasePendingInput();
  // Only a change of accessibility trust matters here, since isRemoteInputEffective() does not
  // look at the screen recording permission.
  if (changed) syncRemoteInputState();
}

void MacZanvoServerController::startPermissionMonitor() {
  // The loop gets a weak reference, so the monitor does not depend on the controller still
  // existing when it wakes.
  permissionMonitor_ = zanvo::Task::start(mainActor_, permissionMonitorLoop(Weak(alive_), permissionPollInterval_));
  observers_.notify(Field::permissionMonitor);
}

asio::awaitable<void> MacZanvoServerController::permissionMonitorLoop(Weak weak,
                                                                      std::chrono::steady_clock::duration interval) {
  for (;;) {
    co_await zanvo::throwIfCancelled();
    auto* self = lock(weak);
    if (!self) co_return;
    // The first refresh happens at once and later ones after each interval. self is not used past
    // the sleep; the next round looks it up again.
    self->refreshPermissions();
    co_await zanvo::sleepFor(interval);
  }
}

void MacZanvoServerController::adoptCloudPresence(zanvo::Task presenceTask,
                                                  std::shared_ptr<HostListingClient> client) {
  cloudHosting_ = std::move(presenceTask);
  observers_.notify(Field::cloudHosting);
  // Each adoption gets a fresh random identifier, which stopSharing() clears together with the
  // task and the client.
  observers_.assign(cloudPresenceID_, boost::uuids::random_generator()(), Field::cloudPresenceID);
  cloudHostingClient_ = std::move(client);
  observers_.notify(Field::cloudHostingClient);
}

// ---- Shared folder and privacy settings ---------------------------------------

void MacZanvoServerController::chooseSharedFolder() {
  if (!folderChooser_) return;
  folderChooser_->choose(settings_.sharedFolderURL, "Select Shared Root",
                         [weak = Weak(alive_)](std::optional<std::filesystem::path> chosen) {
                           auto* self = lock(weak);
                           // The controller may be gone by the time the chooser answers. No
                           // folder, or an empty path, leaves the setting as it was.
                           if (!self || !chosen || chosen->empty()) return;
                           self->setSharedFolderURL(*chosen);
                           // Written also when the same folder is chosen again.
                           self->appendAudit("File transfer root set to " + chosen->string());
                         });
}

void MacZanvoServerController::openPrivacySettings(const std::string&) {}

// ---- One-time code and viewer disconnect ----------------------------------------

asio::awaitable<void> MacZanvoServerController::createRelayCode() {
  // Validated before anything is started, so a bad address sets the error text without starting to
  // share.
  auto relayURL = validateRelayURL(settings_.relayURLInput);
  if (!relayURL) {
    setLastError(std::string(invalidRelayURLText));
    co_return;
  }
  if (lifecycle_.kind == MacHostLifecycleState::Kind::stopped ||
      lifecycle_.kind == MacHostLifecycleState::Kind::starting) {
    co_await startSharing();
  }
  // Checked again because startSharing() may return without a running host. A host that is
  // stopping also ends here, as it is not started above.
  if (!lifecycle_.isRunning() || !serverListener_) co_return;
  // The local pointer keeps the listener alive while registration waits, even if stopSharing()
  // clears the member meanwhile.
  auto listener = serverListener_;
  try {
    const auto registered = co_await listener->registerRelayInvitation(*relayURL, std::nullopt);
    // The invitation itself arrives as `relayInvitationUpdated`.
    appendAudit("One-time E2EE Relay code ready: ", registered.sessionCode);
  } catch (const std::exception& e) {
    // The failure ends here: it becomes the last error and an audit entry, and the caller of this
    // coroutine sees no exception.
    const std::string description = e.what();
    setLastError(description);
    appendAudit("Relay registration failed: " + description);
  }
}

asio::awaitable<void> MacZanvoServerController::disconnectClient(boost::uuids::uuid clientID) {
  // What the viewer holds is let go before its session closes.
  inputInjector_->releaseAll(clientID);
  if (auto listener = serverListener_) co_await listener->disconnectClient(clientID);
  // Copied after the wait, so viewers that joined or left meanwhile are kept as they are now and
  // only this one is removed. With no listener the viewer is still taken off the list.
  auto clients = activeClients_;
  std::erase_if(clients, [&](const ActiveClientInfo& info) { return info.id == clientID; });
  setActiveClients(std::move(clients));
  appendAudit("Disconnected client " + upperShortID(clientID));
}

}  // namespace pellimor
