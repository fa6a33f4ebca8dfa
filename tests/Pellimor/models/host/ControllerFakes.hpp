/*
 * Builds a real host controller on top of fakes and gives the test both ends of it. ControllerRig
 * passes the fakes in through the environment and keeps shared handles to them, so a test can
 * script a part beforehand and inspect it afterwards. When the controller asks for a listener, the
 * rig creates one, lets prepareListener script it and appends it to a list. The listener stores
 * the handlers it receives at start, and tests call these to send events back into the controller.
 * Coroutines advance while the test runs the loop, through run, settle or deliver.
 */
#pragma once
// Scripted parts around the host controller: a listener that records what it
// is asked and can hold its start, a capture platform that delivers frames
// when told, a pasteboard in memory, a permission probe to flip, and one
// journal they all write to, so that tests can check the order of things.
#include "Pellimor/models/host/MacZanvoServerController.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include <deque>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// A check inside a coroutine (ASSERT_* returns, which a coroutine cannot).
#define CO_CHECK(condition)                                                           \
  do {                                                                                \
    if (!(condition)) throw std::runtime_error("check failed: " #condition);          \
  } while (false)

namespace pellimor::testing {

using Journal = std::vector<std::string>;

/// A gate a scripted call can wait on until the test opens it.
class Gate {
 public:
  // The timer serves as a wake-up signal and not as a clock.
  explicit Gate(boost::asio::any_io_executor executor) : timer_(executor) {}
  // Open by default, so a scripted call passes straight through unless a test closes the gate
  // first.
  bool closed = false;
  // Returns at once when open. Otherwise it sleeps until open() wakes it, and checks the flag
  // again in case the gate was closed once more in the meantime.
  boost::asio::awaitable<void> pass() {
    while (closed) {
      // A time that is never reached, so the wait ends by being cancelled.
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      // Both open() and a cancelled coroutine end the wait with an error. It is caught in a
      // variable here, and the cancellation state below tells the two apart.
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) throw zanvo::CancellationError();
    }
  }
  // Clears the flag before waking the waiter, whose loop would otherwise go back to sleep.
  void open() {
    closed = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
};

// Answers from its public fields, which tests set, and records calls in other public fields.
// Scripted values are read at the time of the call, so they can still be changed between calls.
class FakeListener : public HostServerListener {
 public:
  FakeListener(boost::asio::any_io_executor executor, Journal& journal, HostListenerConfiguration configuration,
               int number)
      : configuration(std::move(configuration)), startGate(executor), journal_(journal), number_(number) {}

  HostListenerConfiguration configuration;
  Gate startGate;
  // Thrown after the gate, so a test can hold a start and then let it fail.
  std::optional<std::exception_ptr> startFailure;
  std::optional<std::exception_ptr> vencryptFailure;
  // Returned whatever port was requested; the requested one shows up in the journal.
  uint16_t port = 40001;
  uint16_t vencryptPort = 40002;
  zanvo::ApprovalHandler approval;
  zanvo::VeNCryptApprovalHandler vencryptApproval;
  zanvo::ServerEventHandler events;
  std::vector<bool> remoteInputValues;
  std::vector<std::pair<std::vector<zanvo::DisplayDescriptor>, std::optional<uint32_t>>> displayUpdates;
  std::vector<std::string> controlErrors;
  std::vector<zanvo::ClipboardSendResult> clipboardResults;
  std::vector<std::string> clipboardTexts;
  std::vector<boost::uuids::uuid> disconnected;
  // While this is empty, each registration is refused with a connection failure.
  std::function<zanvo::RelayRegisteredSession()> registerRelay;
  int frames = 0;
  bool stopped = false;

  // Stores both handlers before it waits at the gate, so a test can already call them while the
  // start is held.
  boost::asio::awaitable<uint16_t> start(uint16_t requestedPort, bool, std::string, std::string,
                                         zanvo::ApprovalHandler approvalHandler,
                                         zanvo::ServerEventHandler eventHandler) override {
    note("start " + std::to_string(requestedPort));
    approval = std::move(approvalHandler);
    events = std::move(eventHandler);
    co_await startGate.pass();
    if (startFailure) std::rethrow_exception(*startFailure);
    co_return port;
  }
  boost::asio::awaitable<uint16_t> startVeNCryptListener(uint16_t requestedPort,
                                                         zanvo::VeNCryptApprovalHandler handler) override {
    // The journal entry and the handler are kept even when the scripted failure follows.
    note("vencrypt " + std::to_string(requestedPort));
    vencryptApproval = std::move(handler);
    if (vencryptFailure) std::rethrow_exception(*vencryptFailure);
    co_return vencryptPort;
  }
  boost::asio::awaitable<void> publishFrame(std::shared_ptr<const zanvo::CapturedFrame>,
                                            zanvo::FrameDamageHints) override {
    // Frames are counted and their content is dropped.
    ++frames;
    co_return;
  }
  boost::asio::awaitable<void> setRemoteInputEnabled(bool enabled) override {
    remoteInputValues.push_back(enabled);
    co_return;
  }
  boost::asio::awaitable<void> updateDisplays(std::vector<zanvo::DisplayDescriptor> displays,
                                              std::optional<uint32_t> active) override {
    displayUpdates.emplace_back(std::move(displays), active);
    co_return;
  }
  boost::asio::awaitable<void> sendControlError(boost::uuids::uuid, std::string command, std::string message) override {
    // Kept as "command: message", without the client's id.
    controlErrors.push_back(command + ": " + message);
    co_return;
  }
  boost::asio::awaitable<std::vector<zanvo::ClipboardSendResult>> sendClipboard(std::string text) override {
    clipboardTexts.push_back(std::move(text));
    // The scripted results come back whatever the text was.
    co_return clipboardResults;
  }
  std::vector<std::optional<zanvo::DeviceFingerprint>> relayViewers;
  std::vector<std::string> cancelledRelays;

  // Records the viewer before it can fail, so relayViewers counts refused attempts as well as
  // successful ones.
  boost::asio::awaitable<zanvo::RelayRegisteredSession> registerRelayInvitation(
      boost::urls::url, std::optional<zanvo::DeviceFingerprint> expectedViewer) override {
    note("register relay");
    relayViewers.push_back(expectedViewer);
    if (!registerRelay) throw zanvo::TransportError::connectionFailed("A connection is already being prepared. Try again in a moment.");
    co_return registerRelay();
  }
  boost::asio::awaitable<void> cancelRelayInvitation(std::string sessionID) override {
    // Has to come before the next line, which moves the id away.
    note("cancel relay " + sessionID);
    cancelledRelays.push_back(std::move(sessionID));
    co_return;
  }
  boost::asio::awaitable<void> disconnectClient(boost::uuids::uuid id) override {
    note("disconnect client");
    disconnected.push_back(id);
    co_return;
  }
  // Opens the gate as well, so that a start still held there finishes instead of hanging until the
  // run times out.
  boost::asio::awaitable<void> stop() override {
    note("stop");
    stopped = true;
    startGate.open();
    co_return;
  }

  // Listener 1 asked to start on port 0 writes "listener1 start 0".
  void note(const std::string& what) { journal_.push_back("listener" + std::to_string(number_) + " " + what); }

 private:
  Journal& journal_;
  int number_;
};

// Produces no frames by itself: starting does nothing, and a frame arrives when the test calls
// emitFrame.
class FakeStream : public CaptureStream {
 public:
  FakeStream(Journal& journal, CaptureStreamConfiguration configuration, CaptureFrameHandler onFrame,
             CaptureStopHandler onStopped)
      : configuration(configuration), onFrame(std::move(onFrame)), onStopped(std::move(onStopped)), journal_(journal) {}
  CaptureStreamConfiguration configuration;
  CaptureFrameHandler onFrame;
  CaptureStopHandler onStopped;
  /// Run inside stopCapture, to look at the controller at that moment.
  std::function<void()> onStop;
  boost::asio::awaitable<void> startCapture() override { co_return; }
  boost::asio::awaitable<void> stopCapture() override {
    // Written before the hook runs, so code in onStop already finds this entry in the journal.
    journal_.push_back("capture stop");
    if (onStop) onStop();
    co_return;
  }
  // Delivers a frame of zero bytes in the configured size, 4 bytes for each pixel: 640 by 480
  // makes 1,228,800 bytes. The handler is called directly, before this returns.
  void emitFrame() {
    auto frame = std::make_shared<const zanvo::CapturedFrame>(
        zanvo::FrameBuffer(configuration.width, configuration.height,
                           std::vector<uint8_t>(static_cast<size_t>(configuration.width * configuration.height * 4))));
    onFrame(frame, zanvo::FrameDamageHints::unknown());
  }

 private:
  Journal& journal_;
};

// Keeps a shared handle to each stream it makes, so a test can still inspect one after the
// controller has let go of it.
class FakeCaptureBackend : public ScreenCaptureBackend {
 public:
  explicit FakeCaptureBackend(Journal& journal) : journal_(journal) {}
  std::vector<PlatformDisplay> displays;
  std::vector<std::shared_ptr<FakeStream>> streams;
  // Makes the next makeStream throw this text, once; the call after that succeeds.
  std::optional<std::string> failNextStart;
  bool preflightScreenCaptureAccess() override { return true; }
  boost::asio::awaitable<std::vector<PlatformDisplay>> shareableDisplays() override { co_return displays; }
  // The first listed display counts as the main one, and 0 is given when there is none.
  uint32_t mainDisplayID() override { return displays.empty() ? 0 : displays.front().displayID; }
  std::shared_ptr<CaptureStream> makeStream(const CaptureStreamConfiguration& configuration, CaptureFrameHandler onFrame,
                                            CaptureStopHandler onStopped) override {
    if (failNextStart) {
      // Copied first, because the reset destroys the text.
      auto text = *failNextStart;
      failNextStart.reset();
      throw std::runtime_error(text);
    }
    auto stream = std::make_shared<FakeStream>(journal_, configuration, std::move(onFrame), std::move(onStopped));
    streams.push_back(stream);
    return stream;
  }

 private:
  Journal& journal_;
};

// Both size pairs are the same and the top edge is 0, so displays can be placed side by side
// through x. platformDisplay(11, 0, 640, 480) has the frame 0, 0, 640, 480.
inline PlatformDisplay platformDisplay(uint32_t id, int64_t x, int64_t w, int64_t h) {
  return PlatformDisplay{id, w, h, w, h, {double(x), 0, double(w), double(h)}};
}

// A write through the interface raises the count. A test that sets the text directly must raise
// the count itself to make it look like a new copy.
class MemoryPasteboard : public Pasteboard {
 public:
  int64_t count = 1;
  std::optional<std::string> text;
  int64_t changeCount() override { return count; }
  std::optional<std::string> plainText() override { return text; }
  void writePlainText(const std::string& t) override {
    text = t;
    ++count;
  }
};

/// The controller's system-log lines while it lives.
class LogLines {
 public:
  // The logger has one sink for the process, so keep one of these alive at a time. Lines of other
  // categories are dropped, and the lock allows logging from other threads.
  LogLines() {
    zanvo::Logger::setSinkForTesting([this](const zanvo::Logger::Line& line) {
      std::lock_guard lock(mutex_);
      if (line.category == "MacServer") lines_.push_back(line.message);
    });
  }
  // Removes the sink, which holds a pointer to this object.
  ~LogLines() { zanvo::Logger::setSinkForTesting(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The rig's input injector reads the same accessibility flag, so one flip changes the answer for
// both.
class FakeProbe : public PermissionProbe {
 public:
  bool screen = true;
  bool accessibility = true;
  bool screenRecordingGranted() override { return screen; }
  bool accessibilityTrusted() override { return accessibility; }
};

// Leaves a journal entry, so a test can place the call among the other events.
class FakeListingClient : public HostListingClient {
 public:
  explicit FakeListingClient(Journal& journal) : journal_(journal) {}
  boost::asio::awaitable<void> clearHostListing() override {
    journal_.push_back("clear host listing");
    co_return;
  }

 private:
  Journal& journal_;
};

/// A controller over the scripted parts, on a main actor run by the test.
struct ControllerRig {
  explicit ControllerRig(std::vector<PlatformDisplay> displays = {platformDisplay(11, 0, 640, 480)},
                         HostSettings settings = {}) {
    backend->displays = std::move(displays);
    MacInputInjector::Callbacks callbacks;
    // Copies the shared handle, so the injector keeps the probe alive.
    callbacks.permissionCheck = [probe = probe] { return probe->accessibility; };
    // Holds a pointer to the rig, which therefore must stay at its address. Writing to the journal
    // too shows where input falls among listener and capture calls.
    callbacks.emit = [this](const SyntheticInputEvent& event) { emitted.push_back(event); journal.push_back("emit"); };
    // The clock stands at 0, so no time passes between two clicks and the half second below never
    // runs out.
    callbacks.now = [] { return 0.0; };
    callbacks.doubleClickInterval = [] { return 0.5; };
    injector = std::make_shared<MacInputInjector>(callbacks);
    MacZanvoServerControllerEnvironment environment;
    environment.mainActor = loop.executor();
    // The same loop as the main actor, so background and file work also waits for the test to run
    // it.
    environment.backgroundExecutor = loop.executor();
    environment.fileTransferExecutor = loop.executor();
    environment.identity = zanvo::DeviceIdentityStore::createEphemeral("Controller Test");
    environment.trustStore = std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt);
    environment.inputInjector = injector;
    environment.captureBackend = backend;
    environment.pasteboard = pasteboard;
    environment.permissionProbe = probe;
    environment.deviceName = "Test Host";
    environment.settings = std::move(settings);
    environment.clipboardPollInterval = std::chrono::milliseconds(5);
    // The number is taken before the listener is added: the first is number 1 at index 0. The
    // script runs before the controller gets the listener, so gates and failures are in place
    // before start.
    environment.makeListener = [this](HostListenerConfiguration configuration) {
      auto listener = std::make_shared<FakeListener>(loop.executor(), journal, std::move(configuration),
                                                     static_cast<int>(listeners.size()) + 1);
      if (prepareListener) prepareListener(*listener);
      listeners.push_back(listener);
      return listener;
    };
    controller = std::make_unique<MacZanvoServerController>(std::move(environment));
  }
  // Stops sharing while the loop and the fakes still exist. Exceptions are swallowed, since one
  // leaving a destructor would end the process.
  ~ControllerRig() {
    try {
      run(controller->stopSharing());
    } catch (...) {
    }
  }

  // Blocks until the coroutine ends, for at most 20 seconds.
  void run(boost::asio::awaitable<void> body) { loop.run(std::move(body), std::chrono::seconds(20)); }
  /// Lets queued main-actor work run (posted frames, hops, side tasks).
  void settle() {
    run([]() -> boost::asio::awaitable<void> {
      // Each post goes behind the work already queued, so twenty turns let chains of several hops
      // finish. Timers that are not yet due are not waited for.
      for (int i = 0; i < 20; ++i) co_await boost::asio::post(boost::asio::use_awaitable);
    }());
  }
  std::vector<std::string> auditMessages() const {
    std::vector<std::string> out;
    for (const auto& entry : controller->auditLog()) out.push_back(entry.message);
    return out;
  }
  // Throws std::out_of_range when no such listener has been made.
  FakeListener& listener(size_t i = 0) { return *listeners.at(i); }
  void deliver(const zanvo::ZanvoServerEvent& event, size_t listenerIndex = 0) {
    // Copied, so the handler stays valid even if the event leads to the listener being dropped. It
    // is set once start has been called.
    auto handler = listener(listenerIndex).events;
    run(handler(event));
  }

  // Declaration order matters from here on: the backend needs the journal when it is built, and
  // the controller, declared last, is destroyed first, while the parts it uses still exist.
  zanvo::IoContextMainActor loop;
  Journal journal;
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>(journal);
  std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<MacInputInjector> injector;
  std::vector<SyntheticInputEvent> emitted;
  std::vector<std::shared_ptr<FakeListener>> listeners;
  std::function<void(FakeListener&)> prepareListener;
  std::unique_ptr<MacZanvoServerController> controller;
};

// The id is new on each call, but the fingerprint is fixed, so all challenges appear to come from
// one peer.
inline zanvo::PairingChallenge challenge(std::string name, std::string code) {
  zanvo::PairingChallenge out;
  out.id = boost::uuids::random_generator()();
  out.peerFingerprint = zanvo::DeviceFingerprint("ab");
  out.peerDisplayName = std::move(name);
  out.verificationCode = std::move(code);
  return out;
}

// The fingerprint is 8 digits followed by 56 zeros, 64 in all, and is the same for each client;
// the id differs.
inline zanvo::ActiveClientInfo clientInfo(const std::string& name, std::string transport = "TLS 1.3") {
  return zanvo::ActiveClientInfo(boost::uuids::random_generator()(), name,
                                 zanvo::DeviceFingerprint("3fa9c0d1" + std::string(56, '0')),
                                 std::chrono::system_clock::now(), true, zanvo::ClipboardPolicy::off,
                                 std::move(transport));
}

}  // namespace pellimor::testing
