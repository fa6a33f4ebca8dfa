/*
 * Connects a viewer session to a scripted host inside one test process and tears both down again.
 * Either way of connecting pairs the identities, runs the host's handshake as a task beside the
 * viewer's, then starts RFB and takes the connected event. The two differ in who opens the
 * viewer's TLS stream: the session itself, or the fixture, which wraps it to record writes and
 * heartbeat switches. Sessions are kept in a list so that the destructor can stop them while the
 * loop still runs.
 */
#include "ClientSessionTestSupport.hpp"

#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

namespace asio = boost::asio;

namespace zanvo::testing {

asio::awaitable<void> RecordingStream::send(Bytes data) {
  // The size must be read before the data is moved on. It is noted before the inner send, so a
  // write that fails is counted too.
  writes.push_back(data.size());
  co_await inner_->send(std::move(data));
}

asio::awaitable<void> RecordingStream::setHeartbeatSuspended(bool suspended) {
  heartbeatSuspensions.push_back(suspended);
  co_await inner_->setHeartbeatSuspended(suspended);
}

ClientSessionFixture::~ClientSessionFixture() {
  // Sessions still running are stopped on the loop before it goes.
  try {
    // The list is passed as a parameter, so the coroutine holds its own copy. Errors and a timeout
    // are swallowed below because a destructor must not throw.
    loop.run(
        [](std::vector<std::shared_ptr<ZanvoClientSession>> all) -> asio::awaitable<void> {
          for (auto& session : all) co_await session->stop();
        }(sessions),
        10s);
  } catch (...) {
  }
  // Comes after the sessions are stopped, since joining waits for the work still on the pool.
  cpu.join();
}

// Timing and decode clock are read at this moment, so a test must set them before it connects.
std::shared_ptr<ZanvoClientSession> ClientSessionFixture::makeSession(ClipboardPolicy requested) {
  auto session = ZanvoClientSession::create(loop.executor(), cpu.get_executor(), viewerIdentity, viewerTrust,
                                            "Test Viewer", requested, timing);
  if (decodeClockForSessions) session->setDecodeClockForTesting(decodeClockForSessions);
  sessions.push_back(session);
  return session;
}

// Works through plain pointers: the host and the link must stay alive and in place until this task
// has ended.
asio::awaitable<void> ClientSessionFixture::hostHandshake(ScriptedHost* host, ZanvoHello hello, Link* link) {
  link->hostIO = co_await host->acceptTLS();
  co_await ScriptedHost::sendHello(link->hostIO, hello);
  link->ack = co_await ScriptedHost::readAck(link->hostIO);
}

asio::awaitable<ClientSessionFixture::Link> ClientSessionFixture::connect(ZanvoHello hello, RFBServerInit init,
                                                                          ClipboardPolicy requested) {
  co_await host.pairWith(viewerIdentity, viewerTrust);
  Link link;
  link.session = makeSession(requested);
  // Both ends must run at once, as neither can finish the TLS handshake alone.
  Task hostSide = Task::start(co_await asio::this_coro::executor, hostHandshake(&host, hello, &link));
  NetworkEndpoint endpoint = host.endpoint();
  std::string alpn(ZanvoTLSParameters::defaultALPN);
  ZanvoClientEventCallback callback = events.callback();
  co_await link.session->connectDirect(endpoint, alpn, nullptr, callback);
  co_await hostSide.wait();
  // An error on the host's side stays in the task until it is thrown again here; without this the
  // test would go on with an incomplete link.
  if (hostSide.error()) std::rethrow_exception(hostSide.error());
  link.rfb = std::make_unique<HostRFB>(link.hostIO, init, true, hostAnnouncesContinuousUpdates);
  co_await link.rfb->start();
  auto connected = co_await events.nextOf<ZanvoClientSessionEvent::Connected>();
  EXPECT_EQ(connected.hello, hello);
  EXPECT_EQ(connected.serverInit, init);
  co_return link;
}

}  // namespace zanvo::testing

namespace zanvo::testing {

asio::awaitable<ClientSessionFixture::Link> ClientSessionFixture::connectRecorded(
    ZanvoHello hello, RFBServerInit init, std::shared_ptr<RecordingStream>* recorded, ClipboardPolicy requested) {
  co_await host.pairWith(viewerIdentity, viewerTrust);
  Link link;
  link.session = makeSession(requested);
  Task hostSide = Task::start(co_await asio::this_coro::executor, hostHandshake(&host, hello, &link));
  auto capture = std::make_shared<PeerCertificateCapture>();
  auto control = std::make_shared<TLSVerificationControl>();
  auto parameters = ZanvoTLSParameters::makeParameters(viewerIdentity, viewerTrust, false, capture, nullptr,
                                                       std::string(ZanvoTLSParameters::defaultALPN), control);
  auto tls = ZanvoConnectionIO::create(
      SocketConnection::makeClient(loop.executor(), "127.0.0.1", host.port(), parameters), "test.client");
  co_await tls->startAndWaitReady(10, control, true);
  *recorded = std::make_shared<RecordingStream>(tls);
  std::shared_ptr<ZanvoStreamIO> stream = *recorded;
  // The fingerprint can be read only now, because the capture is filled during the TLS handshake.
  DeviceFingerprint peer = *capture->fingerprint();
  ZanvoClientEventCallback callback = events.callback();
  co_await link.session->connectEstablished(stream, peer, callback);
  co_await hostSide.wait();
  if (hostSide.error()) std::rethrow_exception(hostSide.error());
  link.rfb = std::make_unique<HostRFB>(link.hostIO, init, true, hostAnnouncesContinuousUpdates);
  co_await link.rfb->start();
  auto connected = co_await events.nextOf<ZanvoClientSessionEvent::Connected>();
  EXPECT_EQ(connected.hello, hello);
  co_return link;
}

}  // namespace zanvo::testing
