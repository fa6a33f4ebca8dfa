// Bonjour discovery, the viewer's pairing answers and the trusted peers.
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"

#include "ZanvoSupport/CancellationError.hpp"

#include <variant>

namespace asio = boost::asio;

namespace pellimor {

// Starts one search and does nothing while one is running. Each search has its own generation
// number, which its task compares with the current one before it touches the model.
void ViewerSessionModel::startDiscovery() {
  if (discoveryTask_) return;
  const uint64_t generation = ++discoveryGeneration_;
  observers_.notify(Field::discoveryGeneration);
  discovery_ = services_.discoveryFactory(serviceType);
  observers_.notify(Field::discovery);
  assign(discoveryState_, BonjourDiscoveryState::searching(), Field::discoveryState);
  zanvo::BonjourEventStream stream = discovery_->browse();
  discoveryTask_ = zanvo::Task::start(hop_->strand(), discoveryTask(alive_, generation, discovery_, std::move(stream)));
}

// Reads the stream until it ends, the search is stopped or the model is gone, and turns each event
// into list and state. Only a search that ends while still current tidies up after itself.
asio::awaitable<void> ViewerSessionModel::discoveryTask(Alive alive, uint64_t generation,
                                                        std::shared_ptr<ViewerDiscovery> discovery,
                                                        zanvo::BonjourEventStream stream) {
  // `discovery` keeps the browser alive for as long as its stream is read.
  (void)discovery;
  for (;;) {
    std::optional<zanvo::BonjourDiscoveryEvent> event;
    try {
      event = co_await stream.next();
    } catch (const zanvo::CancellationError&) {
      // Stopped: `stopDiscovery` has already cleaned up.
      co_return;
    }
    if (!event) break;
    ViewerSessionModel* model = lock(alive);
    // The check after the loop repeats this one and returns, so an outdated search leaves the
    // state of a newer one alone.
    if (!model || model->discoveryGeneration_ != generation) break;
    if (const auto* peers = std::get_if<zanvo::BonjourDiscoveryEvent::Peers>(&event->value)) {
      model->assign(model->discoveredPeers_, peers->list, Field::discoveredPeers);
      // A list of peers also ends an earlier `waiting` or `failed` state, since the search
      // evidently works again.
      model->assign(model->discoveryState_, BonjourDiscoveryState::searching(), Field::discoveryState);
    } else if (const auto* waiting = std::get_if<zanvo::BonjourDiscoveryEvent::Waiting>(&event->value)) {
      model->assign(model->discoveryState_, BonjourDiscoveryState::waiting(waiting->text), Field::discoveryState);
    } else if (const auto* failed = std::get_if<zanvo::BonjourDiscoveryEvent::Failed>(&event->value)) {
      model->assign(model->discoveryState_, BonjourDiscoveryState::failed(failed->text), Field::discoveryState);
    }
  }
  ViewerSessionModel* model = lock(alive);
  if (!model || model->discoveryGeneration_ != generation) co_return;
  // This search ended on its own.
  model->discovery_.reset();
  model->observers_.notify(Field::discovery);
  // Only `searching` becomes idle. After a `waiting` or `failed` event the text stays visible as
  // the reason the search ended.
  if (model->discoveryState_.kind == BonjourDiscoveryState::Kind::searching) {
    model->assign(model->discoveryState_, BonjourDiscoveryState::idle(), Field::discoveryState);
  }
  // The handle of the task running this body is kept until it has ended:
  // dropping it would cancel this very body.
  model->keep(std::move(*model->discoveryTask_));
  // Moving the handle out leaves the member set, and `startDiscovery` would take that for a
  // running search and return.
  model->discoveryTask_.reset();
}

// Also called by `startConnection`, whether or not a search is running. The list of discovered
// peers is not cleared.
void ViewerSessionModel::stopDiscovery() {
  // Raised before the cancel: a task that already holds an event then finds its generation
  // outdated and applies nothing.
  ++discoveryGeneration_;
  observers_.notify(Field::discoveryGeneration);
  if (discoveryTask_) {
    discoveryTask_->cancel();
    discoveryTask_.reset();
  }
  if (discovery_) {
    discovery_->stop();
    discovery_.reset();
    observers_.notify(Field::discovery);
  }
  // A failed state is kept, so its message outlives the stop.
  if (discoveryState_.kind == BonjourDiscoveryState::Kind::searching ||
      discoveryState_.kind == BonjourDiscoveryState::Kind::waiting) {
    assign(discoveryState_, BonjourDiscoveryState::idle(), Field::discoveryState);
  }
}

// Without an ID the answer goes to the challenge the queue regards as current.
void ViewerSessionModel::resolvePairing(std::optional<boost::uuids::uuid> id, bool approved) {
  if (id) {
    pairingQueue_.resolve(*id, approved);
  } else {
    pairingQueue_.resolveCurrent(approved);
  }
}

void ViewerSessionModel::approvePairing(std::optional<boost::uuids::uuid> id) { resolvePairing(id, true); }

void ViewerSessionModel::rejectPairing(std::optional<boost::uuids::uuid> id) { resolvePairing(id, false); }

asio::awaitable<void> ViewerSessionModel::revokeTrustedPeer(zanvo::DeviceFingerprint fingerprint) {
  // This copy and the store's live in the coroutine's frame, so both can be used after the wait
  // even if the model has been destroyed by then.
  auto alive = Alive(alive_);
  auto store = trustStore_;
  std::optional<std::string> failure;
  try {
    co_await store->revoke(fingerprint);
  } catch (const zanvo::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ViewerSessionModel* model = lock(alive);
  if (!model) co_return;
  if (failure) {
    // The store put the record back: the peer stays listed.
    model->assign(model->persistenceWarning_, std::move(failure), Field::persistenceWarning);
    co_return;
  }
  // Reloads the list from the store, so the revoked peer disappears only after the store has
  // succeeded.
  co_await model->reloadTrustedPeers();
}

}  // namespace pellimor
