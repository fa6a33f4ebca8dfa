// Connecting, the per-attempt callbacks, disconnect and connection failure.
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"

#include "ZanvoTransport/files/FileTransferProgress.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include <exception>

namespace asio = boost::asio;

namespace pellimor {

using zanvo::logPrivate;
using zanvo::logPublic;

namespace {

// Terminal, partial and total cancellation count alike: once one of them has been recorded in the
// state, this stays true.
bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

std::string trimmed(const std::string& text) {
  // A fixed set of ASCII characters, so the result does not depend on the locale and no byte of a
  // multi-byte character is taken for a space.
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // `begin` and `end` enclose the part to keep. "  ab " has size 5 and ends with begin 2 and end
  // 4, so substr(2, 2) gives "ab". Text made only of spaces moves `begin` up to `end`, and the
  // result is empty.
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The event's way from the session's strand to the model: applied whole on
// the main actor before the session hands over the next one. Applying never
// suspends, so the hop forwards no cancellation.
asio::awaitable<void> applyOnMain(std::weak_ptr<ViewerSessionModel*> alive, boost::uuids::uuid attemptID,
                                  zanvo::ZanvoClientSessionEvent event) {
  // The shared cell holds a plain pointer to the model. Locking it keeps the cell alive, not the
  // model; a failed lock means there is nobody left to take the event, which is then dropped.
  auto strong = alive.lock();
  if (strong) (*strong)->handleSessionEvent(event, attemptID);
  co_return;
}

asio::awaitable<void> deliverEvent(std::weak_ptr<ViewerSessionModel*> alive,
                                   std::shared_ptr<ViewerMainActorHop> hop, boost::uuids::uuid attemptID,
                                   zanvo::ZanvoClientSessionEvent event) {
  // Saves the hop when the model is already gone. It can still go while the hop is queued, so
  // `applyOnMain` looks again.
  if (alive.expired()) co_return;
  // Named rather than built in the co_await expression: g++ 12 may destroy
  // such temporaries twice (docs/ARCHITECTURE.md).
  auto body = applyOnMain(std::move(alive), attemptID, std::move(event));
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // Waits until `applyOnMain` has ended; an exception from it is rethrown here, into whoever
  // awaits the event callback.
  co_await asio::co_spawn(hop->strand(), std::move(body), token);
}

asio::awaitable<bool> approveOnMain(std::weak_ptr<ViewerSessionModel*> alive, boost::uuids::uuid attemptID,
                                    zanvo::PairingChallenge challenge) {
  // A model that is gone cannot ask anybody, so the challenge is answered with no.
  auto strong = alive.lock();
  if (!strong) co_return false;
  ViewerSessionModel* model = *strong;
  // Let go before the wait: the answer may take as long as the user does, and a lock held here
  // would keep the cell alive and make `expired()` report a model that is no longer there.
  strong.reset();
  co_return co_await model->requestPairingApproval(std::move(challenge), attemptID);
}

// The session's own time-out for an approval cancels this wait, which
// answers the challenge with no.
asio::awaitable<bool> askApproval(std::weak_ptr<ViewerSessionModel*> alive, std::shared_ptr<ViewerMainActorHop> hop,
                                  boost::uuids::uuid attemptID, zanvo::PairingChallenge challenge) {
  if (alive.expired()) co_return false;
  auto body = approveOnMain(std::move(alive), attemptID, std::move(challenge));
  co_return co_await hop->run(std::move(body));
}

}  // namespace

// Builds the approval callback for one attempt. It captures the cell, the hop and the attempt ID
// by value and not `this`, so a session may hold it longer than the model lives. The ID lets
// `requestPairingApproval` refuse a challenge from an attempt that has been replaced since.
zanvo::ApprovalHandler ViewerSessionModel::makeApprovalHandler(const boost::uuids::uuid& attemptID) const {
  return [alive = Alive(alive_), hop = hop_, attemptID](zanvo::PairingChallenge challenge) {
    return askApproval(alive, hop, attemptID, std::move(challenge));
  };
}

// The counterpart for events, with the same captures. `handleSessionEvent` compares the ID with
// the active one before it applies anything.
zanvo::ZanvoClientEventCallback ViewerSessionModel::makeEventCallback(const boost::uuids::uuid& attemptID) const {
  return [alive = Alive(alive_), hop = hop_, attemptID](zanvo::ZanvoClientSessionEvent event) {
    return deliverEvent(alive, hop, attemptID, std::move(event));
  };
}

// Starts a new attempt and retires the one before it. What needs no waiting happens here: new ID,
// cancelled tasks, emptied queues, `connecting` state, new session. The waiting part, stopping the
// previous session and running `operation`, is left to `connectTask`. The `connectTo...` methods
// differ only in the label and the operation they pass in.
void ViewerSessionModel::startConnection(std::string label, ConnectStep operation) {
  stopDiscovery();
  const boost::uuids::uuid attemptID = boost::uuids::random_generator()();
  // Replaced before anything is cancelled: from here on events, challenges and failures of the
  // earlier attempt carry an ID that no longer matches and are dropped.
  assign(activeAttemptID_, attemptID, Field::activeAttemptID);
  // The cancelled task still runs on to stop its own session. That can be the same one the new
  // task receives as `previous`, so `stop()` may be called twice on a session.
  if (connectionTask_) connectionTask_->cancel();
  cancelUploadTask();
  clearInputQueue();
  pairingQueue_.rejectAll();
  // Taken out of the member here and stopped in the new task, because this method cannot suspend.
  std::shared_ptr<ViewerClientSession> previous = std::move(activeSession_);
  activeSession_.reset();
  resetSessionState();
  setState(ViewerConnectionState::connecting(label));
  auto session = services_.sessionFactory(ViewerClientSessionParameters{
      identity_, trustStore_, clientDisplayName_, clipboardPolicy_, downloadStagingFolder()});
  activeSession_ = session;
  observers_.notify(Field::activeSession);
  connectionTask_ = zanvo::Task::start(
      hop_->strand(), connectTask(alive_, attemptID, std::move(previous), session, std::move(operation), std::move(label)));
  observers_.notify(Field::connectionTask);
}

// Body of one attempt. It reaches the model through `alive`, looked up again after a suspension,
// since the model may be destroyed or move on to another attempt during each wait. A session whose
// attempt is no longer current is stopped, not left connected.
asio::awaitable<void> ViewerSessionModel::connectTask(Alive alive, boost::uuids::uuid attemptID,
                                                      std::shared_ptr<ViewerClientSession> previous,
                                                      std::shared_ptr<ViewerClientSession> session,
                                                      ConnectStep operation, std::string label) {
  // Cancellation is read at the checks below: the sessions must still be
  // stopped after it arrived.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The state object keeps reflecting cancellations that arrive later, so fetching it once serves
  // the checks further down.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // The old session is stopped before the new one connects, so the two connections do not overlap.
  if (previous) co_await previous->stop();
  // Gives up this task's reference now; otherwise the old session would stay in memory until the
  // new attempt has finished connecting.
  previous.reset();
  ViewerSessionModel* model = lock(alive);
  // While the old session was stopping, the model may have gone, a newer attempt may have begun or
  // this one may have been cancelled. In each case the new session is stopped before it has
  // connected.
  if (!model || model->activeAttemptID_ != attemptID || isCancelled(cancellation)) {
    co_await session->stop();
    co_return;
  }
  // Set before `operation` runs, so the setting is in place when the connection begins.
  co_await session->setVideoDecodingEnabled(model->videoDecodingEnabled_);
  model = lock(alive);
  if (!model) {
    co_await session->stop();
    co_return;
  }
  // Both handlers are made while `model` is known to be valid; the wait on `operation` ends that
  // guarantee.
  zanvo::ApprovalHandler approval = model->makeApprovalHandler(attemptID);
  zanvo::ZanvoClientEventCallback callback = model->makeEventCallback(attemptID);
  // Carried out of the handler because C++ does not allow `co_await` inside a catch block, and the
  // session has to be stopped with one.
  std::exception_ptr failure;
  try {
    // `operation` is a parameter of this coroutine, so the endpoint or code captured in it lives
    // until the task ends.
    co_await operation(session, std::move(approval), std::move(callback));
  } catch (...) {
    failure = std::current_exception();
  }
  model = lock(alive);
  const bool current = model && model->activeAttemptID_ == attemptID && !isCancelled(cancellation);
  if (!failure) {
    // The state stays `connecting` until the session reports `connected`.
    if (current) {
      co_await model->reloadTrustedPeers();
    } else {
      // Connected too late: the attempt was cancelled or replaced meanwhile, so the connection is
      // closed again without a message.
      co_await session->stop();
    }
    co_return;
  }
  co_await session->stop();
  // `current` is not reused here: stopping the session suspended once more, and the user may have
  // started another attempt whose state must not be overwritten with this failure.
  model = lock(alive);
  if (model && model->activeAttemptID_ == attemptID && !isCancelled(cancellation)) {
    model->handleConnectionFailure(label, failure);
  }
}

void ViewerSessionModel::connectToPeer(const zanvo::DiscoveredPeer& peer) {
  // Copied, because the step runs later in the task, when `peer` may no longer exist.
  zanvo::NetworkEndpoint endpoint = peer.endpoint;
  startConnection(peer.name, [endpoint](std::shared_ptr<ViewerClientSession> session, zanvo::ApprovalHandler approval,
                                        zanvo::ZanvoClientEventCallback callback) {
    return session->connectDirect(endpoint, applicationProtocol, std::move(approval), std::move(callback));
  });
}

void ViewerSessionModel::connectToHost(const ValidatedDirectTarget& target) {
  // Kept outside the try block so that only building the endpoint is covered by it. An address
  // that cannot be built shows its message as the failed state, and no attempt is started.
  std::optional<zanvo::NetworkEndpoint> made;
  try {
    made = zanvo::HostPortEndpoint{trimmed(target.host), target.port}.makeNWEndpoint();
  } catch (const std::exception& e) {
    setState(ViewerConnectionState::failed(e.what()));
    return;
  }
  const zanvo::NetworkEndpoint endpoint = *made;
  // For host "studio" and port 5900 this is "studio:5900". The VeNCrypt branch passes it to the
  // session and shows "VeNCrypt studio:5900" as the label; the direct branch uses it as the label
  // only.
  const std::string hostAndPort = target.host + ":" + std::to_string(target.port);
  if (target.mode == DirectTransportMode::vencryptX509) {
    startConnection("VeNCrypt " + hostAndPort,
                    [endpoint, hostAndPort](std::shared_ptr<ViewerClientSession> session,
                                            zanvo::ApprovalHandler approval, zanvo::ZanvoClientEventCallback callback) {
                      return session->connectVeNCrypt(endpoint, hostAndPort, std::move(approval), std::move(callback));
                    });
    return;
  }
  startConnection(hostAndPort, [endpoint](std::shared_ptr<ViewerClientSession> session, zanvo::ApprovalHandler approval,
                                          zanvo::ZanvoClientEventCallback callback) {
    return session->connectDirect(endpoint, applicationProtocol, std::move(approval), std::move(callback));
  });
}

void ViewerSessionModel::connectToRelayTarget(const ValidatedRelayTarget& target) {
  const boost::urls::url relayURL = target.relayURL;
  const std::string code = target.sessionCode;
  startConnection("Relay " + code, [relayURL, code](std::shared_ptr<ViewerClientSession> session,
                                                    zanvo::ApprovalHandler approval,
                                                    zanvo::ZanvoClientEventCallback callback) {
    // The empty third argument means that no particular device fingerprint is expected;
    // `connectToCloudDevice` passes one in that place.
    return session->connectRelay(relayURL, code, std::nullopt, std::move(approval), std::move(callback));
  });
}

void ViewerSessionModel::connectToCloudDevice(const CloudDevice& device) {
  std::optional<CloudDeviceAPI> api = cloudAccount_->api();
  // An offline device or an account without an API is ignored: no attempt starts and the state
  // stays as it was.
  if (!device.online || !api) return;
  CloudAccountModel* account = cloudAccount_.get();
  // Works in two stages within a single attempt: the account first obtains a connection code, then
  // calls `connect` with the relay's URL, the code and the expected fingerprint. A failure in
  // either stage that reaches `connectTask` is reported there. `device` and the API are copies, so
  // the attempt uses the values as they were at this call.
  startConnection(device.name, [account, device, api = *api](std::shared_ptr<ViewerClientSession> session,
                                                            zanvo::ApprovalHandler approval,
                                                            zanvo::ZanvoClientEventCallback callback) {
    CloudAccountModel::RelayConnect connect = [session, approval = std::move(approval),
                                               callback = std::move(callback)](
                                                  boost::urls::url baseURL, std::string code,
                                                  std::string expectedFingerprint) {
      // `approval` and `callback` are passed without a move, so the captured ones stay usable if
      // `connect` is called again.
      return session->connectRelay(std::move(baseURL), std::move(code),
                                   zanvo::DeviceFingerprint(expectedFingerprint), approval, callback);
    };
    return account->requestConnectionCode(device, api, std::move(connect));
  });
}

// The part of a disconnect that needs no waiting. It leaves the model in the `disconnected` state
// and hands the session to the caller, who has to stop it. The result is null when there was none.
std::shared_ptr<ViewerClientSession> ViewerSessionModel::detachActiveSession() {
  // Cleared first, so that events the session still sends while it is being stopped match no
  // attempt.
  assign(activeAttemptID_, std::nullopt, Field::activeAttemptID);
  if (connectionTask_) {
    connectionTask_->cancel();
    connectionTask_.reset();
    observers_.notify(Field::connectionTask);
  }
  cancelUploadTask();
  clearInputQueue();
  pairingQueue_.rejectAll();
  std::shared_ptr<ViewerClientSession> session = std::move(activeSession_);
  activeSession_.reset();
  if (session) observers_.notify(Field::activeSession);
  resetSessionState();
  setState(ViewerConnectionState::disconnected());
  return session;
}

asio::awaitable<void> ViewerSessionModel::disconnect() {
  std::shared_ptr<ViewerClientSession> session = detachActiveSession();
  // The model is already settled before this wait, and no member is touched after it.
  if (session) co_await session->stop();
}

// Called by `connectTask` after the session has been stopped and the attempt found to be still
// current; it makes neither check itself.
void ViewerSessionModel::handleConnectionFailure(const std::string& label, const std::exception_ptr& error) {
  const std::string message = zanvo::describeFailure(error);
  // The label can hold a device name, a host or a relay code, so it is logged as private; only the
  // message is public.
  logger_.error("Connection to {} failed: {}", logPrivate(label), logPublic(message));
  pairingQueue_.rejectAll();
  setState(ViewerConnectionState::failed(message));
  if (activeSession_) {
    activeSession_.reset();
    observers_.notify(Field::activeSession);
  }
}

asio::awaitable<bool> ViewerSessionModel::requestPairingApproval(zanvo::PairingChallenge challenge,
                                                                 boost::uuids::uuid attemptID) {
  // Refuses a challenge that arrives after its attempt was replaced or ended. Challenges already
  // waiting in the queue are covered by `rejectAll`, which both `startConnection` and
  // `detachActiveSession` call.
  if (activeAttemptID_ != attemptID) co_return false;
  co_return co_await pairingQueue_.requestApproval(std::move(challenge));
}

}  // namespace pellimor
