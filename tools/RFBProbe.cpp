#include "RFBProbe.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoRFB/RFBClientStateMachine.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace zanvo::tools {

namespace {

asio::awaitable<bool> approve(std::function<void(const PairingChallenge&)> onChallenge, PairingChallenge challenge) {
  if (onChallenge) onChallenge(challenge);
  co_return true;
}

asio::awaitable<RFBServerInit> readServerInit(std::shared_ptr<ZanvoConnectionIO> stream) {
  RFBClientStateMachine machine(RFBPixelFormat::bgrx32LittleEndian, std::vector<RFBEncoding>{RFBEncoding::raw}, true,
                                RFBHandshakeMode::postVeNCryptTLS);
  for (;;) {
    Bytes chunk = co_await stream->receiveChunk(65536);
    RFBClientStep step = machine.receive(chunk);
    co_await stream->sendBatch(std::move(step.outgoing));
    for (const auto& event : step.events) {
      if (const auto* initialized = event.as<RFBClientEvent::Initialized>()) co_return initialized->serverInit;
    }
  }
}

}  // namespace

asio::awaitable<ProbeResult> probeVeNCrypt(std::string host, uint16_t port,
                                           std::function<void(const PairingChallenge&)> onChallenge) {
  auto executor = co_await asio::this_coro::executor;
  auto identity = DeviceIdentityStore::createEphemeral("rfb-probe");
  auto trustStore = std::make_shared<TrustStore>(executor, std::nullopt);
  auto capture = std::make_shared<PeerCertificateCapture>();
  auto control = std::make_shared<TLSVerificationControl>();
  ApprovalHandler handler = [onChallenge](PairingChallenge challenge) { return approve(onChallenge, challenge); };
  auto parameters = ZanvoTLSParameters::makeVeNCryptClientParameters(identity, trustStore, capture, handler, control);
  auto connection = SocketConnection::makeClient(executor, host, port, parameters);
  auto stream = ZanvoConnectionIO::create(connection, std::string(ZanvoCoreConstants::bundleIdentifier) + ".vencrypt-client");
  std::exception_ptr failure;
  ProbeResult result;
  try {
    co_await stream->startAndWaitReady(10, control, true);
    RFBServerInit init = co_await readServerInit(stream);
    result = ProbeResult{init.name, init.width, init.height};
  } catch (...) {
    failure = std::current_exception();
  }
  control->cancelAll();
  co_await stream->close();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

std::string describe(const ProbeResult& result) {
  return "name=" + result.name + " size=" + std::to_string(result.width) + "x" + std::to_string(result.height);
}

}  // namespace zanvo::tools
