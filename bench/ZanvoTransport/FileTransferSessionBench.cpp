// A 256 MiB file downloaded and uploaded between the real viewer session and
// the real host listener over loopback TLS 1.3, each transfer paired with the
// same bytes written through a bare pinned TLS stream pair (ZanvoConnectionIO
// with the same identities and trust) on the same loop, in alternating order
// (see PairedComparison.hpp):
//   vs_bare_stream   median throughput ratio transfer / bare stream (goal at
//                    least 0.4: base64 and JSON add a third and a little more,
//                    and the window keeps at most 8 chunks in flight)
//   MB_per_s         the transfer's own rate
//   first_chunk_ms   download: request to `downloadStart` (the host's digest)
//   cpu_ms_per_MiB   process CPU time per MiB moved, both ends together (they
//                    share the process)
// The files stay in the page cache; the download's staged copy is deleted
// after each pass.
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/files/FileTransferService.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "PairedComparison.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace zanvo {
namespace {

using namespace std::chrono_literals;
using E = ZanvoClientSessionEvent;

constexpr int64_t fileBytes = int64_t{256} << 20;

double processCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void writePattern(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint32_t state = 7;
  for (int64_t written = 0; written < fileBytes; written += int64_t(block.size())) {
    for (auto& byte : block) {
      state = state * 1664525u + 1013904223u;
      byte = char(state >> 24);
    }
    out.write(block.data(), std::streamsize(block.size()));
  }
}

/// Both roles in one process: a host sharing a folder with one connected
/// viewer, and a bare pinned TLS pair between the same identities.
struct Rig {
  Rig() {
    std::string pattern = (fs::temp_directory_path() / "pellimor-transfer-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    scratch = pattern;
    fs::create_directories(scratch / "root");
    fs::create_directories(scratch / "local");
    writePattern(scratch / "root" / "big.bin");
    writePattern(scratch / "local" / "big.bin");

    hostIdentity = DeviceIdentityStore::createEphemeral("Bench Host");
    viewerIdentity = DeviceIdentityStore::createEphemeral("Bench Viewer");
    hostTrust = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
    viewerTrust = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
    const auto now = TrustedPeer::now();
    loop.run(hostTrust->trust(TrustedPeer{viewerIdentity->fingerprint(), "Bench Viewer", now, now, true}));
    loop.run(viewerTrust->trust(TrustedPeer{hostIdentity->fingerprint(), "Bench Host", now, now, true}));

    service = std::make_shared<FileTransferService>(disk.get_executor(), scratch / "root", FileTransferPolicy::readWrite);
    auto capabilities = ServerCapabilities::currentHost(false, ClipboardPolicy::off, false,
                                                        FileTransferPolicy::readWrite, {}, std::nullopt);
    listener = ZanvoServerListener::create(loop.executor(), cpu.get_executor(), hostIdentity, hostTrust, "Bench Host",
                                           capabilities, ClipboardPolicy::off);
    listener->setFileTransferService(service);
    session = ZanvoClientSession::create(loop.executor(), cpu.get_executor(), viewerIdentity, viewerTrust,
                                         "Bench Viewer", ClipboardPolicy::off);
    session->setDownloadStagingParentForTesting(scratch / "staging");
    loop.run(connect(this));
    loop.run(connectBare(this));
  }
  ~Rig() {
    try {
      loop.run(shutDown(this), 30s);
    } catch (...) {
    }
    service.reset();
    disk.join();
    cpu.join();
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }

  static asio::awaitable<void> connect(Rig* rig) {
    ServerEventHandler ignore = [](ZanvoServerEvent) -> asio::awaitable<void> { co_return; };
    std::string type = "_pellimor._tcp";
    std::string alpn(ZanvoTLSParameters::defaultALPN);
    const uint16_t port = co_await rig->listener->start(0, false, type, alpn, nullptr, ignore);
    ZanvoClientEventCallback onEvent = [rig](E event) -> asio::awaitable<void> {
      rig->take(std::move(event));
      co_return;
    };
    NetworkEndpoint endpoint{NetworkEndpoint::HostPort{"127.0.0.1", port}};
    co_await rig->session->connectDirect(endpoint, alpn, nullptr, onEvent);
    co_await until([rig] { return rig->connected; });  // RFB is running
  }

  static asio::awaitable<void> connectBare(Rig* rig) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    std::string alpn(ZanvoTLSParameters::defaultALPN);
    auto viewerParameters = ZanvoTLSParameters::makeParameters(
        rig->viewerIdentity, rig->viewerTrust, false, std::make_shared<PeerCertificateCapture>(), nullptr, alpn, nullptr);
    auto hostParameters = ZanvoTLSParameters::makeParameters(
        rig->hostIdentity, rig->hostTrust, true, std::make_shared<PeerCertificateCapture>(), nullptr, alpn, nullptr);
    rig->bareViewer = ZanvoConnectionIO::create(SocketConnection::makeClient(ex, "127.0.0.1", port, viewerParameters),
                                                "bench.client");
    Task viewerReady = Task::start(ex, [](std::shared_ptr<ZanvoConnectionIO> s) -> asio::awaitable<void> {
      co_await s->startAndWaitReady(10, nullptr, false);
    }(rig->bareViewer));
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    rig->bareHost = ZanvoConnectionIO::create(SocketConnection::makeAccepted(std::move(socket), hostParameters),
                                              "bench.server-client");
    co_await rig->bareHost->startAndWaitReady(10, nullptr, false);
    co_await viewerReady.wait();
    if (viewerReady.error()) std::rethrow_exception(viewerReady.error());
  }

  static asio::awaitable<void> shutDown(Rig* rig) {
    co_await rig->session->stop();
    co_await rig->listener->stop();
    co_await rig->bareViewer->close();
    co_await rig->bareHost->close();
  }

  void take(E event) {
    if (event.is<E::Connected>()) connected = true;
    if (const auto* p = event.as<E::FileTransferProgressed>()) {
      if (!p->progress.isUpload && p->progress.bytesTransferred == 0 && !firstChunk) {
        firstChunk = std::chrono::steady_clock::now();
      }
    } else if (auto* done = event.as<E::FileDownloadCompleted>()) {
      completed = std::move(done->download);
    } else if (const auto* failed = event.as<E::FileTransferFailed>()) {
      failure = failed->message;
    }
  }

  /// Waits (polling the loop) until `done` says so.
  template <class Done>
  static asio::awaitable<void> until(Done done) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (!done()) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  /// One download; returns the seconds to `downloadStart`.
  double download() {
    completed.reset();
    firstChunk.reset();
    failure.reset();
    const auto start = std::chrono::steady_clock::now();
    loop.run(
        [](Rig* rig) -> asio::awaitable<void> {
          std::string path = "big.bin";
          co_await rig->session->downloadFile(rig->random(), std::move(path));
          co_await until([rig] { return rig->completed || rig->failure; });
        }(this),
        120s);
    if (!completed) throw std::runtime_error("download failed: " + failure.value_or("?"));
    if (completed->byteCount != fileBytes) throw std::runtime_error("download incomplete");
    completed->removeStagedFile();
    return std::chrono::duration<double>(*firstChunk - start).count();
  }

  void upload() {
    loop.run(
        [](Rig* rig) -> asio::awaitable<void> {
          fs::path local = rig->scratch / "local" / "big.bin";
          std::string remote = "uploaded.bin";
          co_await rig->session->uploadFile(std::move(local), std::move(remote), rig->random(),
                                            UploadConflictPolicy::replace);
        }(this),
        120s);
  }

  /// The reference: the same byte count in 64 KiB writes through the bare pair.
  void bareStream() {
    loop.run(
        [](Rig* rig) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          Task writer = Task::start(ex, [](std::shared_ptr<ZanvoConnectionIO> s) -> asio::awaitable<void> {
            Bytes block(65536, 0x5a);
            for (int64_t sent = 0; sent < fileBytes; sent += int64_t(block.size())) {
              Bytes copy = block;
              co_await s->send(std::move(copy));
            }
          }(rig->bareHost));
          int64_t received = 0;
          while (received < fileBytes) received += int64_t((co_await rig->bareViewer->receiveChunk(131072)).size());
          co_await writer.wait();
        }(this),
        120s);
  }

  fs::path scratch;
  IoContextMainActor loop;
  asio::thread_pool cpu{2};
  asio::thread_pool disk{2};
  std::shared_ptr<const DeviceIdentity> hostIdentity, viewerIdentity;
  std::shared_ptr<TrustStore> hostTrust, viewerTrust;
  std::shared_ptr<FileTransferService> service;
  std::shared_ptr<ZanvoServerListener> listener;
  std::shared_ptr<ZanvoClientSession> session;
  std::shared_ptr<ZanvoConnectionIO> bareViewer, bareHost;
  boost::uuids::random_generator random;
  std::optional<CompletedFileDownload> completed;
  std::optional<std::chrono::steady_clock::time_point> firstChunk;
  std::optional<std::string> failure;
  bool connected = false;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

template <class Transfer>
void measure(benchmark::State& state, Transfer transfer, bool download) {
  Rig& r = rig();
  bench::PairedComparison paired("vs_bare_stream");
  double transferSeconds = 0, cpuSeconds = 0, firstChunkSeconds = 0;
  int passes = 0;
  for (auto _ : state) {
    paired.pair(
        state,
        [&] {
          const double cpuBefore = processCPUSeconds();
          const auto start = std::chrono::steady_clock::now();
          const double first = transfer(r);
          transferSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          cpuSeconds += processCPUSeconds() - cpuBefore;
          firstChunkSeconds += first;
          ++passes;
        },
        [&] { r.bareStream(); });
  }
  paired.reportRate(state);
  const double mib = double(fileBytes) / (1 << 20);
  state.counters["MB_per_s"] = passes * double(fileBytes) / 1e6 / transferSeconds;
  state.counters["cpu_ms_per_MiB"] = cpuSeconds * 1000 / (passes * mib);
  if (download) state.counters["first_chunk_ms"] = firstChunkSeconds * 1000 / passes;
  state.SetBytesProcessed(int64_t(state.iterations()) * fileBytes);
}

void Download256MiB(benchmark::State& state) {
  measure(state, [](Rig& r) { return r.download(); }, true);
}

void Upload256MiB(benchmark::State& state) {
  measure(state, [](Rig& r) {
    r.upload();
    return 0.0;
  }, false);
}

BENCHMARK(Download256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Upload256MiB)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zanvo

BENCHMARK_MAIN();
