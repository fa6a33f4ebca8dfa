// One-time codes through the rendezvous service, and the attach of the
// viewer that redeems one over the end-to-end sealed relay.
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/RelayPeerAuthentication.hpp"
#include "ZanvoTransport/RendezvousClient.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoRelaySessionIO.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <cctype>

namespace asio = boost::asio;

namespace zanvo {

namespace {

// Counts failures in a row. With waits of 1 to 7 intervals between tries, 28 intervals in all, the
// eighth failure ends the code unless it expires first.
constexpr std::size_t maximumPollRetries = 7;
constexpr double deleteTimeoutSeconds = 2;

// The coroutines here switch off automatic throwing, so a cancel has to be asked for. The state
// belongs to the whole chain of awaiting coroutines, so this helper sees a cancel aimed at its
// caller.
asio::awaitable<bool> callerCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool isCancellation(const std::exception_ptr& failure) { return Task::isCancellation(failure); }

// Counts from the Unix epoch: 1500 becomes 1.5 s after it. The result is compared with this host's
// system clock, so the two clocks need to agree roughly.
std::chrono::system_clock::time_point fromMilliseconds(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace

// ---------------------------------------------------------------------------
// Registering and withdrawing

asio::awaitable<RelayRegisteredSession> ZanvoServerListener::registerRelayInvitation(
    boost::urls::url relayBaseURL, std::optional<DeviceFingerprint> expectedViewerFingerprint,
    ApprovalHandler approvalHandler, ServerEventHandler eventHandler) {
  // The body touches members without a lock, so it has to run on the strand.
  return onStrand(registerRelayInvitationBody(std::move(relayBaseURL), std::move(expectedViewerFingerprint),
                                              std::move(approvalHandler), std::move(eventHandler)));
}

// Retires the previous code, registers a new one with the service, announces it, then starts
// polling. Each await lets other work run on the strand, so cancellation and generation are
// checked again afterwards.
asio::awaitable<RelayRegisteredSession> ZanvoServerListener::registerRelayInvitationBody(
    boost::urls::url relayBaseURL, std::optional<DeviceFingerprint> expectedViewerFingerprint,
    ApprovalHandler approvalHandler, ServerEventHandler eventHandler) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  if (co_await callerCancelled()) throw CancellationError();
  // The strand does not keep two registrations apart, since either can suspend midway. This flag
  // does.
  if (isRegisteringRelaySession_) {
    throw TransportError::connectionFailed("A connection is already being prepared. Try again in a moment.");
  }
  // A claimed code blocks a new one while its task runs. A waiting code blocks it only if the new
  // request names a viewer and the old code has not expired; a request naming no viewer replaces
  // the waiting code.
  if (activeInvitation_ && relayPollTask_.isRunning()) {
    const bool claimed = activeInvitation_->state.kind == RelayInvitationState::Kind::claimed;
    const bool unexpired = activeInvitation_->expiresAt > std::chrono::system_clock::now();
    if (claimed || (expectedViewerFingerprint && unexpired)) {
      throw TransportError::connectionFailed("Another viewer is connecting. Try again in a moment.");
    }
  }
  isRegisteringRelaySession_ = true;
  // Clears the flag on every exit, including the throws below. The self pointer above is declared
  // first, so the listener outlives this reference.
  struct Flag {
    bool& value;
    ~Flag() { value = false; }
  } flag{isRegisteringRelaySession_};
  // An empty handler keeps the one already installed instead of clearing it.
  if (approvalHandler) approvalHandler_ = std::move(approvalHandler);
  if (eventHandler) eventHandler_ = std::move(eventHandler);
  // A code opens admission even on a listener that never listened.
  isAccepting_ = true;
  const uint64_t registrationGeneration = generation_;

  co_await retireActiveRelayInvitation();
  if (co_await callerCancelled()) throw CancellationError();
  if (!isCurrent(registrationGeneration)) throw TransportError::connectionClosed();

  // A new key for every code: see RelayInvitationKey.
  auto serverKey = RelayInvitationKey::generate();
  RelayRegistrationParams params;
  params.baseURL = relayBaseURL;
  params.serverFingerprint = identity_->fingerprint();
  params.serverName = deviceName_;
  params.capabilities = capabilities_;
  params.serverEphemeralPublicKey = serverKey->publicKeyRaw();
  const RelayRegisteredSession registered = co_await RendezvousClient::registerSession(std::move(params));
  // The service already holds the session by now, so giving up here also asks it to delete the
  // session.
  if ((co_await callerCancelled()) || !isCurrent(registrationGeneration)) {
    deleteRelaySessionInBackground(relayBaseURL, registered.sessionId);
    throw TransportError::connectionClosed();
  }

  RelayInvitation invitation;
  invitation.id = registered.sessionId;
  invitation.sessionCode = registered.sessionCode;
  invitation.expiresAt = fromMilliseconds(registered.expiresAtMs);
  invitation.expectedViewerFingerprint = expectedViewerFingerprint;
  invitation.state = RelayInvitationState::waiting();
  // Set before the announcement so that a cancel arriving while the event is being delivered finds
  // the code.
  activeInvitation_ = invitation;
  activeInvitationBaseURL_ = relayBaseURL;
  ZanvoServerEvent waiting = ZanvoServerEvent::RelayInvitationUpdated{invitation};
  co_await deliverServerEvent(eventHandler_, std::move(waiting), strand());
  // If the code was cancelled meanwhile, the call below finds no match and does nothing. If it is
  // still active and waiting, the call reports it canceled and has the service delete it.
  if ((co_await callerCancelled()) || !isCurrent(registrationGeneration) || !activeInvitation_ ||
      activeInvitation_->id != invitation.id) {
    co_await cancelRelayInvitationBody(invitation.id);
    throw TransportError::connectionClosed();
  }
  // The id marks whose task the handle is; clearRelayPollTask compares it before dropping the
  // handle.
  relayPollInvitationID_ = invitation.id;
  relayPollTask_ = Task::start(strand(), pollRelayInvitation(weak_from_this(), relayBaseURL, registered, invitation,
                                                             std::move(serverKey), registrationGeneration));
  co_return registered;
}

asio::awaitable<void> ZanvoServerListener::cancelRelayInvitation(std::string id) {
  return onStrand(cancelRelayInvitationBody(std::move(id)));
}

asio::awaitable<void> ZanvoServerListener::cancelRelayInvitationBody(std::string id) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  // An id that does not match is ignored, so a late cancel for an earlier code cannot end its
  // successor. A claimed or finished code is left alone too.
  if (!activeInvitation_ || activeInvitation_->id != id ||
      activeInvitation_->state.kind != RelayInvitationState::Kind::waiting) {
    co_return;
  }
  co_await retireActiveRelayInvitation();
}

asio::awaitable<std::optional<RelayInvitation>> ZanvoServerListener::activeRelayInvitation() {
  // The listener is passed as a parameter because the closure is a temporary, gone before the
  // coroutine finishes; a capture would dangle. The result is a copy, and may be a finished code
  // still held in its final state.
  return onStrand([](std::shared_ptr<ZanvoServerListener> self) -> asio::awaitable<std::optional<RelayInvitation>> {
    co_return self->activeInvitation_;
  }(shared_from_this()));
}

asio::awaitable<void> ZanvoServerListener::retireActiveRelayInvitation() {
  // A claimed code's attach runs on; it ends the invitation itself.
  if (activeInvitation_ && activeInvitation_->state.kind == RelayInvitationState::Kind::claimed) co_return;
  // Dropping the handle and clearing the id together keep the old poll, when it winds down, from
  // touching a task started later.
  relayPollTask_.cancel();
  relayPollTask_ = Task();
  relayPollInvitationID_.clear();
  if (!activeInvitation_) co_return;
  // Taken out and cleared before the event is awaited, so work running during delivery sees no
  // active code and cannot retire it twice.
  RelayInvitation taken = std::move(*activeInvitation_);
  auto baseURL = std::move(activeInvitationBaseURL_);
  activeInvitation_.reset();
  activeInvitationBaseURL_.reset();
  // Expired, used and failed codes have already reported their end, so they are cleared without
  // another event or a delete request.
  if (taken.state.kind != RelayInvitationState::Kind::waiting) co_return;
  taken.state = RelayInvitationState::canceled();
  ZanvoServerEvent canceled = ZanvoServerEvent::RelayInvitationUpdated{taken};
  co_await deliverServerEvent(eventHandler_, std::move(canceled), strand());
  if (baseURL) deleteRelaySessionInBackground(std::move(*baseURL), taken.id);
}

// The first call reports a waiting code as canceled and has it deleted. What follows deals with a
// claimed code, which that call leaves untouched.
asio::awaitable<void> ZanvoServerListener::stopRelayInvitations() {
  co_await retireActiveRelayInvitation();
  // A claimed code ends with its attach, which the cancel interrupts; its end
  // is no longer reported.
  relayPollTask_.cancel();
  relayPollTask_ = Task();
  relayPollInvitationID_.clear();
  // With no active invitation, finishRelayInvitation updates just its caller's copy and returns
  // before sending an event.
  activeInvitation_.reset();
  activeInvitationBaseURL_.reset();
}

void ZanvoServerListener::deleteRelaySessionInBackground(boost::urls::url baseURL, std::string sessionId) {
  // Finished deletes are dropped on each call, so the list does not grow with the number of codes
  // issued.
  std::erase_if(relayDeletes_, [](const Task& task) { return !task.isRunning(); });
  relayDeletes_.push_back(Task::start(
      strand(), [](boost::urls::url url, std::string id) -> asio::awaitable<void> {
        // Best effort: a failed delete is ignored, as the code has already ended on this side. The
        // parameters are held by value because the caller does not wait.
        try {
          co_await RendezvousClient::deleteSession(std::move(url), std::move(id), deleteTimeoutSeconds);
        } catch (...) {
        }
      }(std::move(baseURL), std::move(sessionId))));
}

// ---------------------------------------------------------------------------
// The poll loop

asio::awaitable<void> ZanvoServerListener::pollRelayInvitation(std::weak_ptr<ZanvoServerListener> weak,
                                                               boost::urls::url baseURL,
                                                               RelayRegisteredSession registered,
                                                               RelayInvitation invitation,
                                                               std::shared_ptr<RelayInvitationKey> serverKey,
                                                               uint64_t generation) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The lock is held until the poll ends, so the listener stays alive through every await in the
  // loop.
  auto self = weak.lock();
  if (!self) co_return;
  // Copied first because the invitation is moved into the loop, and the cleanup at the end needs
  // the id.
  const std::string id = invitation.id;
  // An exception ends this poll and goes no further; the handle is cleared either way.
  try {
    co_await self->pollRelayInvitationLoop(std::move(baseURL), std::move(registered), std::move(invitation),
                                           std::move(serverKey), generation);
  } catch (...) {
  }
  self->clearRelayPollTask(id);
}

void ZanvoServerListener::clearRelayPollTask(const std::string& id) {
  // After a retirement another code may be active with its own task. Both ids must match, or the
  // old poll would drop the new one's handle.
  if (activeInvitation_ && activeInvitation_->id == id && relayPollInvitationID_ == id) {
    // The task ending itself: its handle goes without a cancel.
    relayPollTask_ = Task();
    relayPollInvitationID_.clear();
  }
}

asio::awaitable<void> ZanvoServerListener::pollRelayInvitationLoop(boost::urls::url baseURL,
                                                                   RelayRegisteredSession registered,
                                                                   RelayInvitation invitation,
                                                                   std::shared_ptr<RelayInvitationKey> serverKey,
                                                                   uint64_t generation) {
  // Each round checks the expiry, fetches the status, and then either waits, ends the code or
  // attaches the viewer. At most one attach is made, since every path after it returns.
  const auto interval = timings_.relayPollInterval;
  std::size_t failures = 0;
  // Stricter than the check at the top of the loop: the invitation must also still be the active
  // one. Capturing by reference works because the closure lives in this coroutine's frame while it
  // is awaited.
  auto stale = [&]() -> asio::awaitable<bool> {
    co_return (co_await callerCancelled()) || !isCurrent(generation) || !activeInvitation_ ||
        activeInvitation_->id != invitation.id;
  };
  for (;;) {
    if ((co_await callerCancelled()) || !isCurrent(generation)) co_return;
    if (std::chrono::system_clock::now() >= invitation.expiresAt) {
      co_await finishRelayInvitation(invitation, RelayInvitationState::expired());
      co_return;
    }
    std::optional<RelaySessionStatus> status;
    std::exception_ptr failure;
    try {
      status = co_await RendezvousClient::fetchSessionStatus(baseURL, registered.sessionId);
    } catch (...) {
      // Kept for later because co_await is not allowed inside a catch handler, and the handling
      // below has to suspend.
      failure = std::current_exception();
    }
    if (failure) {
      if (isCancellation(failure) || (co_await callerCancelled())) co_return;
      std::optional<TransportError> http;
      // Rethrown to pick out answers the service gave over HTTP. Anything else, such as a lost
      // connection, leaves http empty and goes to the retries.
      try {
        std::rethrow_exception(failure);
      } catch (const TransportError& e) {
        if (e.kind() == TransportError::Kind::rendezvousHTTP) http = e;
      } catch (...) {
      }
      // An unknown session is reported as expired. Other 4xx answers are final failures, while a
      // 503 or a network error is retried.
      if (http && http->statusCode() == 404) {
        logger_.notice("Relay invitation expired: {}", logPrivate(http->message()));
        co_await finishRelayInvitation(invitation, RelayInvitationState::expired());
        co_return;
      }
      if (http && http->statusCode() >= 400 && http->statusCode() <= 499) {
        co_await finishRelayInvitation(invitation, RelayInvitationState::failed(http->message()));
        co_return;
      }
      if (failures < maximumPollRetries && std::chrono::system_clock::now() < invitation.expiresAt) {
        // An interrupted sleep needs no handling here, because the top of the loop checks for a
        // cancel before asking again.
        try {
          co_await sleepFor(interval * static_cast<int64_t>(failures + 1));
        } catch (...) {
        }
        ++failures;
        continue;
      }
      co_await finishRelayInvitation(invitation, RelayInvitationState::failed(describeFailure(failure)));
      co_return;
    }
    // The code may have been cancelled or replaced while the request was out; its answer must not
    // then claim anything.
    if (co_await stale()) co_return;

    std::optional<Bytes> viewerKey;
    // The joined flag, fingerprint and key must all be present before the viewer counts as
    // arrived. A partial status is polled again until the code expires.
    if (status->viewerJoined && status->viewerFingerprint && status->viewerEphemeralPublicKeyBase64) {
      viewerKey = StrictBase64::decode(*status->viewerEphemeralPublicKeyBase64);
    }
    if (!viewerKey) {
      try {
        co_await sleepFor(interval);
      } catch (...) {
      }
      // A good answer clears the count, so scattered failures do not add up to the limit.
      failures = 0;
      continue;
    }
    std::string announced = *status->viewerFingerprint;
    // The comparison below is by exact text, so "AB" must become "ab" to match. The unsigned char
    // parameter matters because tolower is undefined for negative values other than EOF.
    std::transform(announced.begin(), announced.end(), announced.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // An early refusal based on what the service reports; the viewer's proof of its identity comes
    // during the attach.
    if (invitation.expectedViewerFingerprint && invitation.expectedViewerFingerprint->sha256Hex() != announced) {
      deleteRelaySessionInBackground(baseURL, registered.sessionId);
      co_await finishRelayInvitation(invitation,
                                     RelayInvitationState::failed("This invitation is for another device."));
      co_return;
    }
    // Published before the attach, since the claimed state makes cancelRelayInvitation and
    // retireActiveRelayInvitation leave the code alone and makes a new registration refuse.
    invitation.state = RelayInvitationState::claimed();
    co_await publishRelayInvitation(invitation);

    RelayViewerAttachment attachment{baseURL,
                                     registered,
                                     std::move(serverKey),
                                     DeviceFingerprint::verbatim(announced),
                                     std::move(*viewerKey),
                                     generation};
    std::exception_ptr attachFailure;
    try {
      co_await attachRelayViewer(std::move(attachment));
    } catch (...) {
      attachFailure = std::current_exception();
    }
    // A normal return means a session started, so the code is used. A cancelled attach reports
    // nothing here, and any other failure is passed on with its description.
    if (!attachFailure) {
      co_await finishRelayInvitation(invitation, RelayInvitationState::used());
    } else if (!isCancellation(attachFailure)) {
      co_await finishRelayInvitation(invitation, RelayInvitationState::failed(describeFailure(attachFailure)));
    }
    co_return;
  }
}

asio::awaitable<void> ZanvoServerListener::finishRelayInvitation(RelayInvitation& invitation,
                                                                 RelayInvitationState state) {
  // The caller's copy is updated even when the code is no longer active; the stored copy and the
  // event follow only if it still is.
  invitation.state = std::move(state);
  if (!activeInvitation_ || activeInvitation_->id != invitation.id) co_return;
  activeInvitation_ = invitation;
  // An ended code needs no delete request, so its address goes. The invitation itself stays, which
  // lets activeRelayInvitation return the final state.
  activeInvitationBaseURL_.reset();
  ZanvoServerEvent finished = ZanvoServerEvent::RelayInvitationUpdated{invitation};
  co_await deliverServerEvent(eventHandler_, std::move(finished), strand());
}

asio::awaitable<void> ZanvoServerListener::publishRelayInvitation(const RelayInvitation& invitation) {
  // Works like finishRelayInvitation but keeps the base URL, as the code has not ended.
  if (!activeInvitation_ || activeInvitation_->id != invitation.id) co_return;
  activeInvitation_ = invitation;
  ZanvoServerEvent updated = ZanvoServerEvent::RelayInvitationUpdated{invitation};
  co_await deliverServerEvent(eventHandler_, std::move(updated), strand());
}

// ---------------------------------------------------------------------------
// Attach

asio::awaitable<void> ZanvoServerListener::attachRelayViewer(RelayViewerAttachment attachment) {
  const DeviceFingerprint& serverFingerprint = identity_->fingerprint();
  // The key is given up here, whatever the outcome: one cipher per key.
  RelaySessionCipher cipher = attachment.serverEphemeralKey->makeServerCipher(
      attachment.viewerEphemeralPub, attachment.viewerFingerprint, serverFingerprint);
  const std::string& sessionId = attachment.registered.sessionId;
  const boost::urls::url url = RendezvousClient::makeWebSocketURL(attachment.relayBaseURL, sessionId, "server",
                                                                  attachment.registered.serverTicket);
  auto relay = ZanvoRelaySessionIO::make(ioExecutor_, url, sessionId, std::move(cipher), RelayHeartbeatPolicy{});
  const auto pendingID = boost::uuids::random_generator()();
  // Makes the stream reachable for endPendingHandshake while the viewer is being authenticated. No
  // place was taken in an admission limit, which is why the entry is later erased directly instead
  // of through dropPendingHandshake.
  pendingHandshakes_[pendingID].io = relay;
  // Does not return: it removes the entry, closes the stream and throws the failure on to the poll
  // loop.
  auto fail = [&](std::exception_ptr failure) {
    pendingHandshakes_.erase(pendingID);
    closeInBackground(relay);
    std::rethrow_exception(failure);
  };

  RelayAuthContext context;
  context.io = relay;
  context.localIdentity = identity_;
  context.trustStore = trustStore_;
  context.expectedFingerprint = attachment.viewerFingerprint;
  // Built from the session id and both ephemeral public keys, so it differs for each code. The
  // server's public key is read after the cipher was made, so it has to stay readable once the key
  // is given up.
  context.transcript = ZanvoRelaySessionIO::buildTranscript(sessionId, attachment.serverEphemeralKey->publicKeyRaw(),
                                                            attachment.viewerEphemeralPub);
  context.approvalHandler = approvalHandler_;
  context.networkTimeoutSeconds = timings_.relayIdentityProofSeconds;
  // Proof over the network and a person's decision have separate limits. The approval time is
  // converted to fractional seconds, so 1500 ms becomes 1.5.
  context.approvalTimeoutSeconds = std::chrono::duration<double>(timings_.approvalTimeout).count();
  context.localRole = SessionRole::server;
  context.firstContactBudget = relayFirstContacts_;

  std::exception_ptr failure;
  bool admitted = false;
  try {
    // The verified peer then goes through the same trust store lookup as a TLS client, so a viewer
    // approved here has to be in the store by the time this returns.
    RelayVerifiedPeer verified = co_await authenticateRelayPeer(std::move(context));
    std::shared_ptr<ZanvoStreamIO> stream = verified.io;
    admitted = co_await admitAuthenticatedClient(std::move(stream), verified.fingerprint, "E2EE Relay",
                                                 attachment.expectedGeneration);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fail(failure);
  // A refusal without an exception becomes an error; otherwise the poll loop would take the normal
  // return as success and mark the code used.
  if (!admitted) fail(std::make_exception_ptr(TransportError::connectionClosed()));
  // The session owns the stream now.
  pendingHandshakes_.erase(pendingID);
}

}  // namespace zanvo
