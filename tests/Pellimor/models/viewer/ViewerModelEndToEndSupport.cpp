/*
 * Runs a real host listener and a viewer model on one event loop, with a thread pool behind it,
 * and tears them down again. Host events land in `hostLog` and `hostEvents`, shown pairing codes
 * in `viewerCodes`, and each of these reports also calls `wake()`. That cancels the shared timer
 * on which `waitUntil` sleeps, so the waiting test checks its condition again. A test calls
 * `startHost` for the port, then `makeModel`, and only then `connect`, which uses the model.
 */
#include "ViewerModelEndToEndSupport.hpp"

#include "PoolDrain.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

namespace pellimor::testing {

ViewerModelEndToEnd::ViewerModelEndToEnd() = default;

ViewerModelEndToEnd::~ViewerModelEndToEnd() {
  // An exception must not leave a destructor: a stop that times out would otherwise end the whole
  // test program.
  try {
    if (model) loop.run(model->disconnect(), 10s);
    if (listener) {
      // The listener goes in as a parameter, so the coroutine's own frame holds a reference to it.
      loop.run([](std::shared_ptr<zanvo::ZanvoServerListener> l) -> asio::awaitable<void> { co_await l->stop(); }(listener),
               10s);
    }
  } catch (...) {
  }
  modelSubscription_.reset();
  browserSubscription_.reset();
  // The observer reads `model` itself, so it is removed while the model still exists.
  if (model) model->pairingQueue().setObserver(nullptr);
  model.reset();
  listener.reset();
  // A session's last clean-up (its run ending after the disconnect, its
  // decode strand on the pool) may still be under way: let it finish while
  // the pool still runs, since work posted to a joined pool is destroyed
  // with the pool, and with it the session it holds.
  for (int round = 0; round < 40; ++round) {
    // A context that ran out of work stays stopped, and `run_for` would return at once without
    // this restart. Forty rounds of 5 ms bound the wait at about 200 ms.
    loop.context().restart();
    loop.context().run_for(std::chrono::milliseconds(5));
  }
  zanvo::tools::joinPoolWhileRunning(cpu, loop.context());
}

asio::awaitable<uint16_t> ViewerModelEndToEnd::startHost(HostOptions options) {
  zanvo::ServerListenerTimings timings;
  timings.session.losslessRepairDelay = std::chrono::milliseconds(100);
  listener = zanvo::ZanvoServerListener::create(
      loop.executor(), cpu.get_executor(), hostIdentity, hostTrust, "E2E Host",
      zanvo::ServerCapabilities::currentHost(options.clipboard != zanvo::ClipboardPolicy::off, options.clipboard, true,
                                             options.filePolicy, displays, 1),
      options.clipboard, timings);
  if (options.files) listener->setFileTransferService(options.files);
  zanvo::ApprovalHandler approval = [this](zanvo::PairingChallenge challenge) -> asio::awaitable<bool> {
    hostCodes.push_back(challenge.verificationCode);
    co_return true;
  };
  zanvo::ServerEventHandler handler = [this](HostEvent event) -> asio::awaitable<void> {
    // The log gets a copy first, since the next line moves the event away.
    hostLog.push_back(event);
    hostEvents.push_back(std::move(event));
    wake();
    co_return;
  };
  std::string serviceType = ViewerSessionModel::serviceType;
  std::string alpn(zanvo::ZanvoTLSParameters::defaultALPN);
  // Port 0 lets the system pick a free one, so test runs do not collide.
  const uint16_t port = co_await listener->start(0, options.advertise, serviceType, alpn, approval, handler);
  co_return port;
}

void ViewerModelEndToEnd::makeModel() {
  ViewerSessionModel::Services services;
  services.mainActor = loop.executor();
  services.sessionFactory = ZanvoViewerClientSession::factory(loop.executor(), cpu.get_executor());
  services.discoveryFactory = BonjourViewerDiscovery::factory(loop.executor());
  services.downloadStagingParent = scratch.path() / "cache";
  model = std::make_unique<ViewerSessionModel>(std::move(services), viewerIdentity, viewerTrust, "E2E Viewer",
                                               std::nullopt);
  modelSubscription_ = model->observers().subscribe([this](ViewerSessionModel::Field) { wake(); });
  browserSubscription_ = model->fileBrowser().observers().subscribe([this](RemoteFileBrowserState::Field) { wake(); });
  model->pairingQueue().setObserver([this] {
    // The queue may also report that no challenge shows; that only wakes the waiter.
    if (const auto& shown = model->pairingQueue().currentChallenge()) viewerCodes.push_back(shown->verificationCode);
    wake();
  });
}

asio::awaitable<void> ViewerModelEndToEnd::waitUntil(std::function<bool()> done, std::string what,
                                                     std::chrono::seconds limit) {
  // The deadline is fixed once, so frequent wakes cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto timer = wakeTimer;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("timed out waiting for " + what);
    timer->expires_at(deadline);
    boost::system::error_code ec;
    // A wake ends this wait with an error, which `redirect_error` puts in `ec` instead of
    // throwing. It is ignored because the loop checks `done` and the deadline anyway.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<boost::uuids::uuid> ViewerModelEndToEnd::connect(uint16_t port) {
  model->connectToHost(ValidatedDirectTarget{DirectTransportMode::zanvoTLS, "127.0.0.1", port});
  co_await waitUntil(
      [this] {
        // The verification sheet's Allow for whatever challenge shows.
        if (model->pairingQueue().currentChallenge()) model->resolvePairing(std::nullopt, true);
        // Failed ends the wait too, so the test reports the model's message instead of a timeout.
        return model->state().is<ViewerConnectionState::Connected>() ||
               model->state().is<ViewerConnectionState::Failed>();
      },
      "the model to connect");
  if (const auto* failed = model->state().as<ViewerConnectionState::Failed>()) {
    throw std::runtime_error("the connection failed: " + failed->message);
  }
  // This drops the host events queued before the connection; `hostLog` still has them.
  auto connected = co_await nextHostEvent<HostEvent::ClientConnected>();
  co_return connected.info.id;
}

}  // namespace pellimor::testing
