// desktop-host [--display :N] [--native PORT] [--vencrypt PORT] [--bind ADDRESS] [--cert-out FILE]
//              [--clipboard off|viewerToServer|bidirectional]
//              [--files FOLDER --file-policy disabled|downloadOnly|readWrite]
// Shares an X display through the host controller, headless, for trying
// viewers by hand and for measurements. It approves every first contact and
// every standard VNC viewer at once (printing the code or the endpoint), so
// `--bind 127.0.0.1` keeps it to this machine. Writes its certificate as PEM
// to FILE when asked (TigerVNC's vncviewer takes it as -X509CA). Prints
// "native port=<port>" (and "vencrypt port=<port>") once sharing runs, then
// every audit line ("audit …") and every failure shown to the host's person
// ("error …") as it happens. SIGINT or SIGTERM stops sharing with the
// kill switch and ends the program.
// Qt before Xlib, whose macros (Status, None) break Qt's headers.
#include <QGuiApplication>
#include <QObject>

#include "Pellimor/models/host/AuditLogEntry.hpp"
#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/platform/QtHostName.hpp"
#include "Pellimor/platform/QtPasteboard.hpp"
#include "Pellimor/platform/x11/X11InputEmitter.hpp"
#include "Pellimor/platform/x11/X11PermissionProbe.hpp"
#include "Pellimor/platform/x11/X11ScreenCaptureBackend.hpp"
#include "Pellimor/platform/x11/XkbKeysymCharacter.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoQtExecutor/QtMainExecutor.hpp"
#include "ZanvoSupport/LargeAllocations.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <openssl/pem.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using namespace pellimor;

namespace {

// Keeps lines printed from different threads whole. say() also flushes after each line, so a
// script reading through a pipe sees it at once.
std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

struct Options {
  std::string display;
  uint16_t nativePort = 5901;
  std::optional<uint16_t> vencryptPort;
  std::optional<asio::ip::address> bindAddress;
  std::string certOut;
  zanvo::ClipboardPolicy clipboard = zanvo::ClipboardPolicy::off;
  std::filesystem::path files;
  zanvo::FileTransferPolicy filePolicy = zanvo::FileTransferPolicy::disabled;
};

// Accepts plain decimal digits only, and leaves port untouched on failure. The ptr check refuses
// trailing text such as 80x, the error code covers empty text, signs and values too big for
// unsigned, and the last test refuses 65536 and above. 0 passes.
bool parsePort(const std::string& text, uint16_t& port) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  // Read before the arguments, so --display overrides the environment. getenv gives null for an
  // unset variable, from which a string must not be built.
  if (const char* display = std::getenv("DISPLAY")) options.display = display;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Every option takes exactly one value, so the arguments are read in pairs. This test comes
    // before the name is looked at, so a last word without a value is reported as missing one even
    // when the option is unknown. An option given twice keeps its last value.
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << option << "\n";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (option == "--display") {
      options.display = value;
    } else if (option == "--native" || option == "--vencrypt") {
      uint16_t port = 0;
      if (!parsePort(value, port)) {
        std::cerr << "Invalid TCP port " << value << "\n";
        return std::nullopt;
      }
      if (option == "--native") options.nativePort = port; else options.vencryptPort = port;
    } else if (option == "--bind") {
      boost::system::error_code ec;
      options.bindAddress = asio::ip::make_address(value, ec);
      if (ec) {
        std::cerr << "invalid address " << value << "\n";
        return std::nullopt;
      }
    } else if (option == "--cert-out") {
      options.certOut = value;
    } else if (option == "--clipboard") {
      if (value == "off") options.clipboard = zanvo::ClipboardPolicy::off;
      else if (value == "viewerToServer") options.clipboard = zanvo::ClipboardPolicy::viewerToServer;
      else if (value == "bidirectional") options.clipboard = zanvo::ClipboardPolicy::bidirectional;
      else {
        std::cerr << "invalid clipboard policy " << value << "\n";
        return std::nullopt;
      }
    } else if (option == "--files") {
      // A relative folder is fixed against the working folder at launch.
      options.files = std::filesystem::absolute(value);
    } else if (option == "--file-policy") {
      if (value == "disabled") options.filePolicy = zanvo::FileTransferPolicy::disabled;
      else if (value == "downloadOnly") options.filePolicy = zanvo::FileTransferPolicy::downloadOnly;
      else if (value == "readWrite") options.filePolicy = zanvo::FileTransferPolicy::readWrite;
      else {
        std::cerr << "invalid file policy " << value << "\n";
        return std::nullopt;
      }
    } else {
      std::cerr << "unknown option " << option << "\n";
      return std::nullopt;
    }
  }
  // Checked after the loop so that --files and --file-policy may come in either order.
  if (options.filePolicy != zanvo::FileTransferPolicy::disabled && options.files.empty()) {
    std::cerr << "--file-policy needs --files FOLDER\n";
    return std::nullopt;
  }
  return options;
}

bool writeCertificate(const zanvo::DeviceIdentity& identity, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  const bool ok = PEM_write_X509(file, identity.certificate().get()) == 1;
  // fclose stands first so that the file is closed even when the PEM write failed. Its result
  // counts too, because buffered bytes may reach the disk only then, and a full disk would show up
  // here.
  return std::fclose(file) == 0 && ok;
}

// Lets every waiting request in, as the person at the host would, and says
// who it was. Posted, so that the queue is not changed inside its own report.
void approveEverything(MacZanvoServerController& controller, asio::any_io_executor mainActor) {
  // The observer keeps a reference to the controller, which therefore has to outlive it; the
  // executor is copied.
  controller.incomingApprovals().setObserver([&controller, mainActor] {
    const auto& current = controller.incomingApprovals().currentChallenge();
    // The observer can also run when no request is waiting, for instance once the last one has
    // been resolved.
    if (!current) return;
    if (const auto* pairing = current->pairingChallenge()) {
      // The name is chosen by the peer, so it is escaped before it goes into a line that scripts
      // may read.
      say("approve code=" + pairing->verificationCode + " name=" + escapeForSystemLog(pairing->peerDisplayName) +
          " fingerprint=" + pairing->peerFingerprint.shortFingerprint());
    } else if (const auto* vencrypt = current->vencryptRequest()) {
      say("vencrypt-approve endpoint=" + vencrypt->peerEndpoint);
    }
    // The id is copied now because current may refer to another request, or to none, when the
    // posted call runs. The answer then goes to the request that was printed.
    asio::post(mainActor, [&controller, id = current->id()] { controller.incomingApprovals().resolve(id, true); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  zanvo::keepLargeAllocationsMapped();
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << "usage: desktop-host [--display :N] [--native PORT] [--vencrypt PORT] [--bind ADDRESS] "
                 "[--cert-out FILE] [--clipboard off|viewerToServer|bidirectional] "
                 "[--files FOLDER --file-policy disabled|downloadOnly|readWrite]\n";
    return 2;
  }
  if (options->display.empty()) {
    std::cerr << "no X display: give --display :N or set DISPLAY\n";
    return 2;
  }
  // Qt's clipboard and the X11 layer use the same display.
  ::setenv("DISPLAY", options->display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 0);
  // Qt is shown only the program name, so it does not try to read this tool's own options.
  // QGuiApplication keeps a reference to the count, which must live as long as app does.
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // At least two threads, also where hardware_concurrency() reports 0 because it does not know: 16
  // cores give 8 threads, 2 cores still give 2. Capture, the listener, background work and file
  // transfers share them.
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  QObject target;
  const asio::any_io_executor mainActor = QtMainExecutor(&target, io);

  std::unique_ptr<X11InputEmitter> emitter;
  try {
    // Made before anything is shared, so that a display that cannot be used ends the program here
    // with a message. The input callbacks below refer to this pointer, so it must stay declared
    // ahead of the injector and the controller, which are then destroyed first.
    emitter = std::make_unique<X11InputEmitter>(options->display);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  const std::string name = qtHostDeviceName();
  auto identity = zanvo::DeviceIdentityStore::createEphemeral(name);
  if (!options->certOut.empty() && !writeCertificate(*identity, options->certOut)) {
    std::cerr << "cannot write the certificate to " << options->certOut << "\n";
    return 1;
  }
  auto trustStore = std::make_shared<zanvo::TrustStore>(io.get_executor(), std::nullopt);
  auto probe = std::make_shared<X11PermissionProbe>(options->display);

  MacInputInjector::Callbacks callbacks;
  callbacks.permissionCheck = [&] { return emitter->permissionCheck(); };
  callbacks.emit = [&](const SyntheticInputEvent& event) { emitter->emit(event); };
  const auto started = std::chrono::steady_clock::now();
  // Seconds since start-up on the steady clock, so a change of the system time does not disturb
  // the input timing.
  callbacks.now = [started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  callbacks.doubleClickInterval = [] { return 0.5; };

  MacZanvoServerControllerEnvironment environment;
  environment.mainActor = mainActor;
  environment.backgroundExecutor = pool.get_executor();
  environment.fileTransferExecutor = pool.get_executor();
  environment.identity = identity;
  environment.trustStore = trustStore;
  auto injector = std::make_shared<MacInputInjector>(callbacks);
  // Standard viewers send legacy keysyms for letters beyond ASCII.
  injector->keysymCharacter = xkbKeysymCharacter;
  environment.inputInjector = injector;
  environment.captureBackend = std::make_shared<X11ScreenCaptureBackend>(pool.get_executor(), options->display);
  environment.pasteboard = std::make_shared<QtPasteboard>(QGuiApplication::clipboard());
  environment.permissionProbe = probe;
  environment.deviceName = name;
  environment.makeListener = makeZanvoHostListenerFactory(io.get_executor(), pool.get_executor(), identity,
                                                          trustStore, {}, options->bindAddress);
  environment.settings.listenPort = options->nativePort;
  // The VeNCrypt listener is wanted only when --vencrypt was given. The 5900 in the next line
  // merely fills the field while the interop is off.
  environment.settings.enableVeNCryptInterop = options->vencryptPort.has_value();
  environment.settings.vencryptPort = options->vencryptPort.value_or(5900);
  environment.settings.clipboardPolicy = options->clipboard;
  environment.settings.fileTransferPolicy = options->filePolicy;
  if (!options->files.empty()) environment.settings.sharedFolderURL = options->files;
  // The environment is moved from here and must not be read afterwards; identity, trustStore and
  // probe have their own shared pointers.
  auto controller = std::make_unique<MacZanvoServerController>(std::move(environment));

  // Audit lines as they happen, one a line, escaped like the system log.
  auto auditSubscription = controller->observers().subscribe([&](MacZanvoServerController::Field field) {
    // The front entry is taken to be the newest. The log may also change by becoming empty, and
    // front() must not be called then.
    if (field == MacZanvoServerController::Field::auditLog && !controller->auditLog().empty()) {
      say("audit " + escapeForSystemLog(controller->auditLog().front().message));
    }
  });
  // Failures the host's person would see, as they happen.
  auto errorSubscription = controller->observers().subscribe([&](MacZanvoServerController::Field field) {
    // The field also changes when an error is cleared, which leaves nothing to print.
    if (field == MacZanvoServerController::Field::lastError && controller->lastError()) {
      say("error " + escapeForSystemLog(*controller->lastError()));
    }
  });
  // Installed before sharing is started below, so that no early request is left without an answer.
  approveEverything(*controller, mainActor);

  int exitCode = 0;
  // Static coroutines that take plain pointers: parameters are copied into the coroutine's frame,
  // while the captures of a temporary lambda would be gone after its first suspension. main must
  // keep the controller and exitCode alive while they run.
  struct Run {
    static asio::awaitable<void> start(MacZanvoServerController* controller, int* exitCode) {
      co_await controller->startSharing();
      // startSharing() does not hand back its outcome, so the lifecycle is asked. On failure the
      // quit ends exec() in main, which then returns the 1 set here.
      if (!controller->lifecycle().isRunning()) {
        std::cerr << controller->lastError().value_or("sharing did not start") << "\n";
        *exitCode = 1;
        QGuiApplication::quit();
        co_return;
      }
      // Prints the port the controller reports as bound, not the one asked for.
      say("native port=" + std::to_string(controller->boundPort()));
      if (auto port = controller->boundVeNCryptPort()) say("vencrypt port=" + std::to_string(*port));
    }
    // Quits only after sharing has fully stopped, so the Qt loop that the stop may need keeps
    // running until then. The exit code stays 0.
    static asio::awaitable<void> stop(MacZanvoServerController* controller) {
      co_await controller->stopSharing();
      QGuiApplication::quit();
    }
  };
  asio::co_spawn(mainActor, Run::start(controller.get(), &exitCode), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The wait is good for one signal, so a second Ctrl-C does not start a second stop. The handler
  // runs on an io thread, so the stop is spawned on mainActor, where the controller was started.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // An error means the wait was cancelled, as the clean-up below does when no signal came.
    if (ec) return;
    asio::co_spawn(mainActor, Run::stop(controller.get()), asio::detached);
  });

  std::vector<std::thread> threads;
  // The network loop has two threads of its own, since exec() occupies the main thread. Handlers
  // on io can therefore run at the same time as each other and as Qt's.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  QGuiApplication::exec();
  signals.cancel();
  // Destroyed while io and the pool still run, so that work its destruction sets off can be
  // carried out.
  controller.reset();
  // What the listener still has queued runs out before the pools go.
  work.reset();
  // The main thread helps for at most 200 milliseconds and returns sooner if nothing is left.
  // stop() then makes run() return in both threads even if a wait is still pending; without it the
  // joins could hang.
  io.run_for(std::chrono::milliseconds(200));
  io.stop();
  for (auto& thread : threads) thread.join();
  // Waits for the pool's remaining tasks while the objects declared above, which they may use,
  // still exist.
  pool.join();
  return exitCode;
}
