#pragma once
// The viewer model over the real client session against the real host
// listener on loopback TLS, with real identities, corpus frames and a real
// shared folder.
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/models/viewer/ZanvoViewerClientSession.hpp"

#include "FrameLoader.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoTransport/files/FileTransferService.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"
#include "support/TestEnvironment.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

/// ASSERT_* returns, which a coroutine cannot: this throws, failing the test.
#define CO_REQUIRE(condition)                                                      \
  do {                                                                             \
    if (!(condition)) throw std::runtime_error("requirement failed: " #condition); \
  } while (false)

namespace pellimor::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using HostEvent = zanvo::ZanvoServerEvent;

inline zanvo::FrameBuffer corpusFrame(const std::string& name) {
  auto loaded = zanvo::tools::loadPNG(zanvo::tools::framesFolder() / (name + ".png"));
  if (!loaded) throw std::runtime_error("missing corpus frame " + name);
  return zanvo::FrameBuffer(loaded->width, loaded->height, std::move(loaded->bgrx));
}

class ViewerModelEndToEnd : public ::testing::Test {
 protected:
  struct HostOptions {
    zanvo::ClipboardPolicy clipboard = zanvo::ClipboardPolicy::bidirectional;
    std::shared_ptr<zanvo::FileTransferService> files;
    zanvo::FileTransferPolicy filePolicy = zanvo::FileTransferPolicy::disabled;
    bool advertise = false;
  };

  ViewerModelEndToEnd();
  ~ViewerModelEndToEnd() override;

  /// Starts the host listener (approving every first contact, noting its
  /// code) and returns its port.
  asio::awaitable<uint16_t> startHost(HostOptions options);
  /// Creates the model over `viewerTrust`.
  void makeModel();
  /// Wakes whenever the model, its browser, its pairing queue or the host
  /// reports something, until `done` holds; fails after `limit`.
  asio::awaitable<void> waitUntil(std::function<bool()> done, std::string what, std::chrono::seconds limit = 20s);
  /// Connects to the host on `port`, approving a pairing challenge if one
  /// shows, until `connected`; returns the host's id of this viewer.
  asio::awaitable<boost::uuids::uuid> connect(uint16_t port);
  /// The next host event of kind T (others are skipped).
  template <class T>
  asio::awaitable<T> nextHostEvent(std::chrono::seconds limit = 20s) {
    std::optional<T> found;
    co_await waitUntil(
        [&] {
          while (!found && !hostEvents.empty()) {
            if (const auto* wanted = hostEvents.front().template as<T>()) found.emplace(*wanted);
            hostEvents.pop_front();
          }
          return found.has_value();
        },
        "a host event", limit);
    co_return std::move(*found);
  }
  void wake() { wakeTimer->cancel(); }

  std::vector<zanvo::DisplayDescriptor> displays{zanvo::DisplayDescriptor{1, "Main", 1920, 1080, 0, 0, true, 1.0},
                                                 zanvo::DisplayDescriptor{2, "Side", 1280, 1024, 1920, 0, false, 1.0}};
  // The pool outlives the loop's queued work (listener and session workers).
  asio::thread_pool cpu{3};
  zanvo::IoContextMainActor loop;
  zanvo::testing::TemporaryDirectory scratch;
  std::shared_ptr<const zanvo::DeviceIdentity> hostIdentity = zanvo::DeviceIdentityStore::createEphemeral("E2E Host");
  std::shared_ptr<zanvo::TrustStore> hostTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  std::shared_ptr<const zanvo::DeviceIdentity> viewerIdentity =
      zanvo::DeviceIdentityStore::createEphemeral("E2E Viewer");
  std::shared_ptr<zanvo::TrustStore> viewerTrust = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
  std::shared_ptr<zanvo::ZanvoServerListener> listener;
  std::unique_ptr<ViewerSessionModel> model;
  std::deque<HostEvent> hostEvents;
  /// Every host event, never taken out.
  std::vector<HostEvent> hostLog;
  std::vector<std::string> hostCodes;
  /// Codes shown in the model's pairing queue, as the sheet would show them.
  std::vector<std::string> viewerCodes;
  std::shared_ptr<asio::steady_timer> wakeTimer = std::make_shared<asio::steady_timer>(loop.executor());

 private:
  ObserverHook<ViewerSessionModel::Field>::Subscription modelSubscription_;
  ObserverHook<RemoteFileBrowserState::Field>::Subscription browserSubscription_;
};

}  // namespace pellimor::testing
