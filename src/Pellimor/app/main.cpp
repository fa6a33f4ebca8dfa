// pellimor: the application. One process is both roles: it builds the two
// models once, owns the Qt event loop and the main actor's executor, shows
// the main window, the tray item and the Session menu, and installs nothing
// system-wide. The only argument it reads is a sign-in callback URL, which a
// second launch hands on to the running instance.
// Qt before Xlib, whose macros (Status, None) break Qt's headers.
#include <QApplication>
#include <QFileDialog>
#include <QObject>

#include "Pellimor/models/viewer/ZanvoViewerClientSession.hpp"
#include "Pellimor/platform/DesktopWebAuth.hpp"
#include "Pellimor/platform/SignInCallbackServer.hpp"
#include "Pellimor/platform/QtHostName.hpp"
#include "Pellimor/platform/QtPasteboard.hpp"
#include "Pellimor/platform/QtSharedFolderChooser.hpp"
#include "Pellimor/platform/x11/X11InputEmitter.hpp"
#include "Pellimor/platform/x11/X11PermissionProbe.hpp"
#include "Pellimor/platform/x11/X11ScreenCaptureBackend.hpp"
#include "Pellimor/platform/x11/XkbKeysymCharacter.hpp"
#include "Pellimor/ui/common/SymbolIcon.hpp"
#include "Pellimor/ui/host/MacHostServerPane.hpp"
#include "Pellimor/ui/host/MacTrustedDevicesPane.hpp"
#include "Pellimor/ui/shell/AccountDeletionDialog.hpp"
#include "Pellimor/ui/shell/AccountMenuEntries.hpp"
#include "Pellimor/ui/shell/ApplicationStartup.hpp"
#include "Pellimor/ui/shell/CloudAccountActions.hpp"
#include "Pellimor/ui/shell/CloudDeviceListView.hpp"
#include "Pellimor/ui/shell/MainWindow.hpp"
#include "Pellimor/ui/shell/state/LaunchArguments.hpp"
#include "Pellimor/ui/viewer/DesktopAccessibility.hpp"
#include "Pellimor/ui/viewer/MacSessionView.hpp"
#include "Pellimor/ui/viewer/RemoteFilesSheet.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoQtExecutor/QtMainExecutor.hpp"
#include "ZanvoSupport/LargeAllocations.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>


#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace pellimor;

namespace {

// The input injector over XTest; without an X connection nothing is posted
// and remote input counts as not permitted.
std::shared_ptr<MacInputInjector> makeInjector(std::shared_ptr<X11InputEmitter> emitter) {
  MacInputInjector::Callbacks callbacks;
  callbacks.permissionCheck = [emitter] { return emitter && emitter->permissionCheck(); };
  callbacks.emit = [emitter](const SyntheticInputEvent& event) {
    if (emitter) emitter->emit(event);
  };
  const auto started = std::chrono::steady_clock::now();
  callbacks.now = [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  callbacks.doubleClickInterval = [] { return 0.5; };
  auto injector = std::make_shared<MacInputInjector>(callbacks);
  injector->keysymCharacter = xkbKeysymCharacter;
  return injector;
}

// The panes and sheets the other modules build, each over the models this
// run made. `window` comes to hold the main window once it exists; the
// sheets it parents open only after that.
RootWindowSlots windowSlots(ApplicationModels& models, const asio::any_io_executor& mainActor,
                            const asio::any_io_executor& background,
                            const std::shared_ptr<X11PermissionProbe>& probe,
                            std::shared_ptr<QWidget*> window) {
  RootWindowSlots slots;
  if (!models.viewer || !models.server) return slots;
  ViewerSessionModel& viewer = *models.viewer;
  MacZanvoServerController& server = *models.server;
  auto pasteboard = std::make_shared<QtPasteboard>(QGuiApplication::clipboard());

  slots.hostPane = [&viewer, &server, mainActor, pasteboard, probe](QWidget* parent) -> QWidget* {
    MacHostServerPaneServices services;
    services.mainActor = mainActor;
    services.pasteboard = pasteboard;
    CloudAccountModel& account = viewer.cloudAccount();
    services.hasValidAccountSession = [&account] { return account.api().has_value(); };
    services.enableRemoteAccess = [&server, &account] { server.enableRemoteAccess(account); };
    services.missingScreenCaptureParts = [probe] { return probe->missingScreenCaptureParts(); };
    services.missingInputParts = [probe] { return probe->missingInputParts(); };
    auto* pane = new MacHostServerPane(server, std::move(services), parent);
    // The Remote Access section follows the account's session.
    auto subscription = std::make_shared<ObserverHook<CloudAccountModel::Field>::Subscription>(
        account.observers().subscribe([pane](CloudAccountModel::Field) { pane->accountChanged(); }));
    QObject::connect(pane, &QObject::destroyed, [subscription]() mutable { subscription->reset(); });
    return pane;
  };
  slots.trustedPane = [&viewer, pasteboard](QWidget* parent) -> QWidget* {
    return new MacTrustedDevicesPane(viewer, pasteboard, parent);
  };
  slots.sessionView = [&viewer, pasteboard, background, window](QWidget* parent) -> QWidget* {
    SessionViewEnvironment environment;
    environment.accessibility = DesktopAccessibility::fromDesktopSettings();
    environment.pasteboard = pasteboard;
    environment.background = background;
    auto showFiles = [&viewer, background, window] {
      auto* sheet = new RemoteFilesSheet(viewer, background, *window);
      sheet->setAttribute(Qt::WA_DeleteOnClose);
      sheet->open();
    };
    return new MacSessionView(viewer, std::move(showFiles), std::move(environment), parent);
  };
  slots.downloadsSheet = [&viewer, background](QWidget* parent) -> QWidget* {
    auto* sheet = new RemoteFilesSheet(viewer, background, parent);
    sheet->setWindowFlags(Qt::Widget);
    return sheet;
  };
  slots.accountSection = [&viewer](QWidget* parent) -> QWidget* {
    return new CloudDeviceListView(viewer, [](std::string_view symbol) { return symbolIcon(symbol); }, parent);
  };
  auto deletion = std::make_shared<AccountDeletionDialog*>(nullptr);
  slots.addAccountMenuEntries = [&viewer, &server, window, deletion](QMenu* menu) {
    if (!*deletion) {
      *deletion = new AccountDeletionDialog(
          viewer.cloudAccount(), *window, [&viewer, &server] { return stopViewerAndHost(viewer, server); }, {}, *window);
    }
    AccountDeletionDialog* dialog = *deletion;
    addAccountMenuEntries(menu, viewer.cloudAccount(), server, [dialog] { dialog->present(); },
                          [](std::string_view symbol) { return symbolIcon(symbol); });
  };
  return slots;
}

}  // namespace

int main(int argc, char** argv) {
  zanvo::keepLargeAllocationsMapped();

  std::vector<std::string> arguments(argv, argv + argc);
  if (auto callback = callbackURLArgument(arguments)) {
    // The browser's callback: the running instance's local server takes it.
    if (forwardSignInCallback(*callback)) return 0;
    std::cerr << "No running " << zanvo::ZanvoCoreConstants::productName << " took the sign-in.\n";
    return 1;
  }

  // The host role shares an X display; on Wayland that is XWayland's.
  ::setenv("QT_QPA_PLATFORM", "xcb", 0);
  // Qt reads options from its arguments; it gets none of the command line.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);
  QApplication::setApplicationName(QString::fromUtf8(zanvo::ZanvoCoreConstants::productName.data(),
                                                     static_cast<qsizetype>(zanvo::ZanvoCoreConstants::productName.size())));
  QApplication::setDesktopFileName(QStringLiteral("org.pellimor.Pellimor"));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  QObject target;
  const asio::any_io_executor mainActor = QtMainExecutor(&target, io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  const char* display = std::getenv("DISPLAY");
  const std::string displayName = display ? display : "";
  std::shared_ptr<X11InputEmitter> emitter;
  try {
    emitter = std::make_shared<X11InputEmitter>(displayName);
  } catch (const std::exception& e) {
    std::cerr << "Remote input is unavailable: " << e.what() << "\n";
  }

  // The sign-in callback of a later launch arrives here; the browser opens
  // the service's page and the account model waits for this server.
  SignInCallbackServer signInCallbacks{std::string(zanvo::ZanvoCoreConstants::bundleIdentifier)};
  if (!signInCallbacks.listen()) std::cerr << "Sign-in callbacks cannot be received: the runtime folder is unusable.\n";
  const auto webAuth = std::make_shared<DesktopWebAuth>(signInCallbacks);
  const auto permissionProbe = std::make_shared<X11PermissionProbe>(displayName);

  StartupSteps steps;
  steps.hostName = qtHostDeviceName();
  steps.trustStoreLocation = [] { return zanvo::TrustStore::defaultStorageURL(); };
  steps.trustStoreExecutor = io.get_executor();
  steps.bootstrapIdentity = [](const std::string& commonName) {
    return zanvo::DeviceIdentityStore::bootstrapAppIdentity(zanvo::ZanvoCoreConstants::deviceKeychainTag, commonName);
  };
  steps.makeViewer = [&](std::shared_ptr<const zanvo::DeviceIdentity> identity, std::shared_ptr<zanvo::TrustStore> trust,
                         std::string name, std::optional<std::string> warning) {
    ViewerSessionModel::Services services;
    services.mainActor = mainActor;
    services.sessionFactory = ZanvoViewerClientSession::factory(io.get_executor(), pool.get_executor());
    services.discoveryFactory = BonjourViewerDiscovery::factory(io.get_executor());
    services.cloudAccount.webAuth = webAuth;
    return std::make_unique<ViewerSessionModel>(std::move(services), std::move(identity), std::move(trust),
                                                std::move(name), std::move(warning));
  };
  steps.makeServer = [&](std::shared_ptr<const zanvo::DeviceIdentity> identity, std::shared_ptr<zanvo::TrustStore> trust,
                         std::string name, std::optional<std::string> warning) {
    MacZanvoServerControllerEnvironment environment;
    environment.mainActor = mainActor;
    environment.backgroundExecutor = pool.get_executor();
    environment.fileTransferExecutor = pool.get_executor();
    environment.identity = identity;
    environment.trustStore = trust;
    environment.persistenceWarning = std::move(warning);
    environment.inputInjector = makeInjector(emitter);
    environment.captureBackend = std::make_shared<X11ScreenCaptureBackend>(pool.get_executor(), displayName);
    environment.pasteboard = std::make_shared<QtPasteboard>(QGuiApplication::clipboard());
    environment.permissionProbe = permissionProbe;
    environment.folderChooser = std::make_shared<QtSharedFolderChooser>();
    environment.deviceName = std::move(name);
    environment.makeListener = makeZanvoHostListenerFactory(io.get_executor(), pool.get_executor(), identity, trust);
    return std::make_unique<MacZanvoServerController>(std::move(environment));
  };
  ApplicationModels models = startApplication(steps);

  // With a tray the application lives on when its window closes.
  QApplication::setQuitOnLastWindowClosed(false);
  int exitCode = 0;
  {
    auto windowHolder = std::make_shared<QWidget*>(nullptr);
    MainWindow window(models.viewer.get(), models.server.get(), models.startupFailure,
                      windowSlots(models, mainActor, pool.get_executor(), permissionProbe, windowHolder),
                      [] { QApplication::quit(); });
    *windowHolder = &window;
    window.show();
    window.activateWindow();
    exitCode = QApplication::exec();
  }
  models.server.reset();
  models.viewer.reset();
  // What the listener and sessions still have queued runs out before the pools go.
  work.reset();
  io.run_for(std::chrono::milliseconds(200));
  io.stop();
  for (auto& thread : threads) thread.join();
  pool.join();
  return exitCode;
}
