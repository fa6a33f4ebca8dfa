#pragma once

#include "Pellimor/models/account/CloudDeviceAPI.hpp"
#include "Pellimor/models/account/CloudRecords.hpp"
#include "Pellimor/models/account/WebAuth.hpp"
#include "Pellimor/models/common/ObserverHook.hpp"
#include "ZanvoSupport/Task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zanvo {
class SecretItemStore;
}

namespace pellimor {

/// The platform's answer about a saved session's user identifier.
enum class CloudCredentialState { authorized, revoked, notFound, transferred };

/// The user's cloud account on this device: the account session, the
/// account's devices, the progress of a web sign-in and the last failure as
/// text for the user. It signs in through the web, keeps the session as one
/// secret item ("<bundle identifier>.cloud-account" / "session-<fingerprint>",
/// the session's JSON) and restores it once per run, signs out, deletes the
/// account, refreshes and forgets devices, and hands out the service client
/// of the signed-in session (`api()`).
///
/// Confined to the main actor: every member is called there and every task
/// it starts runs there. Observers are told of a field only when a write
/// changes it (`devices` on every applied list answer). Answers of the
/// service are applied only while the session whose token asked is still
/// current; a sign-in exchange or restore drops its result when
/// `accountGeneration()` changed meanwhile. The model lives for the whole
/// run; destroy it only once no operation of it is awaited.
class CloudAccountModel {
 public:
  enum class Field {
    session,
    devices,
    isSigningIn,
    hasLoadedDevices,
    errorMessage,
    didRestoreSession,
    accountGeneration,
    webSignIn,
  };

  /// What the model is built on.
  struct Services {
    /// The main actor (the GUI thread's executor in the application).
    boost::asio::any_io_executor mainActor;
    /// The account and relay service; none: `BrandConfig::relayBaseURL`.
    std::optional<boost::urls::url> relayBaseURL;
    /// Where the saved session lives; none: the Secret Service.
    std::shared_ptr<zanvo::SecretItemStore> items;
    /// How the sign-in page is shown; none: a sign-in cannot start.
    std::shared_ptr<WebAuth> webAuth;
    /// The application's own settings file, which keeps the mark of a saved
    /// session that a sign-out could not delete; none:
    /// `defaultSettingsFile()`.
    std::optional<std::filesystem::path> settingsFile;
    /// The state of a saved session's user identifier; none: every
    /// identifier counts as not found (nothing on this platform can vouch
    /// for one, and web sign-ins never store one).
    std::function<boost::asio::awaitable<CloudCredentialState>(std::string userID)> credentialState;
    /// Seconds since 1970 now; none: the system clock.
    std::function<double()> now;
    /// How long a web sign-in may wait for its callback.
    std::chrono::steady_clock::duration signInTimeout = std::chrono::minutes(10);
    /// The pause of `keepDevicesRefreshed()` between list requests.
    std::chrono::steady_clock::duration refreshInterval = std::chrono::seconds(8);
  };

  static constexpr const char* deletedAccountKeychainNote =
      "This device couldn\u2019t clear its saved sign-in. Quit and reopen Pellimor to try again.";
  static constexpr const char* signOutKeychainNote =
      "Signed out, but Pellimor couldn\u2019t remove your saved sign-in from this device. It will be removed the next "
      "time Pellimor opens.";

  /// `$XDG_CONFIG_HOME/Pellimor/settings.json` (`~/.config` without it).
  static std::filesystem::path defaultSettingsFile();

  /// Every property at its initial value; no network or item activity.
  CloudAccountModel(Services services, std::string fingerprint);
  ~CloudAccountModel();
  CloudAccountModel(const CloudAccountModel&) = delete;
  CloudAccountModel& operator=(const CloudAccountModel&) = delete;

  ObserverHook<Field>& observers() { return observers_; }
  const boost::asio::any_io_executor& mainActor() const { return services_.mainActor; }
  /// Empty once the model is gone: how long-running work of others (the
  /// host's cloud presence) holds the model without keeping it alive.
  std::weak_ptr<CloudAccountModel*> weakReference() const { return alive_; }

  // ---- Observable state ----------------------------------------------------
  /// Published only after the secret item holds it (sign-in) or it was read
  /// from there (restore).
  const std::optional<CloudAccountSession>& session() const { return session_; }
  /// In the order of the last applied list answer.
  const std::vector<CloudDevice>& devices() const { return devices_; }
  /// A web sign-in has started and its end has not been handled yet.
  bool isSigningIn() const { return isSigningIn_; }
  /// A list answer was applied since construction or the last sign-out.
  bool hasLoadedDevices() const { return hasLoadedDevices_; }
  /// The last account failure as the user reads it.
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  bool didRestoreSession() const { return didRestoreSession_; }
  uint64_t accountGeneration() const { return accountGeneration_; }
  /// A web sign-in session is being shown.
  bool hasWebSignIn() const { return webSignIn_ != nullptr; }

  const std::string& fingerprint() const { return fingerprint_; }
  const boost::urls::url& relayBaseURL() const { return relayBaseURL_; }
  /// Seconds since 1970, by the model's clock.
  double now() const;

  /// The client of the signed-in session: none without a session or when it
  /// expired (`expiresAt` not later than now); a new value at every read.
  std::optional<CloudDeviceAPI> api() const;

  // ---- Operations ----------------------------------------------------------
  /// Clears the session, devices and message at once, deletes the saved
  /// session, then revokes the token (never fails). When the item cannot be
  /// deleted, `errorMessage` = `signOutKeychainNote` and the next restore
  /// deletes it instead of restoring it.
  boost::asio::awaitable<void> signOut();
  /// DELETE of the account. Throws `signInRequired` without a valid session
  /// and passes the request's failure on unchanged. Returns
  /// `deletedAccountKeychainNote` when the account went but the saved
  /// session could not be deleted.
  boost::asio::awaitable<std::optional<std::string>> deleteAccount();
  /// Fetches the device list; failures go to `errorMessage`, a 401 signs out
  /// (then "Sign in with Apple to continue."). Never fails.
  boost::asio::awaitable<void> refreshDevices();
  /// Forgets an offline device, then refreshes. Never fails.
  boost::asio::awaitable<void> forgetDevice(CloudDevice device);
  /// Restores the session if needed, then refreshes every `refreshInterval`
  /// until cancelled.
  boost::asio::awaitable<void> keepDevicesRefreshed();
  /// Starts a web sign-in unless one is under way.
  void beginBrowserSignIn();
  /// Ends a sign-in that waits for its callback as a cancelled login (no
  /// message); the time-out does the same on its own.
  void cancelSignIn();
  /// Publishes the saved session once per run (a failed restore runs again
  /// at the next call). Never fails.
  boost::asio::awaitable<void> restoreSessionIfNeeded();
  /// Stores `session` (update, else add); throws `keychain(status)` or
  /// `CloudDataError`.
  void saveSession(const CloudAccountSession& session);

  /// The end of a web sign-in: validates the callback and exchanges its
  /// proof. Never fails.
  boost::asio::awaitable<void> handleBrowserCallback(std::optional<std::string> callbackURL,
                                                     std::optional<WebAuthFailure> failure, std::string nonce,
                                                     std::string state);
  /// The exchange: POST "sign-in" with `members` + "nonce" and
  /// "fingerprint", then save and publish the session and refresh. Throws
  /// the request's or the save's failure, or `CancellationError` when the
  /// account changed meanwhile (the new token is then revoked).
  boost::asio::awaitable<void> completeBrowserSignIn(CloudRequestBody members, std::string nonce,
                                                     std::optional<std::string> appleUserID);
  /// SHA-256 of the sign-in label, `nonce`, ":" and the fingerprint, in hex.
  std::string hashedSignInNonce(const std::string& nonce) const;
  /// 32 random bytes as 64 lower-case hex digits.
  static std::string randomHexToken();

  /// Joins the relay session of a code the host prepared for this viewer:
  /// the relay base URL, the code and the host's expected fingerprint.
  using RelayConnect = std::function<boost::asio::awaitable<void>(boost::urls::url baseURL, std::string code,
                                                                  std::string expectedServerFingerprint)>;
  /// The connect step for a device of the list: files a connect request
  /// with `api`, waits for the host's code, joins through `connect`, and
  /// closes the request exactly once in a task of its own whatever the
  /// outcome (none when the request could not be filed). Throws the first
  /// failure.
  boost::asio::awaitable<void> requestConnectionCode(CloudDevice device, CloudDeviceAPI api, RelayConnect connect,
                                                     CloudWaitClock clock = CloudWaitClock::system());

 private:
  using Alive = std::weak_ptr<CloudAccountModel*>;
  static CloudAccountModel* lock(const Alive& alive);

  void setSession(std::optional<CloudAccountSession> session);
  void setErrorMessage(std::optional<std::string> message);
  void setSigningIn(bool value);
  void bumpGeneration();
  void clearAccountState();
  void resetSignIn();
  /// Deletes the saved session; 0 and "not found" count as success.
  int32_t deleteSavedSession();
  void keep(zanvo::Task task);

  // The delete-pending mark of the saved session, in the settings file.
  bool hasPendingDeletion() const;
  void setPendingDeletion(bool pending);

  struct RestoreOutcome;
  boost::asio::awaitable<void> runRestore(uint64_t generation);
  static boost::asio::awaitable<void> callbackTask(Alive alive, uint64_t attempt, std::optional<std::string> url,
                                                   std::optional<WebAuthFailure> failure, std::string nonce,
                                                   std::string state);
  static boost::asio::awaitable<void> signInTimeoutTask(Alive alive, uint64_t attempt,
                                                        std::chrono::steady_clock::duration timeout);

  Services services_;
  std::string fingerprint_;
  boost::urls::url relayBaseURL_;
  std::shared_ptr<zanvo::SecretItemStore> items_;
  std::filesystem::path settingsFile_;
  ObserverHook<Field> observers_;

  std::optional<CloudAccountSession> session_;
  std::vector<CloudDevice> devices_;
  bool isSigningIn_ = false;
  bool hasLoadedDevices_ = false;
  std::optional<std::string> errorMessage_;
  bool didRestoreSession_ = false;
  uint64_t accountGeneration_ = 0;
  std::unique_ptr<WebAuthSession> webSignIn_;
  uint64_t signInAttempt_ = 0;
  zanvo::Task signInTimeout_;
  std::list<zanvo::Task> tasks_;

  // Last: tasks and callbacks find the model through it, and it goes first.
  std::shared_ptr<CloudAccountModel*> alive_;
};

}  // namespace pellimor
