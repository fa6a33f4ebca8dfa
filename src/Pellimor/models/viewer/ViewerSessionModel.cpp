/*
 * Builds and tears down the viewer model, clears what belongs to one session, and reloads the
 * trusted peers. State changes mostly go through assign, which stores a value and tells observers
 * of its field. Coroutines here keep a weak handle to the model and look it up again after each
 * wait, because the model may be destroyed while they are suspended. Before quitting, the model
 * has to be disconnected first, and only then are staged downloads deleted.
 */
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <algorithm>

namespace asio = boost::asio;

namespace pellimor {

// Members initialise in the order the class declares them, so mainActor_ and hop_ copy the
// executor before services_ takes the rest by move. Below that point the parameter is moved from,
// which is why pairingQueue_ reads mainActor_ instead. The identity must not be null, since its
// fingerprint is read in the body.
ViewerSessionModel::ViewerSessionModel(Services services, std::shared_ptr<const zanvo::DeviceIdentity> identity,
                                       std::shared_ptr<zanvo::TrustStore> trustStore, std::string clientDisplayName,
                                       std::optional<std::string> persistenceWarning)
    : mainActor_(services.mainActor),
      hop_(std::make_shared<ViewerMainActorHop>(services.mainActor)),
      services_(std::move(services)),
      logger_(std::string(zanvo::ZanvoCoreConstants::subsystem), "ViewerModel"),
      identity_(std::move(identity)),
      trustStore_(std::move(trustStore)),
      clientDisplayName_(std::move(clientDisplayName)),
      pairingQueue_(mainActor_),
      persistenceWarning_(std::move(persistenceWarning)),
      alive_(std::make_shared<ViewerSessionModel*>(this)) {
  CloudAccountModel::Services account = services_.cloudAccount;
  account.mainActor = mainActor_;
  cloudAccount_ = std::make_unique<CloudAccountModel>(std::move(account), identity_->fingerprint().sha256Hex());
  // Staged downloads of earlier runs that no running copy holds are removed
  // here: nothing else ever would.
  const auto parent =
      services_.downloadStagingParent ? services_.downloadStagingParent : DownloadStagingArea::defaultParent();
  // With no parent folder stagingArea_ stays null, and downloadStagingFolder() then returns
  // nothing.
  if (parent) stagingArea_ = DownloadStagingArea::open(*parent);
  startupReloadTask_ = zanvo::Task::start(hop_->strand(), reloadTask(alive_));
}

ViewerSessionModel::~ViewerSessionModel() {
  // Goes first, so that from here on lock() gives null to any task or callback that still holds
  // the weak handle.
  alive_.reset();
  if (discovery_) discovery_->stop();
}

// The handle shares ownership of a pointer to the model, not of the model itself. The result
// therefore keeps nothing alive and is good only until the caller's next co_await; after that,
// lock again.
ViewerSessionModel* ViewerSessionModel::lock(const Alive& alive) {
  auto strong = alive.lock();
  return strong ? *strong : nullptr;
}

void ViewerSessionModel::keep(zanvo::Task task) {
  std::erase_if(backgroundTasks_, [](const zanvo::Task& t) { return !t.isRunning(); });
  backgroundTasks_.push_back(std::move(task));
}

std::optional<std::filesystem::path> ViewerSessionModel::downloadStagingFolder() const {
  if (!stagingArea_) return std::nullopt;
  return stagingArea_->folder();
}

void ViewerSessionModel::setClipboardPolicy(zanvo::ClipboardPolicy policy) {
  assign(clipboardPolicy_, policy, Field::clipboardPolicy);
}

void ViewerSessionModel::setVideoDecodingEnabled(bool enabled) {
  assign(videoDecodingEnabled_, enabled, Field::videoDecodingEnabled);
}

void ViewerSessionModel::resetSessionState() {
  if (framebuffer_) {
    framebuffer_.reset();
    observers_.notify(Field::framebuffer);
  }
  latestVideoFrame_.reset();
  observers_.notify(Field::latestVideoFrame);
  // The revision restarts at 0 together with an emptied journal, so rectangles recorded for the
  // old session cannot be matched against the new session's revisions.
  assign(frameRevision_, uint64_t{0}, Field::frameRevision);
  dirtyRectJournal_.clear();
  assign(metrics_, zanvo::SessionMetrics{}, Field::metrics);
  assign(remoteCursor_, std::nullopt, Field::remoteCursor);
  assign(lastClipboardReceived_, std::nullopt, Field::lastClipboardReceived);
  assign(effectiveClipboardPolicy_, zanvo::ClipboardPolicy::off, Field::effectiveClipboardPolicy);
  assign(supportsVideoCodecControl_, false, Field::supportsVideoCodecControl);
  assign(remoteDisplays_, std::vector<zanvo::DisplayDescriptor>{}, Field::remoteDisplays);
  assign(activeDisplayID_, std::nullopt, Field::activeDisplayID);
  assign(pendingDisplayID_, std::nullopt, Field::pendingDisplayID);
  assign(controlError_, std::nullopt, Field::controlError);
  fileBrowser_.reset();
}

asio::awaitable<void> ViewerSessionModel::reloadTrustedPeers() {
  auto alive = Alive(alive_);
  // The local copy keeps the store alive across both waits even if the model goes away.
  auto store = trustStore_;
  std::vector<zanvo::TrustedPeer> peers = co_await store->allPeers();
  if (ViewerSessionModel* model = lock(alive)) model->assign(model->trustedPeers_, std::move(peers), Field::trustedPeers);
  std::optional<std::string> error = co_await store->persistenceError();
  // Without an error from the store, an earlier warning, such as the one given to the constructor,
  // stays until it is dismissed.
  if (ViewerSessionModel* model = lock(alive); model && error) {
    model->assign(model->persistenceWarning_, std::move(error), Field::persistenceWarning);
  }
}

asio::awaitable<void> ViewerSessionModel::reloadTask(Alive alive) {
  ViewerSessionModel* model = lock(alive);
  if (!model) co_return;
  co_await model->reloadTrustedPeers();
}

void ViewerSessionModel::dismissPersistenceWarning() {
  assign(persistenceWarning_, std::nullopt, Field::persistenceWarning);
}

void ViewerSessionModel::dismissControlError() { assign(controlError_, std::nullopt, Field::controlError); }

void ViewerSessionModel::setControlError(std::optional<std::string> message) {
  assign(controlError_, std::move(message), Field::controlError);
}

asio::awaitable<void> ViewerSessionModel::prepareForQuit() {
  // Taken before the wait, because this may no longer be valid once disconnect() returns.
  auto alive = Alive(alive_);
  co_await disconnect();
  ViewerSessionModel* model = lock(alive);
  if (!model) co_return;
  // Nothing deletes a staged download but the user or the quit: what was
  // not saved by now is not kept for a later run to trip over.
  model->fileBrowser_.discardAllDownloads();
  if (model->stagingArea_) model->stagingArea_->removeContents();
}

}  // namespace pellimor
