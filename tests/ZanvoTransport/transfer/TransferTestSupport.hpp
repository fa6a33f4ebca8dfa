#pragma once

#include "ClientSessionTestSupport.hpp"
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"
#include "ZanvoTransport/files/FileTransferService.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"
#include "support/TestEnvironment.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/random_generator.hpp>

#include <filesystem>
#include <functional>
#include <string>

namespace zanvo::testing {

/// `count` bytes that differ from chunk to chunk and from file to file.
std::string patternBytes(std::size_t count, uint32_t seed);
std::string sha256(const std::string& bytes);
std::string base64(const std::string& bytes);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
/// The names in a folder (none for a missing one).
std::vector<std::string> folderNames(const std::filesystem::path& folder);

/// True for the events of file transfer.
bool isFileEvent(const ZanvoClientSessionEvent& event);

/// The viewer session against the real host listener and its file-transfer
/// service over loopback TLS, on a shared folder in a temporary directory;
/// the viewer stages downloads in a folder of the same directory.
class TransferFixture : public ClientSessionFixture {
 protected:
  TransferFixture();
  ~TransferFixture() override;

  /// The host's listener; without a service file transfer is off.
  void makeHost(FileTransferPolicy policy, bool withService = true);
  /// Pairs both ends, starts the host, connects a viewer and waits for its
  /// `connected` event. The viewer's events go through `gate` when set.
  boost::asio::awaitable<std::shared_ptr<ZanvoClientSession>> connectViewer();

  /// A viewer against the scripted host instead (the host's side is the
  /// test's to play), with the same event gate.
  boost::asio::awaitable<Link> connectScripted(ZanvoHello hello);
  /// The viewer's events: recorded, then held while `gate` says so.
  ZanvoClientEventCallback gatedCallback();

  /// The next file-transfer event of kind T; other file-transfer events
  /// before it fail the test (so the order is checked), the session's other
  /// events are skipped.
  template <class T>
  boost::asio::awaitable<T> nextFileEvent(std::chrono::steady_clock::duration limit = 20s) {
    std::optional<T> found;
    while (!found) {
      auto event = std::make_unique<ZanvoClientSessionEvent>(co_await events.next(limit));
      if (auto* wanted = event->template as<T>()) {
        found.emplace(std::move(*wanted));
      } else if (isFileEvent(*event) || event->template is<ZanvoClientSessionEvent::Disconnected>()) {
        throw std::runtime_error("unexpected event " + EventRecorder::describe(*event));
      }
    }
    co_return std::move(*found);
  }
  /// The next audit sentence of the host.
  boost::asio::awaitable<std::string> nextAudit(std::chrono::steady_clock::duration limit = 20s);
  /// Progress events up to the last one of the transfer (committed).
  boost::asio::awaitable<std::vector<FileTransferProgress>> progressUntilCommitted();

  /// Holds the delivery of every event for which it returns true until
  /// `releaseGate()`; the session waits meanwhile, as it does for a slow owner.
  std::function<bool(const ZanvoClientSessionEvent&)> gate;
  void releaseGate();
  /// Closes the gate again after a release.
  void gateReleasedForTesting(bool released) { gateReleased_ = released; }

  boost::uuids::uuid newID() { return random(); }

  TemporaryDirectory temp;
  std::filesystem::path root;
  std::filesystem::path staging;
  boost::asio::thread_pool disk{2};
  std::shared_ptr<FileTransferService> service;
  std::shared_ptr<ZanvoServerListener> listener;
  ServerListenerTimings listenerTimings;
  AsyncQueue<ZanvoServerEvent> hostEvents{loop.executor()};
  boost::uuids::random_generator random;

 private:
  bool gateReleased_ = false;
  std::shared_ptr<boost::asio::steady_timer> gateTimer_;
};

}  // namespace zanvo::testing
