// A 256 MiB file downloaded and uploaded between the real viewer session and
// the real host listener over loopback TLS 1.3. The two ends run on threads
// of their own, as two processes would: the host on its own io_context
// (2 threads), CPU pool and disk pool (2 each), the viewer on the bench's
// loop and a CPU pool of its own (2). Each transfer is timed beside three
// references on the same bytes and the same thread layout, in an order that
// rotates from pass to pass (see PairedComparison.hpp):
//   vs_bare_tls          median throughput ratio transfer / a bare asio::ssl
//                        stream pair (BareTLSPair.hpp) writing the same byte
//                        count in 64 KiB writes, one end on each side's
//                        threads (goal: at least 0.5)
//   vs_bare_stream       the same against the bare pinned stream pair
//                        (ZanvoConnectionIO with the same identities and trust)
//   vs_socat_sha256sum   the same against `sha256sum` of the file, then
//                        `socat` over TLS 1.3 with both certificates checked,
//                        the receiving end writing the file through `tee`
//                        into `sha256sum`: the digest before the start, the
//                        transfer, and the receiver's write and check, as a
//                        transfer does them (goal: at least 1.5)
//   MB_per_s             the transfer's own rate
//   first_chunk_ms       download: request to `downloadStart` (the host's digest)
//   host_cpu_ms_per_MiB, viewer_cpu_ms_per_MiB
//                        CPU time per MiB moved of each end's threads (user
//                        and system)
//   bare_tls_cpu_ms_per_MiB  the same for the bare pair, both ends together
// The files stay in the page cache; the download's staged copy and the file
// socat received are deleted after each pass, outside its time and CPU.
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
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include <openssl/pem.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "BareTLSPair.hpp"
#include "PairedComparison.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace zanvo {
namespace {

using namespace std::chrono_literals;
using E = ZanvoClientSessionEvent;

constexpr int64_t fileBytes = int64_t{256} << 20;
constexpr double fileMiB = double(fileBytes) / (1 << 20);

double threadCPUSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

clockid_t currentThreadClock() {
  clockid_t clock{};
  ::pthread_getcpuclockid(::pthread_self(), &clock);
  return clock;
}

/// An io_context run by `count` threads of one end; their CPU time is read
/// from their own clocks.
class EndThreads {
 public:
  explicit EndThreads(int count) : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < count; ++i) {
      std::promise<clockid_t> started;
      auto clock = started.get_future();
      threads_.emplace_back([this, &started] {
        started.set_value(currentThreadClock());
        context_.run();
      });
      clocks_.push_back(clock.get());
    }
  }
  ~EndThreads() { join(); }
  void join() {
    work_.reset();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  double cpuSeconds() const {
    double total = 0;
    for (clockid_t clock : clocks_) total += threadCPUSeconds(clock);
    return total;
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<clockid_t> clocks_;
};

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

void writePEM(const bench::Identity& identity, const fs::path& certificate, const fs::path& key) {
  FILE* out = std::fopen(certificate.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("cannot write " + certificate.string());
  PEM_write_X509(out, identity.certificate.get());
  std::fclose(out);
  out = std::fopen(key.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("cannot write " + key.string());
  PEM_write_PrivateKey(out, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
}

uint16_t freeLoopbackPort() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

/// Both roles in one process on threads of their own: a host sharing a
/// folder with one connected viewer, and the bare references between them.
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

    service = std::make_shared<FileTransferService>(hostDisk.executor(), scratch / "root", FileTransferPolicy::readWrite);
    auto capabilities = ServerCapabilities::currentHost(false, ClipboardPolicy::off, false,
                                                        FileTransferPolicy::readWrite, {}, std::nullopt);
    listener = ZanvoServerListener::create(hostIO.executor(), hostCPU.executor(), hostIdentity, hostTrust, "Bench Host",
                                           capabilities, ClipboardPolicy::off);
    listener->setFileTransferService(service);
    session = ZanvoClientSession::create(loop.executor(), viewerCPU.executor(), viewerIdentity, viewerTrust,
                                         "Bench Viewer", ClipboardPolicy::off);
    session->setDownloadStagingParentForTesting(scratch / "staging");
    loop.run(connect(this));
    loop.run(connectBare(this));
    bareTLS = std::make_unique<bench::BareTLSPair>(loop, hostIO.context(), bareHostIdentity, bareViewerIdentity);
    writePEM(bareHostIdentity, scratch / "host.pem", scratch / "host.key");
    writePEM(bareViewerIdentity, scratch / "viewer.pem", scratch / "viewer.key");
    hasSocat = ::access("/usr/bin/socat", X_OK) == 0;
    if (!hasSocat) std::cerr << "socat is not installed (scripts/setup.sh installs it): no vs_socat_sha256sum\n";
  }
  ~Rig() {
    try {
      loop.run(shutDown(this), 30s);
    } catch (...) {
    }
    bareTLS.reset();
    listener.reset();
    session.reset();
    service.reset();
    hostDisk.join();
    hostCPU.join();
    viewerCPU.join();
    hostIO.join();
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
    tcp::acceptor acceptor(rig->hostIO.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    std::string alpn(ZanvoTLSParameters::defaultALPN);
    auto viewerParameters = ZanvoTLSParameters::makeParameters(
        rig->viewerIdentity, rig->viewerTrust, false, std::make_shared<PeerCertificateCapture>(), nullptr, alpn, nullptr);
    auto hostParameters = ZanvoTLSParameters::makeParameters(
        rig->hostIdentity, rig->hostTrust, true, std::make_shared<PeerCertificateCapture>(), nullptr, alpn, nullptr);
    auto ex = co_await asio::this_coro::executor;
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

  /// The pinned reference: the same byte count in 64 KiB writes through the
  /// bare ZanvoConnectionIO pair, from the host's end or the viewer's.
  void pinnedStream(bool fromHost) {
    loop.run(
        [](Rig* rig, bool fromHost) -> asio::awaitable<void> {
          auto sender = fromHost ? rig->bareHost : rig->bareViewer;
          auto receiver = fromHost ? rig->bareViewer : rig->bareHost;
          auto sending = [](std::shared_ptr<ZanvoConnectionIO> s) -> asio::awaitable<void> {
            Bytes block(65536, 0x5a);
            for (int64_t sent = 0; sent < fileBytes; sent += int64_t(block.size())) {
              Bytes copy = block;
              co_await s->send(std::move(copy));
            }
          };
          auto receiving = [](std::shared_ptr<ZanvoConnectionIO> s) -> asio::awaitable<void> {
            int64_t received = 0;
            while (received < fileBytes) received += int64_t((co_await s->receiveChunk(131072)).size());
          };
          // Each end's coroutine on its end's threads.
          asio::any_io_executor hostSide = rig->hostIO.executor();
          asio::any_io_executor viewerSide = co_await asio::this_coro::executor;
          Task writer = Task::start(fromHost ? hostSide : viewerSide, sending(sender));
          Task reader = Task::start(fromHost ? viewerSide : hostSide, receiving(receiver));
          co_await writer.wait();
          co_await reader.wait();
          if (writer.error()) std::rethrow_exception(writer.error());
          if (reader.error()) std::rethrow_exception(reader.error());
        }(this, fromHost),
        120s);
  }

  /// The tools' reference: the sender's digest, then socat over TLS 1.3 with
  /// both certificates checked, the receiver writing through tee into sha256sum.
  void socatWithDigests(bool fromHost) {
    const fs::path source = scratch / (fromHost ? "root" : "local") / "big.bin";
    const fs::path target = scratch / "socat-received.bin";
    const std::string port = std::to_string(freeLoopbackPort());
    const std::string tls = "openssl-min-proto-version=TLS1.3,verify=1";
    const std::string dir = scratch.string();
    const std::string sender = "sha256sum '" + source.string() + "' >/dev/null && socat -u 'OPEN:" + source.string() +
                               "' 'OPENSSL-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr,accept-timeout=60,cert=" + dir +
                               "/host.pem,key=" + dir + "/host.key,cafile=" + dir + "/viewer.pem," + tls + "'";
    const std::string receiver = "socat -u 'OPENSSL:127.0.0.1:" + port + ",cert=" + dir + "/viewer.pem,key=" + dir +
                                 "/viewer.key,cafile=" + dir + "/host.pem,commonname=Bench Host,retry=12000," +
                                 "interval=0.005," + tls + "' STDOUT 2>/dev/null | tee '" + target.string() +
                                 "' | sha256sum >/dev/null";
    // The receiver's status, and the sender's through `wait`; the receiver's
    // complaints while it waits for the listener are not shown.
    const std::string command =
        "(" + sender + ") & sender=$!; " + receiver + "; status=$?; wait $sender || status=1; exit $status";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("socat reference failed");
    if (fs::file_size(target) != uint64_t(fileBytes)) throw std::runtime_error("socat reference incomplete");
  }

  /// What a pass leaves behind (the staged download, the file socat
  /// received), removed after its clock stopped: deleting 256 MiB from the
  /// page cache is no part of moving it, on either side.
  void removeReceivedFiles() {
    if (completed) completed->removeStagedFile();
    completed.reset();
    std::error_code ec;
    fs::remove(scratch / "socat-received.bin", ec);
  }

  fs::path scratch;
  IoContextMainActor loop;
  EndThreads hostIO{2};
  EndThreads hostCPU{2};
  EndThreads hostDisk{2};
  EndThreads viewerCPU{2};
  clockid_t loopClock = currentThreadClock();
  std::shared_ptr<const DeviceIdentity> hostIdentity, viewerIdentity;
  bench::Identity bareHostIdentity = bench::makeIdentity("Bench Host");
  bench::Identity bareViewerIdentity = bench::makeIdentity("Bench Viewer");
  std::shared_ptr<TrustStore> hostTrust, viewerTrust;
  std::shared_ptr<FileTransferService> service;
  std::shared_ptr<ZanvoServerListener> listener;
  std::shared_ptr<ZanvoClientSession> session;
  std::shared_ptr<ZanvoConnectionIO> bareViewer, bareHost;
  std::unique_ptr<bench::BareTLSPair> bareTLS;
  bool hasSocat = false;
  boost::uuids::random_generator random;
  std::optional<CompletedFileDownload> completed;
  std::optional<std::chrono::steady_clock::time_point> firstChunk;
  std::optional<std::string> failure;
  bool connected = false;

  double hostCPUSeconds() const { return hostIO.cpuSeconds() + hostCPU.cpuSeconds() + hostDisk.cpuSeconds(); }
  double viewerCPUSeconds() const { return threadCPUSeconds(loopClock) + viewerCPU.cpuSeconds(); }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

double secondsOf(const std::function<void()>& pass) {
  const auto start = std::chrono::steady_clock::now();
  pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Transfer>
void measure(benchmark::State& state, Transfer transfer, bool download) {
  Rig& r = rig();
  bench::PairedComparison bareTLS("vs_bare_tls"), pinned("vs_bare_stream"), tools("vs_socat_sha256sum");
  double transferSeconds = 0, firstChunkSeconds = 0, hostCPU = 0, viewerCPU = 0, bareCPU = 0;
  int passes = 0;
  for (auto _ : state) {
    double ours = 0, bare = 0, pinnedSeconds = 0, toolSeconds = 0;
    const std::function<void()> sides[] = {
        [&] {
          const double hostBefore = r.hostCPUSeconds(), viewerBefore = r.viewerCPUSeconds();
          double first = 0;
          ours = secondsOf([&] { first = transfer(r); });
          hostCPU += r.hostCPUSeconds() - hostBefore;
          viewerCPU += r.viewerCPUSeconds() - viewerBefore;
          r.removeReceivedFiles();
          firstChunkSeconds += first;
        },
        [&] {
          const double before = r.hostCPUSeconds() + r.viewerCPUSeconds();
          bare = secondsOf([&] { r.bareTLS->stream(std::size_t(fileBytes), 65536, download); });
          bareCPU += r.hostCPUSeconds() + r.viewerCPUSeconds() - before;
        },
        [&] { pinnedSeconds = secondsOf([&] { r.pinnedStream(download); }); },
        [&] {
          if (r.hasSocat) toolSeconds = secondsOf([&] { r.socatWithDigests(download); });
          r.removeReceivedFiles();
        },
    };
    // The order rotates, so that no side always runs first or last.
    for (int i = 0; i < 4; ++i) sides[(i + passes) % 4]();
    // Each pass on its own line, for reading a busy machine.
    std::fprintf(stderr, "%s pass %d: transfer %.2f s, bare TLS %.2f s, pinned stream %.2f s, socat %.2f s\n",
                 download ? "download" : "upload", passes + 1, ours, bare, pinnedSeconds, toolSeconds);
    bareTLS.record(ours, bare);
    pinned.record(ours, pinnedSeconds);
    if (r.hasSocat) tools.record(ours, toolSeconds);
    transferSeconds += ours;
    ++passes;
    state.SetIterationTime(ours);
  }
  bareTLS.reportRate(state);
  pinned.reportRate(state);
  if (r.hasSocat) tools.reportRate(state);
  state.counters["MB_per_s"] = passes * double(fileBytes) / 1e6 / transferSeconds;
  state.counters["host_cpu_ms_per_MiB"] = hostCPU * 1000 / (passes * fileMiB);
  state.counters["viewer_cpu_ms_per_MiB"] = viewerCPU * 1000 / (passes * fileMiB);
  state.counters["bare_tls_cpu_ms_per_MiB"] = bareCPU * 1000 / (passes * fileMiB);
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

BENCHMARK(Download256MiB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(Upload256MiB)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zanvo

BENCHMARK_MAIN();
