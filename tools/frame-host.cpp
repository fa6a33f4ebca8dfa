// frame-host FOLDER [--native PORT] [--vencrypt PORT] [--fps N] [--cert-out FILE]
// A host on the native road that serves the PNG frames of FOLDER in a loop,
// for trying viewers by hand and from tests. Every first contact is approved
// at once (its verification code is printed); the certificate is written as
// PEM to FILE when asked. With --vencrypt the same frames are served to
// standard VNC viewers on that port through VeNCrypt X509None, each viewer
// approved at once. Prints "native port=<port>" once listening (and
// "vencrypt port=<port>"), then one line per event: connects, disconnects,
// pointer, key and clipboard.
// Runs until interrupted (SIGINT or SIGTERM).
#include "FrameLoader.hpp"

#include "ZanvoCodec/CapturedFrame.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <openssl/pem.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
using namespace zanvo;

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

std::string quoteText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string describe(const ZanvoServerEvent& event) {
  using E = ZanvoServerEvent;
  std::ostringstream out;
  if (const auto* e = event.as<E::ClientConnected>()) {
    out << "connected id=" << e->info.id << " name=" << quoteText(e->info.name)
        << " fingerprint=" << e->info.fingerprint.shortFingerprint() << " transport=" << quoteText(e->info.transportLabel);
  } else if (const auto* e = event.as<E::ClientDisconnected>()) {
    out << "disconnected id=" << e->id << " reason=" << quoteText(e->reason.value_or(""));
  } else if (const auto* e = event.as<E::PointerEvent>()) {
    out << "pointer id=" << e->clientID << " mask=" << int(e->buttonMask) << " x=" << e->x << " y=" << e->y;
  } else if (const auto* e = event.as<E::KeyEvent>()) {
    out << "key id=" << e->clientID << " down=" << (e->down ? 1 : 0) << " keysym=0x" << std::hex << e->keysym;
  } else if (const auto* e = event.as<E::ClipboardReceived>()) {
    out << "clipboard id=" << e->clientID << " text=" << quoteText(e->text);
  } else if (const auto* e = event.as<E::DroppedViewOnlyInput>()) {
    out << "dropped-input id=" << e->clientID;
  } else if (const auto* e = event.as<E::ClientCapabilitiesChanged>()) {
    out << "capabilities id=" << e->info.id << " remote-input=" << (e->info.remoteInputAllowed ? 1 : 0);
  } else if (const auto* e = event.as<E::DisplaySelectionRequested>()) {
    out << "display id=" << e->clientID << " display=" << e->displayID;
  } else {
    return {};
  }
  return out.str();
}

bool parsePort(const char* text, unsigned& value, unsigned max) {
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end && value <= max;
}

bool writeCertificate(const DeviceIdentity& identity, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  const bool ok = PEM_write_X509(file, identity.certificate().get()) == 1;
  return std::fclose(file) == 0 && ok;
}

/// The instant of frame `index` of a clock that started at `start`, N frames
/// a second; exact to the nanosecond however long it runs.
std::chrono::steady_clock::time_point frameDeadline(std::chrono::steady_clock::time_point start, uint64_t index,
                                                   unsigned fps) {
  const auto nanoseconds = std::chrono::nanoseconds(int64_t(index * 1'000'000'000ull / std::max(fps, 1u)));
  return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(nanoseconds);
}

// Frames go out on a fixed clock, each at its own deadline, so the time a
// publish takes does not lower the rate. A publish that ends past the next
// deadline restarts the clock there rather than sending a burst to catch up.
asio::awaitable<void> serveFrames(std::shared_ptr<ZanvoServerListener> listener,
                                  std::vector<std::shared_ptr<const CapturedFrame>> frames, unsigned fps) {
  auto start = std::chrono::steady_clock::now();
  uint64_t tick = 0;
  for (std::size_t i = 0;; i = (i + 1) % frames.size()) {
    // Damage unknown: every viewer's encoder compares the frames itself.
    std::optional<std::vector<FrameRect>> unknown;
    auto frame = frames[i];
    co_await listener->publishFrame(std::move(frame), std::move(unknown));
    const auto now = std::chrono::steady_clock::now();
    auto next = frameDeadline(start, ++tick, fps);
    if (next < now) {
      start = now;
      tick = 0;
      next = now;
    }
    co_await sleepFor(next - now);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: frame-host FOLDER [--native PORT] [--vencrypt PORT] [--fps N] [--cert-out FILE]\n";
    return 2;
  }
  std::string folder = argv[1];
  unsigned port = 0, fps = 10;
  std::optional<unsigned> vencryptPort;
  std::string certOut;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << option << "\n";
      return 2;
    }
    const char* value = argv[++i];
    if (option == "--native") {
      if (!parsePort(value, port, 65535)) {
        std::cerr << "Invalid TCP port " << value << "\n";
        return 2;
      }
    } else if (option == "--vencrypt") {
      unsigned value32 = 0;
      if (!parsePort(value, value32, 65535)) {
        std::cerr << "Invalid TCP port " << value << "\n";
        return 2;
      }
      vencryptPort = value32;
    } else if (option == "--fps") {
      if (!parsePort(value, fps, 240) || fps == 0) {
        std::cerr << "invalid frame rate " << value << "\n";
        return 2;
      }
    } else if (option == "--cert-out") {
      certOut = value;
    } else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  std::vector<std::shared_ptr<const CapturedFrame>> frames;
  for (auto& loaded : tools::loadFrames(folder)) {
    frames.push_back(std::make_shared<const CapturedFrame>(
        FrameBuffer(loaded.width, loaded.height, std::move(loaded.bgrx))));
  }
  if (frames.empty()) {
    std::cerr << "no PNG frames in " << folder << "\n";
    return 1;
  }

  auto identity = DeviceIdentityStore::createEphemeral("Pellimor Frame Host");
  if (!certOut.empty() && !writeCertificate(*identity, certOut)) {
    std::cerr << "cannot write the certificate to " << certOut << "\n";
    return 1;
  }
  asio::io_context io;
  asio::thread_pool encoders(std::max(2u, std::thread::hardware_concurrency() / 2));
  auto trustStore = std::make_shared<TrustStore>(io.get_executor(), std::nullopt);
  auto capabilities = ServerCapabilities::currentHost(true, ClipboardPolicy::bidirectional, false,
                                                      FileTransferPolicy::disabled, {}, std::nullopt);
  auto listener = ZanvoServerListener::create(io.get_executor(), encoders.get_executor(), identity, trustStore,
                                              "Pellimor Frame Host", capabilities, ClipboardPolicy::bidirectional);
  int exitCode = 0;
  Task frameTask;
  asio::signal_set signals(io, SIGINT, SIGTERM);

  ApprovalHandler approve = [](PairingChallenge challenge) -> asio::awaitable<bool> {
    say("approve code=" + challenge.verificationCode + " name=" + quoteText(challenge.peerDisplayName) +
        " fingerprint=" + challenge.peerFingerprint.shortFingerprint());
    co_return true;
  };
  ServerEventHandler onEvent = [](ZanvoServerEvent event) -> asio::awaitable<void> {
    if (auto line = describe(event); !line.empty()) say(line);
    co_return;
  };

  // Named, so that its captures outlive the coroutine.
  auto serve = [&]() -> asio::awaitable<void> {
        bool started = false;
        try {
          std::string serviceType = "_pellimor._tcp";
          std::string alpn(ZanvoTLSParameters::defaultALPN);
          const uint16_t bound =
              co_await listener->start(static_cast<uint16_t>(port), false, serviceType, alpn, approve, onEvent);
          say("native port=" + std::to_string(bound));
          if (vencryptPort) {
            VeNCryptApprovalHandler approveInterop = [](VeNCryptApprovalRequest request) -> asio::awaitable<bool> {
              say("vencrypt-approve endpoint=" + request.peerEndpoint);
              co_return true;
            };
            const uint16_t interop =
                co_await listener->startVeNCryptListener(static_cast<uint16_t>(*vencryptPort), approveInterop);
            say("vencrypt port=" + std::to_string(interop));
          }
          frameTask = Task::start(io.get_executor(), serveFrames(listener, frames, fps));
          started = true;
        } catch (const std::exception& e) {
          std::cerr << e.what() << "\n";
          exitCode = 1;
        }
        if (!started) {
          co_await listener->stop();
          signals.cancel();
        }
  };
  asio::co_spawn(io, serve(), asio::detached);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    frameTask.cancel();
    asio::co_spawn(io, listener->stop(), [&](std::exception_ptr) { io.stop(); });
  });

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  encoders.join();
  return exitCode;
}
