/*
 * Holds the signed-in session and its device list, and keeps a saved copy of the session in an
 * item store under a name built from the fingerprint. Restoring reads that copy back, checks it
 * and then loads the devices; signing out or deleting the account clears memory first and the
 * saved item next. Coroutines note the token or the account generation before they wait and
 * compare it afterwards, since another call may have changed the account meanwhile. When the item
 * cannot be deleted, a mark in the settings file makes the next restore delete it.
 */
#include "Pellimor/models/account/CloudAccountModel.hpp"

#include "Pellimor/models/account/BrandConfig.hpp"
#include "Pellimor/models/account/CloudAccountDiagnostics.hpp"
#include "Pellimor/models/account/CloudAccountSettings.hpp"
#include "Pellimor/models/account/CloudDevicesError.hpp"
#include "ZanvoIdentity/SecretServiceItemStore.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Log.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>

namespace asio = boost::asio;

namespace pellimor {

namespace {

std::string itemService() { return std::string(BrandConfig::bundleIdentifier) + ".cloud-account"; }

// An item that is already gone counts as deleted, so a removal can be repeated without error.
bool isAbsentOrDone(int32_t status) {
  return status == zanvo::KeychainStatus::success || status == zanvo::KeychainStatus::itemNotFound;
}

// Lets a coroutine notice a cancellation that arrived although the operation it awaited completed
// normally.
asio::awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Both parameters are taken by value, so they live in this coroutine's frame and outlast the
// attempt that started it.
asio::awaitable<void> closeRequestTask(CloudDeviceAPI api, boost::uuids::uuid requestID) {
  co_await api.closeConnectionRequest(requestID);
}

// Changes only A to Z, whatever the locale: "AB-1F" becomes "ab-1f", and bytes outside ASCII stay
// as they are.
std::string lowercaseASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::filesystem::path CloudAccountModel::defaultSettingsFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path root;
  // An empty or relative value is ignored, as is such a HOME below. With only HOME=/home/u set,
  // the root is /home/u/.config; with neither usable, it is the temporary folder.
  if (config != nullptr && config[0] == '/') {
    root = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    root = std::filesystem::path(home) / ".config";
  } else {
    root = std::filesystem::temp_directory_path();
  }
  return root / std::string(BrandConfig::productName) / "settings.json";
}

// The later initialisers read services_ rather than the moved-from parameter, so services_ must be
// declared before those members.
CloudAccountModel::CloudAccountModel(Services services, std::string fingerprint)
    : services_(std::move(services)),
      fingerprint_(std::move(fingerprint)),
      relayBaseURL_(services_.relayBaseURL.value_or(boost::urls::url(std::string(BrandConfig::relayBaseURL)))),
      items_(services_.items ? services_.items : std::make_shared<zanvo::SecretServiceItemStore>()),
      settingsFile_(services_.settingsFile.value_or(defaultSettingsFile())),
      alive_(std::make_shared<CloudAccountModel*>(this)) {}

CloudAccountModel::~CloudAccountModel() {
  // The marker goes before the cancel, so that a callback run by it gets null from lock() and not
  // a model under destruction.
  alive_.reset();
  if (webSignIn_) webSignIn_->cancel();
}

// The strong reference ends on return and does not keep the model alive, so a caller must lock
// again after each suspension.
CloudAccountModel* CloudAccountModel::lock(const Alive& alive) {
  auto strong = alive.lock();
  return strong ? *strong : nullptr;
}

// Seconds since the Unix epoch, the same scale as a session's expiresAt.
double CloudAccountModel::now() const {
  if (services_.now) return services_.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<CloudDeviceAPI> CloudAccountModel::api() const {
  // A session expiring at 100 still gives a client at 99.5 but none at 100. It stays in session_
  // all the same, so a set session_ does not prove that requests can be made.
  if (!session_ || session_->expiresAt <= now()) return std::nullopt;
  return CloudDeviceAPI{relayBaseURL_, session_->token};
}

// ---- Writes ------------------------------------------------------------------

void CloudAccountModel::setSession(std::optional<CloudAccountSession> session) {
  observers_.assign(session_, std::move(session), Field::session);
}

void CloudAccountModel::setErrorMessage(std::optional<std::string> message) {
  observers_.assign(errorMessage_, std::move(message), Field::errorMessage);
}

void CloudAccountModel::setSigningIn(bool value) { observers_.assign(isSigningIn_, value, Field::isSigningIn); }

// A restore in progress compares this number with the one it began with, and gives up its result
// when they differ.
void CloudAccountModel::bumpGeneration() {
  ++accountGeneration_;
  observers_.notify(Field::accountGeneration);
}

void CloudAccountModel::clearAccountState() {
  setSession(std::nullopt);
  if (!devices_.empty()) {
    devices_.clear();
    observers_.notify(Field::devices);
  }
  observers_.assign(hasLoadedDevices_, false, Field::hasLoadedDevices);
  setErrorMessage(std::nullopt);
}

void CloudAccountModel::keep(zanvo::Task task) {
  // Finished tasks are swept only when a new one is added, which keeps the list from growing with
  // every request.
  tasks_.remove_if([](const zanvo::Task& t) { return !t.isRunning(); });
  tasks_.push_back(std::move(task));
}

// ---- The saved session ----------------------------------------------------------

bool CloudAccountModel::hasPendingDeletion() const {
  // The mark uses the same name as the saved item, so it concerns this fingerprint's session only.
  return CloudAccountSettings(settingsFile_).isDeletionPending("session-" + fingerprint_);
}

void CloudAccountModel::setPendingDeletion(bool pending) {
  // A failed write is logged and not reported to the caller, which carries on as if the mark had
  // been set.
  if (!CloudAccountSettings(settingsFile_).setDeletionPending("session-" + fingerprint_, pending)) {
    cloudAccountLogger().error("Could not record the pending removal of the saved sign-in");
  }
}

int32_t CloudAccountModel::deleteSavedSession() {
  const int32_t status = items_->remove(itemService(), "session-" + fingerprint_);
  // The mark is lifted only once the item is known to be gone. An absent item is returned as
  // success, so callers have a single value to test.
  if (isAbsentOrDone(status) && hasPendingDeletion()) setPendingDeletion(false);
  return isAbsentOrDone(status) ? zanvo::KeychainStatus::success : status;
}

void CloudAccountModel::saveSession(const CloudAccountSession& session) {
  const std::string text = session.toJSON();
  const zanvo::ByteView data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::string account = "session-" + fingerprint_;
  // Update comes first and add follows only when there is nothing to update, so an existing item
  // is replaced in place. Any other status throws before the removal mark is touched.
  int32_t status = items_->update(itemService(), account, data);
  if (status == zanvo::KeychainStatus::itemNotFound) status = items_->add(itemService(), account, data);
  if (status != zanvo::KeychainStatus::success) throw CloudDevicesError::keychain(status);
  // The item now holds this session: a removal owed for an older one is void.
  if (hasPendingDeletion()) setPendingDeletion(false);
}

asio::awaitable<void> CloudAccountModel::restoreSessionIfNeeded() {
  if (didRestoreSession_) co_return;
  // Set before the first wait, so a second call made during a restore returns at once.
  // Cancellation or a failure resets it, which allows another try.
  observers_.assign(didRestoreSession_, true, Field::didRestoreSession);
  const uint64_t generation = accountGeneration_;
  std::exception_ptr failure;
  try {
    co_await runRestore(generation);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (zanvo::Task::isCancellation(failure)) {
    observers_.assign(didRestoreSession_, false, Field::didRestoreSession);
    co_return;
  }
  // The account changed during the restore, so the failure concerns an outdated session: no
  // message is shown and the flag stays set.
  if (generation != accountGeneration_) co_return;
  logSignInFailure("session-restore", failure);
  setErrorMessage(describeFailure(failure));
  observers_.assign(didRestoreSession_, false, Field::didRestoreSession);
}

asio::awaitable<void> CloudAccountModel::runRestore(uint64_t generation) {
  const std::string account = "session-" + fingerprint_;
  // A sign-out that could not delete the item left this mark: the item is
  // deleted now rather than brought back.
  if (hasPendingDeletion()) {
    const int32_t status = deleteSavedSession();
    if (status != zanvo::KeychainStatus::success) throw CloudDevicesError::keychain(status);
    co_return;
  }
  const zanvo::KeychainLookup lookup = items_->read(itemService(), account);
  if (lookup.status == zanvo::KeychainStatus::itemNotFound) co_return;
  if (lookup.status != zanvo::KeychainStatus::success) throw CloudDevicesError::keychain(lookup.status);
  if (!lookup.item) throw CloudDevicesError::keychain(0);
  const zanvo::ByteView bytes = lookup.item->view();
  const CloudAccountSession restored =
      CloudAccountSession::fromJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

  // An expired session is removed without asking the server. If the removal fails, the error
  // reaches restoreSessionIfNeeded and the restore can be tried again.
  if (restored.expiresAt <= now()) {
    const int32_t status = deleteSavedSession();
    if (status != zanvo::KeychainStatus::success) throw CloudDevicesError::keychain(status);
    co_return;
  }
  std::optional<CloudCredentialState> credential;
  if (restored.appleUserID) {
    // This value stands when no credentialState service is given, and it leads to the deletion
    // below. A session without an appleUserID leaves credential empty and skips that check.
    credential = CloudCredentialState::notFound;
    if (services_.credentialState) {
      const CloudCredentialState answer = co_await services_.credentialState(*restored.appleUserID);
      credential = answer;
    }
  }
  const bool cancelled = co_await isCancelled();
  // Thrown rather than returned, so that restoreSessionIfNeeded sees a cancellation and clears its
  // flag.
  if (cancelled) throw zanvo::CancellationError();
  // A sign-in or sign-out may have happened during the credential check; its outcome wins, and the
  // saved item is left alone.
  if (session_ || accountGeneration_ != generation) co_return;
  if (credential && *credential != CloudCredentialState::authorized) {
    // The local item goes before the network call, so a failed revocation cannot bring the session
    // back at the next start.
    const int32_t status = deleteSavedSession();
    if (status != zanvo::KeychainStatus::success) throw CloudDevicesError::keychain(status);
    const CloudDeviceAPI revoking{relayBaseURL_, restored.token};
    co_await revoking.revokeSession();
    co_return;
  }
  setSession(restored);
  co_await refreshDevices();
}

// ---- Sign-out, deletion, devices ---------------------------------------------------

asio::awaitable<void> CloudAccountModel::signOut() {
  bumpGeneration();
  // Taken before clearAccountState, because api() reads session_. An expired session gives no
  // client, and the sign-out is then local only.
  const std::optional<CloudDeviceAPI> client = api();
  clearAccountState();
  const int32_t status = deleteSavedSession();
  if (status != zanvo::KeychainStatus::success) {
    // The token is revoked below, but the item would bring the account back
    // at the next start: remember to delete it then.
    logSignInFailure("sign-out-keychain-cleanup", std::make_exception_ptr(CloudDevicesError::keychain(status)));
    setPendingDeletion(true);
    // Must follow clearAccountState, which erases the message.
    setErrorMessage(std::string(signOutKeychainNote));
  }
  if (client) co_await client->revokeSession();
}

asio::awaitable<std::optional<std::string>> CloudAccountModel::deleteAccount() {
  const std::optional<CloudDeviceAPI> client = api();
  if (!client) throw CloudDevicesError::signInRequired();
  // The server deletes first: if this throws, the session, the devices and the saved item are all
  // still in place.
  co_await client->request<Acknowledgment>("", "DELETE");
  // Another session may have replaced this one during the request, and it must not be cleared
  // along with the deleted account.
  if (!session_ || session_->token != client->token) co_return std::nullopt;
  bumpGeneration();
  clearAccountState();
  const int32_t status = deleteSavedSession();
  if (status != zanvo::KeychainStatus::success) {
    logSignInFailure("deleted-account-keychain-cleanup", std::make_exception_ptr(CloudDevicesError::keychain(status)));
    setPendingDeletion(true);
    // Returned as a note and not thrown, since the account itself is already deleted.
    co_return std::string(deletedAccountKeychainNote);
  }
  co_return std::nullopt;
}

asio::awaitable<void> CloudAccountModel::refreshDevices() {
  const std::optional<CloudDeviceAPI> client = api();
  if (!client) co_return;
  // Guards both outcomes below: neither a list nor an error obtained with an old token may reach
  // the session that followed it.
  const auto sameToken = [this, &client] { return session_ && session_->token == client->token; };
  std::exception_ptr failure;
  try {
    std::vector<CloudDevice> list = co_await client->request<std::vector<CloudDevice>>("devices", "GET");
    const bool cancelled = co_await isCancelled();
    if (cancelled || !sameToken()) co_return;
    devices_ = std::move(list);
    observers_.notify(Field::devices);
    observers_.assign(hasLoadedDevices_, true, Field::hasLoadedDevices);
    setErrorMessage(std::nullopt);
    co_return;
  } catch (...) {
    // Only stored here, because C++ does not allow co_await inside a catch handler and the
    // handling below has to wait.
    failure = std::current_exception();
  }
  const bool cancelled = co_await isCancelled();
  if (zanvo::Task::isCancellation(failure) || cancelled || !sameToken()) co_return;
  const std::string description = describeFailure(failure);
  setErrorMessage(description);
  if (isSignInRequired(failure)) {
    co_await signOut();
    // signOut clears the message or puts its own note there, so the reason for the sign-out is set
    // again.
    setErrorMessage(description);
  }
}

asio::awaitable<void> CloudAccountModel::forgetDevice(CloudDevice device) {
  if (device.online) co_return;
  const std::optional<CloudDeviceAPI> client = api();
  if (!client) co_return;
  std::exception_ptr failure;
  try {
    co_await client->request<Acknowledgment>("devices/" + device.id, "DELETE");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!zanvo::Task::isCancellation(failure)) setErrorMessage(describeFailure(failure));
    co_return;
  }
  // The list is fetched again rather than edited here, so it shows what the server holds after the
  // deletion.
  co_await refreshDevices();
}

asio::awaitable<void> CloudAccountModel::keepDevicesRefreshed() {
  co_await restoreSessionIfNeeded();
  for (;;) {
    // refreshDevices swallows cancellation, so the loop has to check for it. While signed out,
    // each refresh returns at once and the loop goes on, picking up a later sign-in at its next
    // turn.
    const bool cancelled = co_await isCancelled();
    if (cancelled) co_return;
    co_await refreshDevices();
    try {
      co_await zanvo::sleepFor(services_.refreshInterval);
    } catch (const zanvo::CancellationError&) {
      co_return;
    }
  }
}

// ---- Device connection codes --------------------------------------------------------

asio::awaitable<void> CloudAccountModel::requestConnectionCode(CloudDevice device, CloudDeviceAPI api,
                                                               RelayConnect connect, CloudWaitClock clock) {
  // If this throws, no request ID was obtained and there is nothing to close.
  const boost::uuids::uuid requestID = co_await api.createConnectionRequest(device.id);
  // From here on the request is closed exactly once, whatever happens, by a
  // task that the attempt's cancellation does not reach.
  const auto closeRequest = [this, &api, &requestID] {
    keep(zanvo::Task::start(services_.mainActor, closeRequestTask(api, requestID)));
  };
  std::exception_ptr failure;
  std::string code;
  try {
    code = co_await api.waitForConnectionCode(requestID, std::move(clock));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    try {
      // The connection gets the device ID in lower case, while the request above used it as given.
      co_await connect(api.relayURL, code, lowercaseASCII(device.id));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Reached after success and failure alike, since both steps above store their exceptions. The
  // closing is started but not awaited, so it neither delays the caller nor replaces the stored
  // failure.
  closeRequest();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pellimor
