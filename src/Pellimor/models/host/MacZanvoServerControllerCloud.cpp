// Remote Access: the host's presence in the account's device list, and its
// answers to the connect requests that the account's viewers file.

#include "Pellimor/models/account/CloudAccountDiagnostics.hpp"
#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/models/account/CloudDevicesError.hpp"
#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "ZanvoSupport/CancellationError.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>

// g++ 12 reports the coroutine frames of Asio awaitables as freed by a
// mismatched operator delete when a frame holds a Boost.URL value; Asio
// allocates and frees those frames with its own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;

namespace pellimor {

namespace {

// The listing's hold for the stop: the client the presence worked with.
class CloudHostListing final : public HostListingClient {
 public:
  explicit CloudHostListing(CloudDeviceAPI api) : api_(std::move(api)) {}
  asio::awaitable<void> clearHostListing() override { co_await api_.clearHostListing(); }

 private:
  // Held by value, so the listing can still be cleared through it after the presence's coroutine,
  // which has a CloudDeviceAPI of its own, has ended.
  CloudDeviceAPI api_;
};

// An invitation this host registered for one connect request.
struct CloudInvitation {
  // Compared on each pass with the first request in the directory; a mismatch means that the
  // invitation is stale.
  boost::uuids::uuid requestID{};
  // The key for cancelRelayInvitation. The directory gets the code, not this ID.
  std::string relaySessionID;
  std::string code;
};

// Reads the cancellation state without throwing. An awaited coroutine shares the state of its
// caller, so the answer is about the task that awaits this.
asio::awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// One run of Remote Access, written as static coroutines that hold the controller weakly. The
// controller can go away during a wait, so a pointer from lock() is fetched again before it is
// used after one. cloudPresenceID_ tells a run whether it is still the current one.
struct MacZanvoServerController::CloudPresence {
  using AccountWeak = std::weak_ptr<CloudAccountModel*>;

  static CloudAccountModel* lockAccount(const AccountWeak& weak) {
    auto strong = weak.lock();
    return strong ? *strong : nullptr;
  }

  // Stops sharing in a task of its own: the stop cancels this presence's
  // task, which must not cut its own stop short.
  static void stopSharingApart(MacZanvoServerController& self) {
    // The lambda captures nothing and takes the weak handle as a parameter: parameters live in the
    // coroutine frame, while a capture would die with the temporary lambda.
    self.spawnSideTask([](Weak weak) -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(false);
      if (auto* controller = lock(weak)) co_await controller->stopSharing();
    }(Weak(self.alive_)));
  }

  // What a failed update or publication means for the presence: false ends it.
  static bool applyErrorRule(Weak weak, const std::exception_ptr& failure) {
    // Cancellation, a vanished controller and a required sign-in end the presence. After any other
    // failure it stays, and the loop in run tries again after its next sleep.
    auto* self = lock(weak);
    if (self == nullptr || zanvo::Task::isCancellation(failure)) return false;
    // Another pass would use the same token, so sharing stops too instead of failing again each
    // period.
    if (isSignInRequired(failure)) {
      self->setLastError(std::string(remoteAccessSignInText));
      stopSharingApart(*self);
      return false;
    }
    if (self->isCloudOnline_) {
      // Once per outage: on the change from listed to unlisted.
      const std::string description = describeFailure(failure);
      self->logger_.notice("Device directory is unavailable: {}", zanvo::logPrivate(description));
      // Clearing the flag keeps the notice to one per outage; the next successful publication sets
      // it again.
      self->observers_.assign(self->isCloudOnline_, false, Field::isCloudOnline);
    }
    return true;
  }

  // The local shared_ptr keeps the listener alive through the wait, even if the controller drops
  // it meanwhile.
  static asio::awaitable<void> withdraw(Weak weak, std::string relaySessionID) {
    auto* self = lock(weak);
    if (self == nullptr) co_return;
    if (auto listener = self->serverListener_) co_await listener->cancelRelayInvitation(std::move(relaySessionID));
  }

  // Registers a relay invitation bound to the viewer's fingerprint, then publishes its code. The
  // invitation is returned even if that publication failed, because publish can repeat it. The
  // result is empty when there is no listener, when registration failed, or when the invitation
  // had to be withdrawn.
  static asio::awaitable<std::optional<CloudInvitation>> prepare(Weak weak, CloudConnectRequest request,
                                                                 CloudDeviceAPI api, boost::uuids::uuid presenceID) {
    auto* self = lock(weak);
    if (self == nullptr || !self->serverListener_) co_return std::nullopt;
    // Our own reference: the cancel at the end must reach the listener even if the controller is
    // gone by then.
    std::shared_ptr<HostServerListener> listener = self->serverListener_;
    zanvo::RelayRegisteredSession registered;
    // A catch handler cannot contain co_await, so the exception is carried out of it and dealt
    // with afterwards.
    std::exception_ptr failure;
    try {
      registered = co_await listener->registerRelayInvitation(api.relayURL,
                                                              zanvo::DeviceFingerprint(request.viewerFingerprint));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A cancelled registration is not a failure to tell the viewer about, so nothing is
      // published for it.
      if (zanvo::Task::isCancellation(failure)) co_return std::nullopt;
      const std::string description = describeFailure(failure);
      if ((self = lock(weak))) self->logger_.debug("Could not prepare a device connection: {}", zanvo::logPrivate(description));
      std::exception_ptr publication;
      try {
        co_await api.publishConnectionFailure(request.id, description);
      } catch (...) {
        publication = std::current_exception();
      }
      if (publication && !zanvo::Task::isCancellation(publication) && (self = lock(weak))) {
        const std::string text = describeFailure(publication);
        self->logger_.notice("Could not publish connection failure: {}", zanvo::logPrivate(text));
      }
      co_return std::nullopt;
    }
    // Sharing may have stopped, or another presence taken over, while the registration was under
    // way. The code is then withdrawn rather than published. The state is read before the lock, so
    // self is fresh for the checks.
    const bool taskCancelled = co_await isCancelled();
    self = lock(weak);
    bool cancelled = self == nullptr || taskCancelled || self->cloudPresenceID_ != presenceID ||
                     !self->lifecycle_.isRunningWithCapture();
    if (!cancelled) {
      std::exception_ptr publication;
      try {
        co_await api.answerConnectionRequest(request.id, registered.sessionCode);
      } catch (...) {
        publication = std::current_exception();
      }
      // A publication cut off by cancellation joins the withdrawal below, so the registered
      // invitation is not left behind.
      if (publication && zanvo::Task::isCancellation(publication)) {
        cancelled = true;
      } else if (publication && (self = lock(weak))) {
        // Kept: later passes publish the same code again.
        const std::string text = describeFailure(publication);
        self->logger_.notice("Reconciling invitation publication: {}", zanvo::logPrivate(text));
      }
    }
    if (cancelled) {
      // Goes to the listener directly; withdraw would do nothing once the controller is gone.
      co_await listener->cancelRelayInvitation(registered.sessionId);
      co_return std::nullopt;
    }
    co_return CloudInvitation{request.id, registered.sessionId, registered.sessionCode};
  }

  // One pass: the PUT renews the host's entry and returns the pending requests, then the held
  // invitation is matched against the first of them. The invitation is a variable of run, changed
  // in place so that it lasts from pass to pass. False tells run to end the presence.
  static asio::awaitable<bool> publish(Weak weak, std::string name, CloudDeviceAPI api, boost::uuids::uuid presenceID,
                                       std::optional<CloudInvitation>& invitation) {
    std::vector<CloudConnectRequest> requests;
    std::exception_ptr failure;
    try {
      CloudRequestBody body;
      body.emplace("name", name);
      requests = co_await api.request<std::vector<CloudConnectRequest>>("host", "PUT", std::move(body));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_return applyErrorRule(weak, failure);
    const bool cancelled = co_await isCancelled();
    auto* self = lock(weak);
    if (self == nullptr || self->cloudPresenceID_ != presenceID || cancelled) co_return false;
    // Capture was lost while the PUT was under way, so the entry it wrote is removed again. The
    // presence itself goes on and can list the host once capture is back.
    if (!self->lifecycle_.isRunningWithCapture()) {
      self->observers_.assign(self->isCloudOnline_, false, Field::isCloudOnline);
      co_await api.clearHostListing();
      co_return true;
    }
    self->observers_.assign(self->isCloudOnline_, true, Field::isCloudOnline);

    // Only the first request is served; the others wait until it has left.
    std::optional<CloudConnectRequest> first;
    if (!requests.empty()) first = requests.front();
    // The served request has left the list or is no longer its first. The slot is emptied before
    // the wait, so it never names an invitation that is being withdrawn.
    if (invitation && (!first || first->id != invitation->requestID)) {
      const std::string stale = std::exchange(invitation, std::nullopt)->relaySessionID;
      co_await withdraw(weak, stale);
    }
    if (!first || first->error) co_return true;
    // The slot may have been emptied just above: with an invitation for A held and a list of only
    // B, A is withdrawn and B prepared in the same pass. A request already marked prepared gets no
    // second invitation.
    if (!invitation) {
      if (!first->isPrepared) invitation = co_await prepare(weak, *first, api, presenceID);
      co_return true;
    }
    // The directory has no code yet, or has ours. If the request is not marked prepared, the same
    // code is sent again, which makes up for a publication that failed in prepare.
    if (!first->code || *first->code == invitation->code) {
      if (first->isPrepared) co_return true;
      try {
        co_await api.answerConnectionRequest(first->id, invitation->code);
      } catch (...) {
        failure = std::current_exception();
      }
      co_return failure ? applyErrorRule(weak, failure) : true;
    }
    // The directory shows a code that does not belong to the relay session registered here, so the
    // two could not meet. With the slot empty, a later pass can prepare a new invitation.
    const std::string stale = std::exchange(invitation, std::nullopt)->relaySessionID;
    co_await withdraw(weak, stale);
    if ((self = lock(weak))) self->logger_.error("Directory invitation does not match the prepared relay");
    co_return true;
  }

  // The body of the presence task: it starts sharing, then publishes once per cloudPresencePeriod
  // until it is cancelled, replaced, signed out or told by publish to end.
  static asio::awaitable<void> run(Weak weak, AccountWeak account, CloudDeviceAPI api, boost::uuids::uuid presenceID) {
    // Cancellation is read at the checks below, so that an invitation
    // registered in that moment can still be withdrawn.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto* self = lock(weak);
    if (self == nullptr) co_return;
    // Returns normally even when the start failed, so the outcome is read from the lifecycle
    // below.
    co_await self->startSharing();
    const bool cancelledAtStart = co_await isCancelled();
    if (!(self = lock(weak))) co_return;
    if (!self->lifecycle_.isRunningWithCapture() || self->cloudPresenceID_ != presenceID || cancelledAtStart) {
      self->endCloudPresence(presenceID);
      co_return;
    }
    const std::string name = cloudPresenceName(self->deviceName_);
    std::optional<CloudInvitation> invitation;
    for (;;) {
      const bool cancelled = co_await isCancelled();
      if (!(self = lock(weak))) co_return;
      if (cancelled || self->cloudPresenceID_ != presenceID) {
        self->endCloudPresence(presenceID);
        co_return;
      }
      // Signing out, an expired session and another account all end it here.
      std::optional<std::string> current;
      // Stays empty without a model, without a session or with an expired one, and holds a
      // different token after another sign-in.
      if (auto* model = lockAccount(account); model && model->session() && model->session()->expiresAt > model->now()) {
        current = model->session()->token;
      }
      if (current != api.token) {
        stopSharingApart(*self);
        self->endCloudPresence(presenceID);
        co_return;
      }
      if (self->lifecycle_.isRunningWithCapture()) {
        const bool keepGoing = co_await publish(weak, name, api, presenceID, invitation);
        if (!(self = lock(weak))) co_return;
        if (!keepGoing) {
          self->endCloudPresence(presenceID);
          co_return;
        }
      } else if (self->isCloudOnline_) {
        // Clearing the flag means the listing is removed once, not on each pass without capture.
        self->observers_.assign(self->isCloudOnline_, false, Field::isCloudOnline);
        co_await api.clearHostListing();
      }
      try {
        // Cancellation ends the sleep with an exception, so a stop need not wait out the period.
        co_await zanvo::sleepFor(cloudPresencePeriod);
      } catch (const zanvo::CancellationError&) {
        if ((self = lock(weak))) self->endCloudPresence(presenceID);
        co_return;
      }
    }
  }
};

// Trims white space, then cuts to 64 with prefixOfCharacters. For "  Studio  " begin is 2 and end
// is 7, so 7 - 2 + 1 = 6 characters remain: "Studio". An empty or blank name becomes "Mac".
std::string MacZanvoServerController::cloudPresenceName(const std::string& deviceName) {
  const auto begin = deviceName.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) return "Mac";
  const auto end = deviceName.find_last_not_of(" \t\r\n\v\f");
  return prefixOfCharacters(deviceName.substr(begin, end - begin + 1), 64);
}

// Does nothing while a presence is current or when the account offers no API. The ID is set before
// the task starts, because run ends as soon as it finds a different one.
void MacZanvoServerController::enableRemoteAccess(CloudAccountModel& account) {
  if (cloudPresenceID_) return;
  std::optional<CloudDeviceAPI> api = account.api();
  if (!api) return;
  const boost::uuids::uuid presenceID = boost::uuids::random_generator()();
  observers_.assign(cloudPresenceID_, presenceID, Field::cloudPresenceID);
  cloudHostingClient_ = std::make_shared<CloudHostListing>(*api);
  observers_.notify(Field::cloudHostingClient);
  cloudHosting_ =
      zanvo::Task::start(mainActor_, CloudPresence::run(Weak(alive_), account.weakReference(), *api, presenceID));
  observers_.notify(Field::cloudHosting);
}

// Acts only for the current ID, so a late task of an earlier presence cannot clear the state of
// its successor.
void MacZanvoServerController::endCloudPresence(const boost::uuids::uuid& presenceID) {
  if (cloudPresenceID_ != presenceID) return;
  observers_.assign(cloudPresenceID_, std::nullopt, Field::cloudPresenceID);
  cloudHostingClient_.reset();
  observers_.notify(Field::cloudHostingClient);
  if (cloudHosting_.isRunning()) {
    // The handle goes to the side tasks: dropping it would cancel the task
    // that may be the one calling.
    sideTasks_.push_back(std::move(cloudHosting_));
    // Puts a defined, empty task in place of the moved-from handle.
    cloudHosting_ = zanvo::Task();
  }
  observers_.notify(Field::cloudHosting);
  observers_.assign(isCloudOnline_, false, Field::isCloudOnline);
}

}  // namespace pellimor
