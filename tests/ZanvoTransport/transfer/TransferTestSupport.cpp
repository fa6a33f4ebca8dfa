/*
 * Gives file-transfer tests a viewer session, either against a real host listener or against a
 * host the test plays itself. makeHost has to run before connectViewer, which pairs the two ends,
 * starts the listener and returns once the viewer reports Connected; connectScripted needs no
 * listener. Viewer events are recorded first and can then be held by a gate, so a test can stall
 * the session at a chosen event. Host events go into a queue that nextAudit reads. The destructor
 * takes the parts down in a fixed order, because the service's work runs on the disk pool.
 */
#include "TransferTestSupport.hpp"

#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/files/FileDigest.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <fstream>

namespace zanvo::testing {

namespace asio = boost::asio;
using E = ZanvoClientSessionEvent;

// A linear congruential generator whose 32-bit arithmetic wraps on purpose. The top byte is taken
// because the low bits of such a generator repeat after short periods. Equal seeds give equal
// bytes, and a shorter result is a prefix of a longer one. With seed 0 the state starts at 1,
// becomes 1015568748, and the first byte is 60.
std::string patternBytes(std::size_t count, uint32_t seed) {
  std::string bytes(count, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string sha256(const std::string& bytes) {
  Sha256 hasher;
  hasher.update(bytes.data(), bytes.size());
  return hasher.finishHex();
}

std::string base64(const std::string& bytes) {
  return StrictBase64::encode(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content can be read back as
  // soon as the function returns. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty range instead of an exception. Directory
  // order is unspecified, hence the sort below.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

bool isFileEvent(const ZanvoClientSessionEvent& event) {
  return event.is<E::DirectoryListed>() || event.is<E::FileTransferProgressed>() ||
         event.is<E::FileDownloadCompleted>() || event.is<E::FileUploadCompleted>() ||
         event.is<E::FileTransferFailed>();
}

// Both paths derive from temp, which therefore has to stay declared before them. The shared folder
// is created here, while staging is just a path at this point.
TransferFixture::TransferFixture() : root(temp.path() / "shared"), staging(temp.path() / "staging") {
  std::filesystem::create_directories(root);
}

TransferFixture::~TransferFixture() {
  // An exception leaving a destructor would end the whole test program, so both waits swallow
  // theirs and the teardown goes on.
  try {
    loop.run(
        [](std::shared_ptr<ZanvoServerListener> l) -> asio::awaitable<void> {
          if (l) co_await l->stop();
        }(listener),
        10s);
  } catch (...) {
  }
  listener.reset();
  // Jobs of the host's sessions that are still winding down hold the
  // service; they end on the loop while the service's pool still runs (its
  // strand must go before the pool does). No event says when: look again.
  try {
    // The service goes in by pointer because a copy of the shared_ptr would raise the count the
    // loop watches. A count of 1 means the fixture is the last owner. 2000 rounds of 5 ms make
    // about 10 s, well inside the 20 s limit.
    loop.run(
        [](std::shared_ptr<FileTransferService>* held) -> asio::awaitable<void> {
          for (int i = 0; i < 2000 && *held && held->use_count() > 1; ++i) co_await sleepFor(5ms);
        }(&service),
        20s);
  } catch (...) {
  }
  service.reset();
  disk.join();
}

void TransferFixture::makeHost(FileTransferPolicy policy, bool withService) {
  // Without a service the pointer stays null and the capabilities below announce file transfer as
  // disabled, whatever policy was passed.
  if (withService) service = std::make_shared<FileTransferService>(disk.get_executor(), root, policy);
  ServerCapabilities capabilities = ServerCapabilities::currentHost(
      true, ClipboardPolicy::bidirectional, false, withService ? policy : FileTransferPolicy::disabled,
      {DisplayDescriptor{1, "Main", 64, 64, 0, 0}}, 1);
  listener = ZanvoServerListener::create(loop.executor(), cpu.get_executor(), host.identity(), host.trustStore(),
                                         "Transfer Host", capabilities, ClipboardPolicy::bidirectional,
                                         listenerTimings);
  listener->setFileTransferService(service);
}

asio::awaitable<std::shared_ptr<ZanvoClientSession>> TransferFixture::connectViewer() {
  co_await host.pairWith(viewerIdentity, viewerTrust);
  ServerEventHandler handler = [this](ZanvoServerEvent event) -> asio::awaitable<void> {
    hostEvents.push(std::move(event));
    co_return;
  };
  std::string serviceType = "_pellimor._tcp";
  std::string alpn(ZanvoTLSParameters::defaultALPN);
  // Port 0 lets the system choose a free port, so the number to connect to is known only from the
  // result.
  const uint16_t port = co_await listener->start(0, false, serviceType, alpn, nullptr, handler);
  auto session = makeSession();
  session->setDownloadStagingParentForTesting(staging);
  ZanvoClientEventCallback callback = gatedCallback();
  NetworkEndpoint endpoint{NetworkEndpoint::HostPort{"127.0.0.1", port}};
  co_await session->connectDirect(endpoint, alpn, nullptr, callback);
  co_await events.nextOf<E::Connected>();
  co_return session;
}

ZanvoClientEventCallback TransferFixture::gatedCallback() {
  ZanvoClientEventCallback record = events.callback();
  return [this, record](E event) -> asio::awaitable<void> {
    // The gate is asked before the event is moved into the recorder, and the hold comes after
    // recording, so a test can see the event while the session still waits on it.
    const bool hold = gate && gate(event);
    co_await record(std::move(event));
    if (!hold) co_return;
    while (!gateReleased_) {
      auto executor = co_await asio::this_coro::executor;
      // Each round makes a new timer in the shared slot, and the local copy below keeps it alive
      // if another held event replaces it. Such a replaced timer misses the cancel, but its wait
      // ends within 100 ms and the flag is tested again.
      gateTimer_ = std::make_shared<asio::steady_timer>(executor);
      gateTimer_->expires_after(100ms);
      boost::system::error_code ec;
      auto timer = gateTimer_;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
}

asio::awaitable<ClientSessionFixture::Link> TransferFixture::connectScripted(ZanvoHello hello) {
  co_await host.pairWith(viewerIdentity, viewerTrust);
  Link link;
  link.session = makeSession();
  link.session->setDownloadStagingParentForTesting(staging);
  auto executor = co_await asio::this_coro::executor;
  // The host's half has to run alongside connectDirect, since each side of a handshake waits for
  // the other. It works on link through a pointer, so link must stay in place until the wait below
  // returns.
  Task hostSide = Task::start(executor, hostHandshake(&host, hello, &link));
  NetworkEndpoint endpoint = host.endpoint();
  std::string alpn(ZanvoTLSParameters::defaultALPN);
  ZanvoClientEventCallback callback = gatedCallback();
  co_await link.session->connectDirect(endpoint, alpn, nullptr, callback);
  co_await hostSide.wait();
  // Brings a failure of the host's side up here, before the code goes on to use the connection.
  if (hostSide.error()) std::rethrow_exception(hostSide.error());
  RFBServerInit init = serverInit(32, 32);
  link.rfb = std::make_unique<HostRFB>(link.hostIO, init, true, hostAnnouncesContinuousUpdates);
  co_await link.rfb->start();
  co_await events.nextOf<E::Connected>();
  co_return link;
}

void TransferFixture::releaseGate() {
  // The flag is set before the cancel so that a woken waiter finds it true. It stays true, and
  // later events pass until gateReleasedForTesting(false).
  gateReleased_ = true;
  if (gateTimer_) gateTimer_->cancel();
}

asio::awaitable<std::string> TransferFixture::nextAudit(std::chrono::steady_clock::duration limit) {
  std::optional<std::string> found;
  while (!found) {
    // The limit applies to each pop, so skipped events of other kinds start it afresh.
    ZanvoServerEvent popped = co_await hostEvents.pop(limit, "a host audit");
    auto event = std::make_unique<ZanvoServerEvent>(std::move(popped));
    if (const auto* audit = event->as<ZanvoServerEvent::FileTransferAudit>()) found = audit->sentence;
  }
  co_return *found;
}

asio::awaitable<std::vector<FileTransferProgress>> TransferFixture::progressUntilCommitted() {
  std::vector<FileTransferProgress> all;
  do {
    // Any other file-transfer event, a failure included, makes nextFileEvent throw, so this loop
    // ends at the committed report or with an exception.
    auto progressed = co_await nextFileEvent<E::FileTransferProgressed>();
    all.push_back(progressed.progress);
  } while (!all.back().isCommitted);
  co_return all;
}

}  // namespace zanvo::testing
