// The model's life cycle, connect flows, event handling, failures and
// pairing, against scripted sessions.
#include "ScriptedViewerSession.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/uuid/random_generator.hpp>

#include <fstream>
#include <mutex>

namespace pellimor::testing {
namespace {

namespace asio = boost::asio;
using E = zanvo::ZanvoClientSessionEvent;
using State = ViewerConnectionState;
using Field = ViewerSessionModel::Field;

class ViewerSessionModelTest : public ScriptedModelFixture {
 protected:
  // Counts everything recorded since the list was last cleared, so tests clear `notifications`
  // right before the step they measure.
  int count(Field field) const { return static_cast<int>(std::count(notifications.begin(), notifications.end(), field)); }

  // Each challenge gets a fresh random ID, so two of them can be told apart even though
  // fingerprint and code are the same.
  zanvo::PairingChallenge challenge(const std::string& name) {
    zanvo::PairingChallenge c;
    c.id = boost::uuids::random_generator()();
    c.peerFingerprint = zanvo::DeviceFingerprint(std::string(64, 'a'));
    c.peerDisplayName = name;
    c.verificationCode = "123 456";
    return c;
  }

  // Every session's connect step waits for its gate and then throws `failure` (if any).
  void gateConnects(std::exception_ptr failure = nullptr) {
    // The script sets up sessions made after this call, so gateConnects() comes before the
    // connection it is meant for. Each session gets a gate of its own: opening one leaves the
    // others waiting.
    script = [this, failure](ScriptedViewerSession& s) {
      s.connectGate = std::make_shared<Gate>(loop.get_executor());
      s.connectFailure = failure;
    };
  }

  // A model whose first attempt, to studio:5901, waits in its connect step
  // with a pairing challenge on screen.
  ScriptedViewerSession& connectWaitingForPairing(std::exception_ptr failure, std::optional<bool>* answer) {
    gateConnects(failure);
    makeModel();
    model->connectToHost({DirectTransportMode::zanvoTLS, "studio", 5901});
    // The connect step has to run up to its gate first, since that is where the session is handed
    // the approval handler used next.
    settle();
    auto& s = lastSession();
    // `answer` stays empty as long as the challenge waits on screen; true or false means the
    // handler has returned.
    askApproval(s, challenge("Studio"), answer);
    return s;
  }

  // Asks the session's approval handler, as the session would, and records the answer.
  void askApproval(ScriptedViewerSession& target, zanvo::PairingChallenge c, std::optional<bool>* answer) {
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's frame. Captures would live in the temporary lambda and be gone once the
    // coroutine resumes after a wait. `answer` is a plain pointer, so the caller's optional has to
    // outlive the question.
    asio::co_spawn(
        loop,
        [](zanvo::ApprovalHandler handler, zanvo::PairingChallenge c, std::optional<bool>* answer) -> asio::awaitable<void> {
          *answer = co_await handler(std::move(c));
        }(target.approvalHandler, std::move(c), answer),
        asio::detached);
    settle();
  }
};

TEST_F(ViewerSessionModelTest, NewModelStartsIdleWithTheCreationWarning) {
  auto& m = makeModel("Temporary device identity active");
  EXPECT_EQ(m.state(), State::disconnected());
  EXPECT_EQ(m.discoveryState(), BonjourDiscoveryState::idle());
  EXPECT_TRUE(m.discoveredPeers().empty());
  EXPECT_EQ(m.metrics().activeCodec, "ZRLE");
  EXPECT_EQ(m.videoPreference(), zanvo::VideoCodecPreference::automatic);
  EXPECT_EQ(m.clipboardPolicy(), zanvo::ClipboardPolicy::off);
  EXPECT_TRUE(m.videoDecodingEnabled());
  EXPECT_EQ(m.frameRevision(), 0u);
  // The store reports no persistence error: the creation warning stays.
  EXPECT_EQ(m.persistenceWarning(), "Temporary device identity active");
}

TEST_F(ViewerSessionModelTest, AStoreThatCannotBeReadReplacesTheCreationWarning) {
  const auto folder = scratch.path() / "trust";
  std::filesystem::create_directories(folder);
  // permissions() replaces the whole mode, so folder and file are open to their owner alone,
  // whatever the umask of the test run.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  {
    std::ofstream(folder / "trusted-peers.json") << "{ not json";
  }
  std::filesystem::permissions(folder / "trusted-peers.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Replaces the fixture's store and has to happen before makeModel(), because the model reads the
  // store as it is created.
  trustStore = std::make_shared<zanvo::TrustStore>(loop.get_executor(), folder / "trusted-peers.json");
  auto& m = makeModel("creation warning");
  ASSERT_TRUE(m.persistenceWarning());
  // rfind with position 0 tests for a prefix. What follows is the store's own error text, which is
  // left open here and printed on failure.
  EXPECT_EQ(m.persistenceWarning()->rfind("Failed to load trusted devices: ", 0), 0u) << *m.persistenceWarning();
}

TEST_F(ViewerSessionModelTest, ResetKeepsTheClipboardRevisionAndTheState) {
  auto& m = makeModel();
  auto& s = connectAndAccept();
  deliver(s, E::ClipboardReceived{"hello"});
  // The same text again still counts: the revision goes to 2 although the content is unchanged, so
  // a repeated copy on the host can be noticed.
  deliver(s, E::ClipboardReceived{"hello"});
  EXPECT_EQ(m.lastClipboardReceived(), "hello");
  EXPECT_EQ(m.clipboardReceiveRevision(), 2u);
  const State before = m.state();
  m.resetSessionState();
  EXPECT_FALSE(m.lastClipboardReceived());
  // The revision goes on counting across a reset. If it fell back to 0, a later copy could repeat
  // a number that has already been seen.
  EXPECT_EQ(m.clipboardReceiveRevision(), 2u);
  EXPECT_EQ(m.state(), before);
}

TEST_F(ViewerSessionModelTest, WritingTheSameBannerTwiceNotifiesOnce) {
  auto& m = makeModel();
  // Drops what creating the model has recorded, so that only the banner's writes are counted.
  notifications.clear();
  m.setControlError("Rendering failed");
  m.setControlError("Rendering failed");
  EXPECT_EQ(count(Field::controlError), 1);
  m.dismissControlError();
  // Clearing the banner is a change of value and so makes the second notification.
  EXPECT_EQ(count(Field::controlError), 2);
}

// One way to start a connection: `connect` runs the command, `label` is the name shown while
// connecting, and `call` is the connect call the session must record, with its endpoint and
// options.
struct TargetCase {
  std::string name;
  std::function<void(ViewerSessionModel&)> connect;
  std::string label;
  std::string call;
};

TEST_F(ViewerSessionModelTest, EachTargetKindHasItsLabelAndConnectStep) {
  zanvo::NetworkEndpoint::Service service;
  service.name = "Studio Mac";
  service.type = "_pellimor._tcp";
  service.domain = "local";
  // The ID and the name differ on purpose: the label and the service in the connect call must both
  // use "Studio Mac", not "Studio Mac-ABCD".
  const zanvo::DiscoveredPeer peer{"Studio Mac-ABCD", "Studio Mac", zanvo::NetworkEndpoint{service},
                                   zanvo::ZanvoPlatform::macOS, true, "ABCD"};
  const std::vector<TargetCase> cases = {
      {"bonjour peer", [peer](ViewerSessionModel& m) { m.connectToPeer(peer); }, "Studio Mac",
       "connectDirect service Studio Mac pellimor/1"},
      {"native host trimmed for the endpoint, not the label",
       [](ViewerSessionModel& m) {
         m.connectToHost({DirectTransportMode::zanvoTLS, "  studio.local \n", 5901});
       },
       "  studio.local \n:5901", "connectDirect studio.local:5901 pellimor/1"},
      {"vencrypt",
       [](ViewerSessionModel& m) {
         // The "VeNCrypt " prefix belongs to the label only; the name passed to the session is the
         // bare host and port.
         m.connectToHost({DirectTransportMode::vencryptX509, "10.0.0.7", 5900});
       },
       "VeNCrypt 10.0.0.7:5900", "connectVeNCrypt 10.0.0.7:5900 name=10.0.0.7:5900"},
      {"relay code",
       [](ViewerSessionModel& m) {
         m.connectToRelayTarget({boost::urls::url("https://relay.test/"), "ABCD-2345"});
       },
       "Relay ABCD-2345", "connectRelay https://relay.test/ code=ABCD-2345 expected=none"},
  };
  // With the gates shut no attempt completes, so each case just supersedes the one before it and
  // the state can be checked while connecting.
  gateConnects();
  auto& m = makeModel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.connect(m);
    // Checked before settle(): the command itself sets the state, before its task has run.
    EXPECT_EQ(m.state(), State::connecting(c.label));
    settle();
    const auto& calls = lastSession().calls;
    // Guards the indexing below and also proves that nothing else was sent. Video decoding is set
    // first, then the connect step runs.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "setVideoDecodingEnabled on");
    EXPECT_EQ(calls[1], c.call);
    EXPECT_EQ(lastSession().parameters.clientName, "Scripted Viewer");
  }
}

// A step of the kind the cloud device list passes: it asks its own service
// for a code first, then joins the relay with the device's fingerprint.
TEST_F(ViewerSessionModelTest, AConnectStepOfItsOwnRunsLikeAnyOther) {
  auto& m = makeModel();
  auto codeIssued = std::make_shared<Gate>(loop.get_executor());
  const std::string device(64, 'd');
  // Session, approval handler and callback are taken by value, so they survive the wait inside the
  // coroutine. The captures live in the closure instead, and `device` is read after the wait, so
  // startConnection has to keep the closure until the step is done.
  m.startConnection("Studio iMac", [codeIssued, device](std::shared_ptr<ViewerClientSession> session,
                                                        zanvo::ApprovalHandler approval,
                                                        zanvo::ZanvoClientEventCallback callback) -> asio::awaitable<void> {
    co_await codeIssued->wait();
    boost::urls::url relay("https://relay.test/");
    std::string code = "CODE-1234";
    std::optional<zanvo::DeviceFingerprint> expected = zanvo::DeviceFingerprint(device);
    co_await session->connectRelay(relay, code, expected, std::move(approval), std::move(callback));
  });
  EXPECT_EQ(m.state(), State::connecting("Studio iMac"));
  settle();
  // The session already exists here, but it must not connect before the step has its code.
  EXPECT_TRUE(lastSession().callsStartingWith("connect").empty());
  codeIssued->open();
  settle();
  EXPECT_EQ(lastSession().callsStartingWith("connect"),
            std::vector<std::string>{"connectRelay https://relay.test/ code=CODE-1234 expected=" + device});
  // Even for a step of its own, the connected state comes from the session's event and not from
  // the step returning.
  deliver(lastSession(), connectedEvent(defaultCapabilities(), "Studio iMac"));
  EXPECT_TRUE(m.state().is<State::Connected>());

  // The service's own failure ends the attempt like a session's.
  m.startConnection("Studio iMac", [](std::shared_ptr<ViewerClientSession>, zanvo::ApprovalHandler,
                                      zanvo::ZanvoClientEventCallback) -> asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is then raised when the step is awaited, not when it is called.
    throw std::runtime_error("Sign in to your account again");
    co_return;
  });
  settle();
  EXPECT_EQ(m.state(), State::failed("Sign in to your account again"));
  // The session was never used to connect, yet it is stopped and released like any other.
  EXPECT_EQ(lastSession().stops, 1);
  EXPECT_FALSE(m.activeSession());
}

TEST_F(ViewerSessionModelTest, PortZeroFailsAtOnceAndLeavesDiscoveryRunning) {
  auto& m = makeModel();
  m.startDiscovery();
  // The port is checked before anything is started, so there is no session and no attempt ID. The
  // search goes on, whereas a connection that does start would stop it.
  m.connectToHost({DirectTransportMode::zanvoTLS, "studio.local", 0});
  settle();
  EXPECT_EQ(m.state(), State::failed("Invalid TCP port 0"));
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(m.isDiscoveryRunning());
  EXPECT_EQ(lastDiscovery().stops, 0);
  EXPECT_FALSE(m.activeAttemptID());
}

TEST_F(ViewerSessionModelTest, ANewAttemptSupersedesTheOldOneSilently) {
  gateConnects();
  auto& m = makeModel();
  m.connectToHost({DirectTransportMode::zanvoTLS, "first", 1});
  settle();
  auto& first = session(0);
  // The first one gets up.
  first.connectGate->open();
  settle();
  deliver(first, connectedEvent(defaultCapabilities(), "First"));
  ASSERT_TRUE(m.state().is<State::Connected>());

  m.connectToHost({DirectTransportMode::zanvoTLS, "second", 2});
  // Straight from connected to connecting.
  EXPECT_EQ(m.state(), State::connecting("second:2"));
  settle();
  auto& second = session(1);
  // The old session was stopped before the new connect step began.
  ASSERT_EQ(first.stops, 1);
  // Guards calls[1]; calls[0] is the video decoding switch.
  ASSERT_GE(second.calls.size(), 2u);
  EXPECT_EQ(second.calls[1], "connectDirect second:2 pellimor/1");

  // Its late events change nothing, also a disconnect with a reason.
  deliver(first, E::ClipboardReceived{"late"});
  deliver(first, E::Disconnected{"Host went away"});
  EXPECT_EQ(m.state(), State::connecting("second:2"));
  EXPECT_EQ(m.clipboardReceiveRevision(), 0u);
  // Compares the shared pointers, so this is the second session itself. The first one's disconnect
  // must not have released it.
  EXPECT_EQ(m.activeSession(), sessions[1]);

  deliver(second, connectedEvent(defaultCapabilities(), "Second"));
  EXPECT_EQ(m.state(), State::connected("Second", zanvo::ZanvoPlatform::macOS, true));
}

TEST_F(ViewerSessionModelTest, TwoQuickConnectsLeaveOnlyTheSecondAlive) {
  // The failure is shared by both sessions, but only the second may ever get to report it.
  gateConnects(std::make_exception_ptr(zanvo::TransportError::connectionClosed()));
  auto& m = makeModel();
  m.connectToHost({DirectTransportMode::zanvoTLS, "first", 1});
  // No settle() between the two commands: the first task has not run yet when the second attempt
  // becomes the current one.
  m.connectToHost({DirectTransportMode::zanvoTLS, "second", 2});
  settle();
  // The first task found another attempt current: it stopped its session
  // and never connected (the second task stops it as well: stopping twice
  // is harmless).
  EXPECT_GE(session(0).stops, 1);
  EXPECT_TRUE(session(0).callsStartingWith("connect").empty());
  EXPECT_EQ(m.state(), State::connecting("second:2"));
  session(1).connectGate->open();
  settle();
  // The second attempt's failure is shown, which proves that it was still alive and not cancelled
  // along with the first.
  EXPECT_EQ(m.state(), State::failed(zanvo::TransportError::connectionClosed().what()));
}

TEST_F(ViewerSessionModelTest, AFailedStepIsLoggedRefusesPairingAndKeepsTheAttempt) {
  std::mutex mutex;
  std::vector<zanvo::Logger::Line> lines;
  // The sink appends under a lock, so lines logged from another thread would not corrupt the list.
  zanvo::Logger::setSinkForTesting([&](const zanvo::Logger::Line& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  std::optional<bool> answer;
  auto& s = connectWaitingForPairing(std::make_exception_ptr(zanvo::TransportError::connectionFailed("refused")),
                                     &answer);
  auto& m = *model;
  ASSERT_TRUE(m.pairingQueue().currentChallenge());
  // Kept to show below that a failed step does not clear the attempt ID, while a disconnect does.
  const auto attempt = m.activeAttemptID();
  s.connectGate->open();
  settle();
  // The sink is taken out before the lines are read below without the lock.
  zanvo::Logger::setSinkForTesting(nullptr);
  const std::string message = zanvo::TransportError::connectionFailed("refused").what();
  EXPECT_EQ(m.state(), State::failed(message));
  // False and not empty: the waiting challenge was answered with a refusal, so the handler's
  // coroutine is not left hanging.
  EXPECT_EQ(answer, false);
  EXPECT_FALSE(m.activeSession());
  EXPECT_EQ(m.activeAttemptID(), attempt);
  EXPECT_EQ(s.stops, 1);
  bool logged = false;
  for (const auto& line : lines) {
    // The log line has "<private>" where the state shows the label, here studio:5901, while the
    // error text is logged in full.
    if (line.category == "ViewerModel" && line.level == zanvo::LogLevel::error &&
        line.message == "Connection to <private> failed: " + message) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  // A late disconnect of the failed attempt still applies.
  deliver(s, E::Disconnected{"Closed by host"});
  // The attempt ID is still the current one, so the event passes and its reason replaces the first
  // failure's text.
  EXPECT_EQ(m.state(), State::failed("Closed by host"));
}

TEST_F(ViewerSessionModelTest, DisconnectDuringTheStepCancelsItAndReportsNothing) {
  std::optional<bool> answer;
  auto& s =
      connectWaitingForPairing(std::make_exception_ptr(zanvo::TransportError::connectionFailed("late")), &answer);
  auto& m = *model;
  // The gate is still shut, so the disconnect has to finish without waiting for the connect step.
  run(m.disconnect());
  EXPECT_EQ(m.state(), State::disconnected());
  EXPECT_EQ(answer, false);
  EXPECT_FALSE(m.pairingQueue().currentChallenge());
  // Without an attempt ID, anything the old step still reports counts as out of date.
  EXPECT_FALSE(m.activeAttemptID());
  EXPECT_GE(s.stops, 1);
  // The cancelled step's failure never shows.
  s.connectGate->open();
  settle();
  EXPECT_EQ(m.state(), State::disconnected());
}

TEST_F(ViewerSessionModelTest, DisconnectWithoutSessionStillResets) {
  auto& m = makeModel();
  // Port 0 is a quick way to a failed state that has no session behind it.
  m.connectToHost({DirectTransportMode::zanvoTLS, "studio", 0});
  ASSERT_TRUE(m.state().is<State::Failed>());
  run(m.disconnect());
  EXPECT_EQ(m.state(), State::disconnected());
}

TEST_F(ViewerSessionModelTest, ASucceedingStepRefreshesTrustedPeers) {
  auto& m = makeModel();
  EXPECT_TRUE(m.trustedPeers().empty());
  zanvo::TrustedPeer peer;
  peer.fingerprint = zanvo::DeviceFingerprint(std::string(64, 'b'));
  peer.displayName = "Paired Host";
  // Trusts the peer directly in the store, without telling the model, so its list can only change
  // by being read again. Store and peer are parameters of the coroutine and not captures, which
  // keeps them valid while it waits.
  run([](std::shared_ptr<zanvo::TrustStore> store, zanvo::TrustedPeer peer) -> asio::awaitable<void> {
    co_await store->trust(peer);
  }(trustStore, peer));
  connectAndAccept();
  // ASSERT, since the next line reads the first element.
  ASSERT_EQ(m.trustedPeers().size(), 1u);
  EXPECT_EQ(m.trustedPeers()[0].displayName, "Paired Host");
}

TEST_F(ViewerSessionModelTest, PairingIsAskedOnlyForTheCurrentAttempt) {
  gateConnects();
  auto& m = makeModel();
  m.connectToHost({DirectTransportMode::zanvoTLS, "studio", 5901});
  settle();
  auto& first = lastSession();
  const auto firstHandler = first.approvalHandler;

  std::optional<bool> answer;
  askApproval(first, challenge("Studio"), &answer);
  // The challenge has to be on screen here: the next line dereferences it, and approving with
  // nullopt needs one to answer.
  ASSERT_TRUE(m.pairingQueue().currentChallenge());
  EXPECT_EQ(m.pairingQueue().currentChallenge()->peerDisplayName, "Studio");
  // Nil approves the challenge on screen.
  m.approvePairing(std::nullopt);
  settle();
  EXPECT_EQ(answer, true);
  // Answering it again, or nil with nothing shown, changes nothing.
  const auto answeredID = boost::uuids::random_generator()();
  m.rejectPairing(answeredID);
  m.approvePairing(std::nullopt);
  settle();
  EXPECT_EQ(answer, true);

  // A stale attempt's challenge is refused without being shown.
  m.connectToHost({DirectTransportMode::zanvoTLS, "other", 5901});
  settle();
  std::optional<bool> stale;
  // Uses the first session's handler after the second attempt has become current. The answer must
  // come at once: an empty `stale` would mean that the question is still waiting for the user.
  askApproval(first, challenge("Old"), &stale);
  EXPECT_EQ(stale, false);
  EXPECT_FALSE(m.pairingQueue().currentChallenge());
}

TEST_F(ViewerSessionModelTest, ConnectedSessionTakesTheHostsCapabilities) {
  auto& m = makeModel();
  // The viewer asks for both directions and the host allows only viewer to server. The effective
  // policy becomes the host's narrower one, while the session parameters still carry the full
  // wish, as checked at the end.
  m.setClipboardPolicy(zanvo::ClipboardPolicy::bidirectional);
  auto caps = defaultCapabilities();
  caps.clipboardPolicy = zanvo::ClipboardPolicy::viewerToServer;
  caps.platform = zanvo::ZanvoPlatform::iOS;
  caps.remoteInput = false;
  connectAndAccept(caps);
  // The platform and the input flag come from the capabilities changed above, so defaults cannot
  // pass this check.
  EXPECT_EQ(m.state(), State::connected("Host", zanvo::ZanvoPlatform::iOS, false));
  EXPECT_EQ(m.effectiveClipboardPolicy(), zanvo::ClipboardPolicy::viewerToServer);
  EXPECT_TRUE(m.supportsVideoCodecControl());
  EXPECT_EQ(m.fileBrowser().policy(), zanvo::FileTransferPolicy::readWrite);
  EXPECT_EQ(m.remoteDisplays().size(), 2u);
  EXPECT_EQ(m.activeDisplayID(), 1u);
  EXPECT_EQ(m.metrics().desktopWidth, 640);
  EXPECT_EQ(m.metrics().desktopHeight, 480);
  EXPECT_EQ(lastSession().parameters.requestedClipboard, zanvo::ClipboardPolicy::bidirectional);
  // No preference: nothing sent, the host chooses.
  EXPECT_TRUE(lastSession().callsStartingWith("setVideoMode").empty());
}

TEST_F(ViewerSessionModelTest, RemoteInputChangesOnlyAConnectedState) {
  gateConnects();
  auto& m = makeModel();
  m.connectToHost({DirectTransportMode::zanvoTLS, "studio", 5901});
  settle();
  auto& s = lastSession();
  // A connecting state has no input flag to change, so the event must leave it as it is.
  deliver(s, E::RemoteInputChanged{true});
  EXPECT_EQ(m.state(), State::connecting("studio:5901"));
  deliver(s, connectedEvent(defaultCapabilities()));
  deliver(s, E::RemoteInputChanged{false});
  EXPECT_EQ(m.state(), State::connected("Host", zanvo::ZanvoPlatform::macOS, false));
}

// `connected` tells whether the session reports a connection before its end, and `reason` is the
// text the end carries, if any.
struct DisconnectCase {
  std::string name;
  bool connected;
  std::optional<std::string> reason;
  State expected;
};

TEST_F(ViewerSessionModelTest, TheSessionsEndTurnsIntoFailedOrDisconnected) {
  const std::vector<DisconnectCase> cases = {
      {"connected, no reason", true, std::nullopt, State::disconnected()},
      {"connected, reason", true, "The host stopped sharing", State::failed("The host stopped sharing")},
      {"connecting, no reason", false, std::nullopt, State::connecting("studio:5901")},
      {"connecting, reason", false, "Handshake failed", State::failed("Handshake failed")},
  };
  // The gates stay shut throughout, so no connect step reports a result and the states come from
  // events alone. That is why an end without a reason leaves the third case connecting.
  gateConnects();
  auto& m = makeModel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a new attempt on the same model, whatever state the case before has left.
    m.connectToHost({DirectTransportMode::zanvoTLS, "studio", 5901});
    settle();
    auto& s = lastSession();
    if (c.connected) deliver(s, connectedEvent(defaultCapabilities()));
    deliver(s, E::Disconnected{c.reason});
    EXPECT_EQ(m.state(), c.expected);
    // Holds in all four cases: the session is released even where the state stays connecting.
    EXPECT_FALSE(m.activeSession());
  }
  // A failed state stays failed on a later disconnect without reason.
  m.connectToHost({DirectTransportMode::zanvoTLS, "studio", 5901});
  settle();
  auto& s = lastSession();
  deliver(s, E::Disconnected{"first"});
  deliver(s, E::Disconnected{std::nullopt});
  EXPECT_EQ(m.state(), State::failed("first"));
}

TEST_F(ViewerSessionModelTest, AStaleCompletedDownloadLeavesNoStagingFile) {
  auto& m = makeModel();
  auto& s = connectAndAccept();
  const auto staged = scratch.path() / "staged.tmp";
  std::ofstream(staged) << "bytes";
  zanvo::CompletedFileDownload download{boost::uuids::random_generator()(), "report.pdf", "report.pdf", staged, 5, "00"};
  // After this no browser waits for the download, so nobody else would ever remove the staged
  // file.
  run(m.disconnect());
  deliver(s, E::FileDownloadCompleted{download});
  // The event of the ended attempt is not just dropped: the model deletes the file it names.
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_TRUE(m.fileBrowser().downloadsAwaitingExport().empty());
  // One that is already gone is no error either.
  deliver(s, E::FileDownloadCompleted{download});
}

TEST_F(ViewerSessionModelTest, EventsUpdateCursorDisplaysMetricsAndBanner) {
  auto& m = makeModel();
  auto& s = connectAndAccept();
  zanvo::CursorImage cursor;
  cursor.descriptor.width = 2;
  cursor.descriptor.height = 2;
  // 2 x 2 pixels at 4 bytes each make 16 bytes.
  cursor.bgraPixels = zanvo::Bytes(16, 0xFF);
  deliver(s, E::CursorUpdated{cursor});
  EXPECT_EQ(m.remoteCursor(), cursor);

  zanvo::SessionMetrics metrics;
  metrics.framesDecoded = 12;
  metrics.activeCodec = "H.264";
  deliver(s, E::MetricsUpdated{metrics});
  EXPECT_EQ(m.metrics(), metrics);
  // Changes the codec and the bitrate only; the 12 decoded frames from the update before must
  // survive.
  deliver(s, E::VideoModeUpdated{"HEVC", 8000});
  EXPECT_EQ(m.metrics().activeCodec, "HEVC");
  EXPECT_EQ(m.metrics().targetBitrateKbps, 8000);
  EXPECT_EQ(m.metrics().framesDecoded, 12);
  deliver(s, E::DesktopResized{800, 600});
  EXPECT_EQ(m.metrics().desktopWidth, 800);
  EXPECT_EQ(m.metrics().desktopHeight, 600);

  // The display stays pending until the host answers. An error for "selectDisplay" gives the
  // request up, and a display list naming the active display confirms it.
  m.selectRemoteDisplay(2);
  settle();
  EXPECT_EQ(m.pendingDisplayID(), 2u);
  deliver(s, E::ControlError{"selectDisplay", "Display not available"});
  EXPECT_EQ(m.controlError(), "Display not available");
  EXPECT_FALSE(m.pendingDisplayID());
  m.selectRemoteDisplay(2);
  settle();
  // The active display changes only with this event, not when the request is sent.
  deliver(s, E::DisplaysUpdated{defaultCapabilities().displays, 2});
  EXPECT_EQ(m.activeDisplayID(), 2u);
  EXPECT_FALSE(m.pendingDisplayID());
}

TEST_F(ViewerSessionModelTest, DisplaySwitchRequestsAndTheirFailures) {
  auto& m = makeModel();
  auto& s = connectAndAccept();
  // The active display with nothing pending: nothing is sent, the banner stays.
  m.setControlError("earlier");
  m.selectRemoteDisplay(1);
  settle();
  EXPECT_TRUE(s.callsStartingWith("selectDisplay").empty());
  EXPECT_EQ(m.controlError(), "earlier");
  // Switching back to the active display while another switch is pending.
  m.selectRemoteDisplay(2);
  // Display 1 is still the active one, but a switch to 2 is on its way. Skipping this request
  // would leave the viewer on 2, so both are sent, in order, and the last one is pending.
  m.selectRemoteDisplay(1);
  settle();
  EXPECT_EQ(s.callsStartingWith("selectDisplay"), (std::vector<std::string>{"selectDisplay 2", "selectDisplay 1"}));
  EXPECT_EQ(m.pendingDisplayID(), 1u);
  // A request that is really sent clears the earlier banner, unlike the skipped one above.
  EXPECT_FALSE(m.controlError());

  s.controlFailure = std::make_exception_ptr(zanvo::TransportError::connectionClosed());
  // Here the send itself fails, with no event from the host. The pending display is cleared all
  // the same, and the banner names the action before the error text.
  m.selectRemoteDisplay(2);
  settle();
  EXPECT_FALSE(m.pendingDisplayID());
  EXPECT_EQ(m.controlError(), std::string("Display switch failed: ") + zanvo::TransportError::connectionClosed().what());
}

TEST_F(ViewerSessionModelTest, AFailureAfterReconnectingLeavesTheNewSessionAlone) {
  auto& m = makeModel();
  auto& first = connectAndAccept();
  // The failing sends complete only after the next connection started.
  first.controlGate = std::make_shared<Gate>(loop.get_executor());
  first.controlFailure = std::make_exception_ptr(zanvo::TransportError::connectionClosed());
  // Both commands are held at the old session's gate, so two different failures are due after the
  // reconnect.
  m.selectRemoteDisplay(2);
  m.setVideoPreference(zanvo::VideoCodecPreference::hevc);
  settle();
  connectAndAccept();
  // The same number as the old request on purpose: comparing display numbers alone could not tell
  // the old failure from one of the new session.
  m.selectRemoteDisplay(2);
  settle();
  ASSERT_EQ(m.pendingDisplayID(), 2u);
  first.controlGate->open();
  settle();
  EXPECT_EQ(m.pendingDisplayID(), 2u);
  // Neither the display switch nor the codec change of the old session may put up a banner.
  EXPECT_FALSE(m.controlError());
}

TEST_F(ViewerSessionModelTest, VideoPreferenceIsRecordedAndSentWhenItCan) {
  auto& m = makeModel();
  // Disconnected: only recorded.
  m.setVideoPreference(zanvo::VideoCodecPreference::hevc);
  EXPECT_EQ(m.videoPreference(), zanvo::VideoCodecPreference::hevc);
  // The next connection to a host with codecs sends it once, after `connected`.
  auto& s = connectAndAccept();
  // The whole list is compared, so the recorded preference is sent exactly once per connection.
  EXPECT_EQ(s.callsStartingWith("setVideoMode"), std::vector<std::string>{"setVideoMode hevc"});
  // The current codec again is sent again; auto is sent too.
  m.setVideoPreference(zanvo::VideoCodecPreference::hevc);
  m.setVideoPreference(zanvo::VideoCodecPreference::automatic);
  settle();
  EXPECT_EQ(s.callsStartingWith("setVideoMode"),
            (std::vector<std::string>{"setVideoMode hevc", "setVideoMode hevc", "setVideoMode auto"}));
  s.controlFailure = std::make_exception_ptr(zanvo::TransportError::connectionClosed());
  m.setVideoPreference(zanvo::VideoCodecPreference::h264);
  settle();
  EXPECT_EQ(m.controlError(), std::string("Codec change failed: ") + zanvo::TransportError::connectionClosed().what());
  // A failed send does not take the choice back; it stays recorded for the next connection.
  EXPECT_EQ(m.videoPreference(), zanvo::VideoCodecPreference::h264);

  // A host without codecs gets nothing, at connection or later.
  auto caps = defaultCapabilities();
  // The recorded preference is still h264 here, so a host that had codecs would be sent it on
  // connecting.
  caps.supportedVideoCodecs.clear();
  auto& plain = connectAndAccept(caps);
  m.setVideoPreference(zanvo::VideoCodecPreference::hevc);
  settle();
  EXPECT_TRUE(plain.callsStartingWith("setVideoMode").empty());
}

TEST_F(ViewerSessionModelTest, TheInitialVideoModeFailureNamesTheSelection) {
  // The failure is set by the script, before the connection is up, because the first video mode is
  // sent without any further command.
  script = [](ScriptedViewerSession& s) {
    s.controlFailure = std::make_exception_ptr(zanvo::TransportError::connectionClosed());
  };
  auto& m = makeModel();
  // Needed for the test to work at all: with the automatic preference nothing is sent on
  // connecting, so nothing could fail.
  m.setVideoPreference(zanvo::VideoCodecPreference::h264);
  connectAndAccept();
  // "Codec selection failed" belongs to this first send; a change made later while connected says
  // "Codec change failed".
  EXPECT_EQ(m.controlError(), std::string("Codec selection failed: ") + zanvo::TransportError::connectionClosed().what());
}

}  // namespace
}  // namespace pellimor::testing
