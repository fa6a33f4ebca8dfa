#include "ClientSessionTestSupport.hpp"

#include "ZanvoTransport/ZanvoTLSParameters.hpp"

namespace asio = boost::asio;

namespace zanvo::testing {

ClientSessionFixture::~ClientSessionFixture() {
  // Sessions still running are stopped on the loop before it goes.
  try {
    loop.run(
        [](std::vector<std::shared_ptr<ZanvoClientSession>> all) -> asio::awaitable<void> {
          for (auto& session : all) co_await session->stop();
        }(sessions),
        10s);
  } catch (...) {
  }
  cpu.join();
}

std::shared_ptr<ZanvoClientSession> ClientSessionFixture::makeSession(ClipboardPolicy requested) {
  auto session = ZanvoClientSession::create(loop.executor(), cpu.get_executor(), viewerIdentity, viewerTrust,
                                            "Test Viewer", requested, timing);
  sessions.push_back(session);
  return session;
}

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
  Task hostSide = Task::start(co_await asio::this_coro::executor, hostHandshake(&host, hello, &link));
  NetworkEndpoint endpoint = host.endpoint();
  std::string alpn(ZanvoTLSParameters::defaultALPN);
  ZanvoClientEventCallback callback = events.callback();
  co_await link.session->connectDirect(endpoint, alpn, nullptr, callback);
  co_await hostSide.wait();
  if (hostSide.error()) std::rethrow_exception(hostSide.error());
  link.rfb = std::make_unique<HostRFB>(link.hostIO, init, true, hostAnnouncesContinuousUpdates);
  co_await link.rfb->start();
  auto connected = co_await events.nextOf<ZanvoClientSessionEvent::Connected>();
  EXPECT_EQ(connected.hello, hello);
  EXPECT_EQ(connected.serverInit, init);
  co_return link;
}

}  // namespace zanvo::testing
