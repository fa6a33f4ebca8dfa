/*
 * Assembles the settings for three kinds of connection end: native, VeNCrypt server and VeNCrypt
 * client. Each builder fills TLS options, has the factory turn them into a context, and bundles
 * that with TCP options and, where the kind needs them, a peer verifier and a negotiator for the
 * stage before TLS. No connection is opened here and no state is kept between calls.
 */
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include "ZanvoTransport/TLSContextFactory.hpp"
#include "ZanvoTransport/VeNCryptStartTLSNegotiator.hpp"

namespace zanvo {

ConnectionParameters ZanvoTLSParameters::makeParameters(std::shared_ptr<const DeviceIdentity> identity,
                                                        std::shared_ptr<TrustStore> trustStore,
                                                        bool requireClientCertificate,
                                                        std::shared_ptr<PeerCertificateCapture> peerCapture,
                                                        ApprovalHandler approvalHandler, std::string alpn,
                                                        std::shared_ptr<TLSVerificationControl> verificationControl,
                                                        std::chrono::steady_clock::duration approvalTimeout) {
  const TLSIdentity local = identity->makeSecProtocolIdentity();
  TLSContextOptions options;
  // One flag settles three things that must agree: true gives the TLS server that demands a
  // certificate and takes PairingRole::host, false the TLS client that takes PairingRole::viewer.
  options.isServer = requireClientCertificate;
  options.certificate = local.certificate;
  options.privateKey = local.privateKey;
  options.requirePeerCertificate = requireClientCertificate;
  options.alpn = std::move(alpn);
  ConnectionParameters parameters;
  // With keep-alive at 15 s idle, then 3 probes 5 s apart, a silent peer is noticed after roughly
  // 15 + 3 * 5 = 30 s.
  parameters.tcp = TCPOptions{true, true, 15, 5, 3};
  parameters.tls = TLSContextFactory::make(options);
  // Both ends of a native connection run the pairing exchange, the host
  // (the end that asks for the peer's certificate) committing first.
  parameters.verifier = std::make_shared<TLSPeerVerifier>(
      identity->fingerprint(), std::move(trustStore), std::move(peerCapture), std::move(approvalHandler),
      std::move(verificationControl), approvalTimeout, PeerKeyPolicy::p256Only,
      requireClientCertificate ? PairingRole::host : PairingRole::viewer);
  return parameters;
}

ConnectionParameters ZanvoTLSParameters::makeVeNCryptServerParameters(std::shared_ptr<const DeviceIdentity> identity) {
  const TLSIdentity local = identity->makeSecProtocolIdentity();
  TLSContextOptions options;
  options.isServer = true;
  // The native builder leaves this field at its default; both VeNCrypt builders set it, to admit
  // TLS 1.2 peers.
  options.minimumVersion = TLS1_2_VERSION;
  options.certificate = local.certificate;
  options.privateKey = local.privateKey;
  ConnectionParameters parameters;
  parameters.tcp = TCPOptions{true, true, std::nullopt, std::nullopt, std::nullopt};
  parameters.tls = TLSContextFactory::make(options);
  // The side must match the TLS role chosen in isServer, as the client builder pairs Side::client
  // with false.
  parameters.startTLS = std::make_shared<VeNCryptStartTLSNegotiator>(VeNCryptStartTLSNegotiator::Side::server);
  return parameters;
}

ConnectionParameters ZanvoTLSParameters::makeVeNCryptClientParameters(
    std::shared_ptr<const DeviceIdentity> identity, std::shared_ptr<TrustStore> trustStore,
    std::shared_ptr<PeerCertificateCapture> peerCapture, ApprovalHandler approvalHandler,
    std::shared_ptr<TLSVerificationControl> verificationControl, std::chrono::steady_clock::duration approvalTimeout) {
  // The TLS identity is never requested here, so an identity that cannot supply one does not make
  // this builder fail; only its fingerprint is used.
  TLSContextOptions options;
  options.isServer = false;
  options.minimumVersion = TLS1_2_VERSION;
  ConnectionParameters parameters;
  parameters.tcp = TCPOptions{true, true, std::nullopt, std::nullopt, std::nullopt};
  parameters.tls = TLSContextFactory::make(options);
  parameters.startTLS = std::make_shared<VeNCryptStartTLSNegotiator>(VeNCryptStartTLSNegotiator::Side::client);
  // Unlike the native verifier, this one also admits RSA server keys, and it is given no pairing
  // role, so the constructor's default applies.
  parameters.verifier =
      std::make_shared<TLSPeerVerifier>(identity->fingerprint(), std::move(trustStore), std::move(peerCapture),
                                        std::move(approvalHandler), std::move(verificationControl), approvalTimeout,
                                        PeerKeyPolicy::p256OrRSA);
  return parameters;
}

}  // namespace zanvo
