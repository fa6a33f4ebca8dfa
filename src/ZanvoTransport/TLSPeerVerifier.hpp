#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/PairingChallenge.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoTransport/ConnectionParameters.hpp"
#include "ZanvoTransport/PeerCertificateCapture.hpp"
#include "ZanvoTransport/TLSVerificationControl.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zanvo {

/// Asks the user about a peer that is not yet trusted; true approves.
using ApprovalHandler = std::function<boost::asio::awaitable<bool>(PairingChallenge)>;

/// What a peer's certificate says once it has passed the trust evaluation.
struct EvaluatedPeer {
  DeviceFingerprint fingerprint;
  std::string displayName;
};

/// Which public keys a peer's certificate may carry.
enum class PeerKeyPolicy {
  /// Our devices: P-256 only.
  p256Only,
  /// Standard VNC servers met by our viewer: P-256, or RSA of 2048 bits and more.
  p256OrRSA,
};

/// Pins the peer of a TLS connection: its certificate must anchor itself
/// (valid self-signature and dates; nothing else in the chain counts) and
/// carry a key the policy allows; a peer that presents this device's own
/// identity is refused; a peer in the trust store is admitted and its
/// last-seen time refreshed; any other peer becomes a `PairingChallenge`
/// whose code is bound to this TLS session, for the approval handler, raced
/// against the approval time and the peer going away, and is stored once
/// approved. The control, when given, limits the prompts on screen
/// (`TLSVerificationControl::beginApproval`); a peer it turns away is
/// refused without a prompt and logged.
class TLSPeerVerifier final : public PeerVerifier {
 public:
  TLSPeerVerifier(DeviceFingerprint localFingerprint, std::shared_ptr<TrustStore> trustStore,
                  std::shared_ptr<PeerCertificateCapture> peerCapture, ApprovalHandler approvalHandler,
                  std::shared_ptr<TLSVerificationControl> verificationControl,
                  std::chrono::steady_clock::duration approvalTimeout,
                  PeerKeyPolicy keyPolicy = PeerKeyPolicy::p256Only);

  boost::asio::awaitable<std::optional<std::string>> verify(PeerHandshake handshake) override;

  /// The trust evaluation alone: the fingerprint and display name (the
  /// subject's common name, or "Pellimor Peer"), or the refusal's reason.
  static std::variant<EvaluatedPeer, std::string> evaluate(X509* leaf,
                                                           PeerKeyPolicy keyPolicy = PeerKeyPolicy::p256Only);

 private:
  boost::asio::awaitable<std::optional<std::string>> admit(EvaluatedPeer peer, const PeerHandshake& handshake);
  boost::asio::awaitable<bool> approvalRace(PairingChallenge challenge,
                                            std::shared_ptr<boost::asio::steady_timer> interrupt);
  bool isCancelled() const { return control_ && control_->isCancelled(); }

  DeviceFingerprint localFingerprint_;
  std::shared_ptr<TrustStore> trustStore_;
  std::shared_ptr<PeerCertificateCapture> peerCapture_;
  ApprovalHandler approvalHandler_;
  std::shared_ptr<TLSVerificationControl> control_;
  std::chrono::steady_clock::duration approvalTimeout_;
  PeerKeyPolicy keyPolicy_;
};

}  // namespace zanvo
