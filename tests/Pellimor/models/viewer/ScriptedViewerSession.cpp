/*
 * Replaces the network side of the viewer model, so that tests drive it on one event loop. Session
 * methods log a line of text for each call, and many then wait at a gate or rethrow a preset
 * failure, which lets a test decide when and how a request ends. The fixture builds the model with
 * factories that keep hold of each session and discovery record they create. Events go in through
 * the callback a session stores on connecting, so a session must be connected before anything is
 * delivered. Work moves only while the loop is polled, by settle or through run.
 */
#include "ScriptedViewerSession.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoSupport/CancellationError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>
#include <variant>

namespace asio = boost::asio;

namespace pellimor::testing {

// The timer is set to the latest possible time, so in practice it never expires and serves only as
// something to wait on and be woken from.
Gate::Gate(asio::any_io_executor executor)
    : timer_(std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max())) {}

void Gate::open() {
  // The flag comes before the cancel, since a woken waiter looks at it to tell an opening from a
  // cancellation. It stays set, so later waits return at once.
  open_ = true;
  timer_->cancel();
}

asio::awaitable<void> Gate::wait() {
  auto timer = timer_;
  while (!open_) {
    boost::system::error_code ec;
    // The error is redirected because being woken always arrives as an aborted wait. Thrown from
    // here, an opening and a cancelled coroutine would look the same.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Checked before the cancellation, so a gate that is both opened and cancelled lets its waiter
    // through.
    if (open_) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw zanvo::CancellationError();
  }
}

namespace {

// Gives the endpoint's part of a log line: host "host.test" with port 5901 becomes
// "host.test:5901", and a discovered service becomes "service " and its name.
std::string describe(const zanvo::NetworkEndpoint& endpoint) {
  if (const auto* hostPort = std::get_if<zanvo::NetworkEndpoint::HostPort>(&endpoint.value)) {
    return hostPort->host + ":" + std::to_string(hostPort->port);
  }
  return "service " + std::get<zanvo::NetworkEndpoint::Service>(endpoint.value).name;
}

}  // namespace

asio::awaitable<void> ScriptedViewerSession::deliver(zanvo::ZanvoClientSessionEvent event) {
  // A copy, so the callable outlives the coroutine it returns even if handling the event makes a
  // new connection replace the stored one.
  auto callback = eventCallback;
  co_await callback(std::move(event));
}

asio::awaitable<void> ScriptedViewerSession::setVideoDecodingEnabled(bool enabled) {
  calls.push_back(std::string("setVideoDecodingEnabled ") + (enabled ? "on" : "off"));
  co_return;
}

// The shared end of the three ways to connect. The handlers are stored before the gate, so a test
// can deliver events while the connect is still held, and the failure is looked at after it, so it
// can be set during the wait.
asio::awaitable<void> ScriptedViewerSession::connectCommon(std::string line, zanvo::ApprovalHandler approval,
                                                           zanvo::ZanvoClientEventCallback callback) {
  calls.push_back(std::move(line));
  approvalHandler = std::move(approval);
  eventCallback = std::move(callback);
  if (connectGate) co_await connectGate->wait();
  if (connectFailure) std::rethrow_exception(connectFailure);
}

asio::awaitable<void> ScriptedViewerSession::connectDirect(zanvo::NetworkEndpoint endpoint,
                                                           std::string applicationProtocol,
                                                           zanvo::ApprovalHandler approval,
                                                           zanvo::ZanvoClientEventCallback callback) {
  // g++ 12 frees temporaries of a co_await expression twice: built aside.
  std::string line = "connectDirect " + describe(endpoint) + " " + applicationProtocol;
  co_await connectCommon(std::move(line), std::move(approval), std::move(callback));
}

asio::awaitable<void> ScriptedViewerSession::connectVeNCrypt(zanvo::NetworkEndpoint endpoint, std::string displayName,
                                                             zanvo::ApprovalHandler approval,
                                                             zanvo::ZanvoClientEventCallback callback) {
  std::string line = "connectVeNCrypt " + describe(endpoint) + " name=" + displayName;
  co_await connectCommon(std::move(line), std::move(approval), std::move(callback));
}

asio::awaitable<void> ScriptedViewerSession::connectRelay(boost::urls::url baseURL, std::string sessionCode,
                                                          std::optional<zanvo::DeviceFingerprint> expected,
                                                          zanvo::ApprovalHandler approval,
                                                          zanvo::ZanvoClientEventCallback callback) {
  // A missing fingerprint is written as "none", so a test can tell a connection without an
  // expected device from one that passes its digest.
  std::string line = "connectRelay " + std::string(baseURL.buffer()) + " code=" + sessionCode +
                     " expected=" + (expected ? expected->sha256Hex() : std::string("none"));
  co_await connectCommon(std::move(line), std::move(approval), std::move(callback));
}

// Counts and logs only. Calls held at a gate stay there until the gate is opened or they are
// cancelled.
asio::awaitable<void> ScriptedViewerSession::stop() {
  ++stops;
  calls.push_back("stop");
  co_return;
}

asio::awaitable<void> ScriptedViewerSession::selectDisplay(uint32_t displayID) {
  calls.push_back("selectDisplay " + std::to_string(displayID));
  if (controlGate) {
    // The copy keeps the gate alive while this call waits in it, even if the test meanwhile sets
    // another gate or none.
    auto gate = controlGate;
    co_await gate->wait();
  }
  // Read after the wait, so a test can hold the request, choose its failure and then open the
  // gate.
  if (controlFailure) std::rethrow_exception(controlFailure);
  co_return;
}

// Shares its gate and failure with selectDisplay: setting either affects both kinds of request.
asio::awaitable<void> ScriptedViewerSession::setVideoMode(zanvo::VideoCodecPreference preference) {
  calls.push_back("setVideoMode " + std::string(zanvo::rawValue(preference)));
  if (controlGate) {
    auto gate = controlGate;
    co_await gate->wait();
  }
  if (controlFailure) std::rethrow_exception(controlFailure);
  co_return;
}

// Input and clipboard sends all pass through here. The count rises before the gate and falls after
// it, so with the gate closed it shows how many sends the model has under way at once: two
// unawaited sends give 2, strictly ordered ones never more than 1.
asio::awaitable<void> ScriptedViewerSession::gatedSend(std::string line) {
  calls.push_back(std::move(line));
  ++sendsInFlight;
  if (sendGate) {
    auto gate = sendGate;
    co_await gate->wait();
  }
  --sendsInFlight;
}

asio::awaitable<void> ScriptedViewerSession::sendPointer(uint8_t buttonMask, uint16_t x, uint16_t y) {
  // The mask is a byte, but to_string takes it as a number, so mask 1 at 10, 20 reads "pointer 1
  // 10 20".
  std::string line = "pointer " + std::to_string(buttonMask) + " " + std::to_string(x) + " " + std::to_string(y);
  co_await gatedSend(std::move(line));
}

asio::awaitable<void> ScriptedViewerSession::sendKey(bool down, uint32_t keysym) {
  std::string line = std::string("key ") + (down ? "down " : "up ") + std::to_string(keysym);
  co_await gatedSend(std::move(line));
}

asio::awaitable<void> ScriptedViewerSession::sendKeySequence(std::vector<ViewerKeyStroke> strokes) {
  std::string line = "keys";
  // One line for the whole sequence, with plus for down and minus for up: pressing and releasing
  // 65 reads "keys +65 -65".
  for (const auto& stroke : strokes) line += std::string(" ") + (stroke.down ? "+" : "-") + std::to_string(stroke.keysym);
  co_await gatedSend(std::move(line));
}

asio::awaitable<zanvo::ClipboardSendResult> ScriptedViewerSession::sendClipboard(std::string text) {
  std::string line = "clipboard " + text;
  co_await gatedSend(std::move(line));
  // Read after the gate, so the result can still be chosen while the send is held.
  co_return clipboardResult;
}

asio::awaitable<void> ScriptedViewerSession::listDirectory(boost::uuids::uuid requestID, std::string relativePath,
                                                           std::optional<std::string> cursor,
                                                           std::optional<int64_t> limit) {
  calls.push_back("list " + zanvo::uuidText(requestID) + " path=" + relativePath + " cursor=" +
                  cursor.value_or("none") + " limit=" + (limit ? std::to_string(*limit) : std::string("none")));
  // Thrown after the call was logged, so a refused request still shows up in the log. Downloads
  // use the same failure.
  if (requestFailure) std::rethrow_exception(requestFailure);
  co_return;
}

asio::awaitable<void> ScriptedViewerSession::downloadFile(boost::uuids::uuid requestID, std::string relativePath) {
  calls.push_back("download " + zanvo::uuidText(requestID) + " path=" + relativePath);
  if (requestFailure) std::rethrow_exception(requestFailure);
  co_return;
}

asio::awaitable<void> ScriptedViewerSession::uploadFile(std::filesystem::path localURL, std::string relativePath,
                                                        boost::uuids::uuid transferID,
                                                        zanvo::UploadConflictPolicy conflictPolicy) {
  // Only the file's name is logged, not its folder, so expected lines need not contain a temporary
  // path.
  calls.push_back("upload " + zanvo::uuidText(transferID) + " " + localURL.filename().string() + " to=" + relativePath +
                  " policy=" + std::string(zanvo::rawValue(conflictPolicy)));
  if (uploadGate) {
    auto gate = uploadGate;
    co_await gate->wait();
  }
  if (uploadFailure) std::rethrow_exception(uploadFailure);
}

// Logs the cancel without ending an upload held at its gate, so a test decides in which order the
// two finish.
asio::awaitable<void> ScriptedViewerSession::cancelTransfer(boost::uuids::uuid transferID) {
  calls.push_back("cancel " + zanvo::uuidText(transferID));
  co_return;
}

std::vector<std::string> ScriptedViewerSession::callsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    // True only for a match at the very start. Prefixes can overlap: "key" finds both "key down
    // 65" and "keys +65 -65", while "key " finds just the first.
    if (call.rfind(prefix, 0) == 0) out.push_back(call);
  }
  return out;
}

zanvo::BonjourEventStream ScriptedDiscovery::browse() {
  ++record_->browses;
  // A new channel for each browse, kept in the record that the test shares, since the discovery
  // object itself belongs to the model.
  record_->channel = std::make_shared<zanvo::BonjourEventStream::Channel>();
  return zanvo::BonjourEventStream(record_->channel, [] {});
}

void ScriptedDiscovery::stop() {
  ++record_->stops;
  // There is no channel until the first browse, so a stop before it is merely counted.
  if (record_->channel) record_->channel->finish();
}

ScriptedModelFixture::ScriptedModelFixture()
    : identity(zanvo::DeviceIdentityStore::createEphemeral("Scripted Viewer")),
      trustStore(std::make_shared<zanvo::TrustStore>(loop.get_executor(), std::nullopt)) {}

// The subscription goes first, as its handler writes to this fixture. The last settle runs what
// the model's end left queued while the loop and the sessions still exist.
ScriptedModelFixture::~ScriptedModelFixture() {
  subscription.reset();
  model.reset();
  settle();
}

void ScriptedModelFixture::settle() {
  loop.restart();
  while (loop.poll() > 0) {
    // A loop that has run out of work counts as stopped and would run nothing more until
    // restarted. Polling repeats until a pass runs no handler; whatever waits at a closed gate is
    // left waiting.
    loop.restart();
  }
}

void ScriptedModelFixture::run(asio::awaitable<void> body) {
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(loop, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  settle();
  // Fails when the body is held at a gate or on an event nobody has sent. Such a body has to be
  // started without run and continued by settle.
  ASSERT_TRUE(finished) << "the body is still waiting";
  if (failure) std::rethrow_exception(failure);
}

void ScriptedModelFixture::deliver(ScriptedViewerSession& target, zanvo::ZanvoClientSessionEvent event) {
  ASSERT_TRUE(target.eventCallback) << "the session was never connected";
  run(target.deliver(std::move(event)));
}

ViewerSessionModel& ScriptedModelFixture::makeModel(std::optional<std::string> warning) {
  ViewerSessionModel::Services services;
  services.mainActor = loop.get_executor();
  services.sessionFactory = [this](const ViewerClientSessionParameters& parameters) {
    auto session = std::make_shared<ScriptedViewerSession>(loop.get_executor(), parameters);
    // Runs before the model receives the session, so gates and failures are in place for its very
    // first call.
    if (script) script(*session);
    sessions.push_back(session);
    return session;
  };
  services.discoveryFactory = [this](const std::string&) -> std::unique_ptr<ViewerDiscovery> {
    discoveries.push_back(std::make_shared<DiscoveryRecord>());
    return std::make_unique<ScriptedDiscovery>(discoveries.back());
  };
  // The model looks below this folder when it is built, so anything an earlier run is meant to
  // have left must be put there before makeModel.
  services.downloadStagingParent = scratch.path() / "cache";
  model = std::make_unique<ViewerSessionModel>(std::move(services), identity, trustStore, "Scripted Viewer",
                                               std::move(warning));
  // Subscribed once the model exists, so changes made during its construction are not recorded,
  // but those from the settle that follows are.
  subscription = model->observers().subscribe([this](ViewerSessionModel::Field field) { notifications.push_back(field); });
  settle();
  return *model;
}

// A host that allows everything: clipboard both ways, input, and reading and writing files. A test
// of a restriction can take this and change one field.
zanvo::ServerCapabilities ScriptedModelFixture::defaultCapabilities() {
  zanvo::ServerCapabilities caps;
  caps.clipboardPolicy = zanvo::ClipboardPolicy::bidirectional;
  caps.remoteInput = true;
  caps.supportedVideoCodecs = {zanvo::RFBVideoCodec::h264};
  caps.fileTransfer = zanvo::FileTransferPolicy::readWrite;
  caps.displays = {zanvo::DisplayDescriptor{1, "Main", 1920, 1080, 0, 0, true, 1.0},
                   zanvo::DisplayDescriptor{2, "Side", 1280, 1024, 1920, 0, false, 1.0}};
  caps.activeDisplayID = 1;
  return caps;
}

zanvo::ZanvoClientSessionEvent ScriptedModelFixture::connectedEvent(zanvo::ServerCapabilities caps, std::string name) {
  zanvo::ZanvoHello hello;
  hello.deviceName = std::move(name);
  hello.capabilities = std::move(caps);
  // The size given here, 640 by 480, matches neither display in the default capabilities, so a
  // test can tell which of the two sources a value came from.
  return zanvo::ZanvoClientSessionEvent::Connected{hello, zanvo::RFBServerInit{640, 480, {}, "Desktop"}};
}

ScriptedViewerSession& ScriptedModelFixture::connectAndAccept(zanvo::ServerCapabilities caps) {
  model->connectToHost(ValidatedDirectTarget{DirectTransportMode::zanvoTLS, "host.test", 5901});
  // Lets the model create its session and store the callback. Without it there would be no new
  // session to take, or only that of an earlier connection.
  settle();
  ScriptedViewerSession& connected = lastSession();
  // Reports the connection as made without calling the approval handler. This works even if the
  // connect itself is held at its gate.
  deliver(connected, connectedEvent(std::move(caps)));
  return connected;
}

}  // namespace pellimor::testing
