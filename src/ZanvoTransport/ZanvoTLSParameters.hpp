#pragma once

#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoTransport/ConnectionParameters.hpp"
#include "ZanvoTransport/PeerCertificateCapture.hpp"
#include "ZanvoTransport/TLSPeerVerifier.hpp"
#include "ZanvoTransport/TLSVerificationControl.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace zanvo {

/// The network parameters of native and VeNCrypt connections.
class ZanvoTLSParameters {
 public:
  ZanvoTLSParameters() = delete;

  /// The one application protocol of native connections.
  static constexpr std::string_view defaultALPN = "pellimor/1";

  /// The longest wait for a person's approval of a new peer.
  static constexpr std::chrono::steady_clock::duration pairingApprovalTimeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(ZanvoCoreConstants::pairingApprovalTimeoutSeconds));

  /// Native parameters: TCP no-delay and keep-alive 15 s / 5 s / 3, TLS 1.3
  /// only, the device's certificate, `alpn` offered and required, and the
  /// peer pinned by `TLSPeerVerifier`. `requireClientCertificate` true makes
  /// the host's side (the peer must present a certificate; it commits and
  /// reveals in the pairing exchange), false the viewer's (it answers). A missing `approvalHandler` refuses peers not yet trusted.
  /// Throws the identity's `IdentityError` when it gives no TLS identity, and
  /// `TransportError::connectionFailed` when TLS refuses it.
  static ConnectionParameters makeParameters(std::shared_ptr<const DeviceIdentity> identity,
                                             std::shared_ptr<TrustStore> trustStore, bool requireClientCertificate,
                                             std::shared_ptr<PeerCertificateCapture> peerCapture,
                                             ApprovalHandler approvalHandler, std::string alpn,
                                             std::shared_ptr<TLSVerificationControl> verificationControl,
                                             std::chrono::steady_clock::duration approvalTimeout = pairingApprovalTimeout);

  /// The host's VeNCrypt listener: the VeNCrypt server negotiation below
  /// TLS 1.2-1.3, the device's certificate, no certificate asked of the
  /// viewer, no ALPN. Throws as `makeParameters`.
  static ConnectionParameters makeVeNCryptServerParameters(std::shared_ptr<const DeviceIdentity> identity);

  /// The viewer's VeNCrypt connection: the VeNCrypt client negotiation below
  /// TLS 1.2-1.3, no local certificate, the server verified as in
  /// `makeParameters` (the identity only gives the local fingerprint for
  /// verification codes).
  static ConnectionParameters makeVeNCryptClientParameters(
      std::shared_ptr<const DeviceIdentity> identity, std::shared_ptr<TrustStore> trustStore,
      std::shared_ptr<PeerCertificateCapture> peerCapture, ApprovalHandler approvalHandler,
      std::shared_ptr<TLSVerificationControl> verificationControl,
      std::chrono::steady_clock::duration approvalTimeout = pairingApprovalTimeout);
};

}  // namespace zanvo
