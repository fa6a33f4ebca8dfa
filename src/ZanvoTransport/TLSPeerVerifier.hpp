#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/PairingChallenge.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoTransport/ConnectionParameters.hpp"
#include "ZanvoTransport/PairingExchange.hpp"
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
/// identity is refused; then the pairing exchange of `pairingRole` runs on
/// the handshake's `pairingChannel`; a peer in the trust store is admitted
/// and its last-seen time refreshed; any other peer becomes a
/// `PairingChallenge` whose code is bound to this TLS session and to both
/// nonces of the exchange, for the approval handler, raced against the
/// approval time and the peer going away, and is stored once approved.
///
/// The host commits only to a peer it trusts or whose prompt the control
/// has counted (`TLSVerificationControl::beginApproval`, asked before the
/// exchange); a peer the control turns away gets no commitment, no prompt
/// and a log line, and one turned away for the first-contact budget is told
/// so (`PairingRecordType::hostBusy`). Without a control, only the approval
/// handler limits the prompts. `PairingRole::none` (VeNCrypt) runs no
/// exchange and binds the code to the TLS session alone.
class TLSPeerVerifier final : public PeerVerifier {
 public:
  TLSPeerVerifier(DeviceFingerprint localFingerprint, std::shared_ptr<TrustStore> trustStore,
                  std::shared_ptr<PeerCertificateCapture> peerCapture, ApprovalHandler approvalHandler,
                  std::shared_ptr<TLSVerificationControl> verificationControl,
                  std::chrono::steady_clock::duration approvalTimeout,
                  PeerKeyPolicy keyPolicy = PeerKeyPolicy::p256Only, PairingRole pairingRole = PairingRole::none);

  boost::asio::awaitable<std::optional<std::string>> verify(PeerHandshake handshake) override;

  /// The trust evaluation alone: the fingerprint and display name (the
  /// subject's common name, or "Pellimor Peer"), or the refusal's reason.
  static std::variant<EvaluatedPeer, std::string> evaluate(X509* leaf,
                                                           PeerKeyPolicy keyPolicy = PeerKeyPolicy::p256Only);

 private:
  boost::asio::awaitable<std::optional<std::string>> admit(EvaluatedPeer peer, const PeerHandshake& handshake);
  /// Counts this peer's prompt with the control; the refusal's reason when
  /// it may not be shown.
  boost::asio::awaitable<std::optional<std::string>> reservePrompt(const PeerHandshake& handshake);
  /// The exchange of this end's role; the refusal's reason when it fails.
  boost::asio::awaitable<std::optional<std::string>> exchangeNonces(const EvaluatedPeer& peer,
                                                                    const PeerHandshake& handshake,
                                                                    PairingNonces& nonces);
  boost::asio::awaitable<std::optional<std::string>> askPerson(const EvaluatedPeer& peer,
                                                               const PeerHandshake& handshake,
                                                               const PairingNonces& nonces);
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
  PairingRole pairingRole_;
  std::chrono::steady_clock::duration exchangeTimeout_ = pairingExchangeTimeout;
};

}  // namespace zanvo
