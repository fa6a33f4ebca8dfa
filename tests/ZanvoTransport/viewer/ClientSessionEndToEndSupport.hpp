#pragma once
// The host listener and one viewer session over loopback TLS, for the
// end-to-end tests.
#include "ClientSessionTestSupport.hpp"
#include "FrameLoader.hpp"
#include "VideoTestFrames.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

namespace zanvo::testing {

namespace e2e {
namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;
using HostEvent = ZanvoServerEvent;
}  // namespace e2e

using namespace e2e;

inline FrameBuffer corpusFrame(const std::string& name) {
  auto loaded = tools::loadPNG(tools::framesFolder() / (name + ".png"));
  if (!loaded) throw std::runtime_error("missing corpus frame " + name);
  return FrameBuffer(loaded->width, loaded->height, std::move(loaded->bgrx));
}

// The host adapts its bitrate to how fast the viewer answers; under the
// sanitizers everything runs several times slower and the host, rightly,
// sends coarser pictures. The quality goal holds for the product build.
#if defined(__SANITIZE_ADDRESS__)
constexpr double minimumVideoPSNR = 28.0;
#else
constexpr double minimumVideoPSNR = 35.0;
#endif

class ClientSessionEndToEnd : public ClientSessionFixture {
 protected:
  ClientSessionEndToEnd() {
    ServerListenerTimings timings;
    timings.session.losslessRepairDelay = std::chrono::milliseconds(100);
    listener = ZanvoServerListener::create(loop.executor(), cpu.get_executor(), host.identity(), host.trustStore(),
                                           "End-to-End Host",
                                           ServerCapabilities::currentHost(true, ClipboardPolicy::bidirectional, false,
                                                                           FileTransferPolicy::disabled, displays, 1),
                                           ClipboardPolicy::bidirectional, timings);
  }
  ~ClientSessionEndToEnd() override {
    try {
      loop.run([](std::shared_ptr<ZanvoServerListener> l) -> asio::awaitable<void> { co_await l->stop(); }(listener),
               10s);
    } catch (...) {
    }
  }

  // Starts the host (approving every first contact and noting its code) and
  // connects a viewer that approves as well; returns the host's id of it.
  asio::awaitable<boost::uuids::uuid> start(std::shared_ptr<ZanvoClientSession> session) {
    ApprovalHandler hostApproval = [this](PairingChallenge challenge) -> asio::awaitable<bool> {
      hostCodes.push_back(challenge.verificationCode);
      co_return true;
    };
    ServerEventHandler handler = [this](HostEvent event) -> asio::awaitable<void> {
      hostEvents.push(std::move(event));
      co_return;
    };
    std::string serviceType = "_pellimor._tcp";
    std::string alpn(ZanvoTLSParameters::defaultALPN);
    const uint16_t port = co_await listener->start(0, false, serviceType, alpn, hostApproval, handler);
    ApprovalHandler viewerApproval = [this](PairingChallenge challenge) -> asio::awaitable<bool> {
      viewerCodes.push_back(challenge.verificationCode);
      co_return true;
    };
    NetworkEndpoint endpoint{NetworkEndpoint::HostPort{"127.0.0.1", port}};
    ZanvoClientEventCallback callback = events.callback();
    co_await session->connectDirect(endpoint, alpn, viewerApproval, callback);
    boost::uuids::uuid id{};
    for (;;) {
      HostEvent event = co_await hostEvents.pop(10s, "the host's connected event");
      if (const auto* connected = event.as<HostEvent::ClientConnected>()) {
        id = connected->info.id;
        break;
      }
    }
    co_return id;
  }

  template <class T>
  asio::awaitable<T> nextHostEvent() {
    std::optional<T> found;
    while (!found) {
      auto event = std::make_unique<HostEvent>(co_await hostEvents.pop(10s, "a host event"));
      if (auto* wanted = event->template as<T>()) found.emplace(std::move(*wanted));
    }
    co_return std::move(*found);
  }

  // Viewer frames until one equals `frame` (the host may send it in pieces).
  asio::awaitable<int> waitForPicture(const FrameBuffer& frame) {
    for (int seen = 1; seen <= 20; ++seen) {
      auto updated = co_await events.nextSkipping<E::FramebufferUpdated>(5s);
      if (updated.frame == frame) co_return seen;
    }
    throw std::runtime_error("the viewer's picture never matched the published frame");
  }

  std::vector<DisplayDescriptor> displays{DisplayDescriptor{1, "Main", 1920, 1080, 0, 0}};
  std::shared_ptr<ZanvoServerListener> listener;
  AsyncQueue<HostEvent> hostEvents{loop.executor()};
  std::vector<std::string> hostCodes, viewerCodes;
};

}  // namespace zanvo::testing
