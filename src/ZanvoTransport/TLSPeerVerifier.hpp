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

/// Pins the peer of a TLS connection: its certificate must anchor itself
/// (valid self-signature and dates; nothing else in the chain counts); a peer
/// in the trust store is admitted and its last-seen time refreshed; any
/// other peer becomes a `PairingChallenge` for the approval handler, raced
/// against the approval time, and is stored once approved.
class TLSPeerVerifier final : public PeerVerifier {
 public:
  TLSPeerVerifier(DeviceFingerprint localFingerprint, std::shared_ptr<TrustStore> trustStore,
                  std::shared_ptr<PeerCertificateCapture> peerCapture, ApprovalHandler approvalHandler,
                  std::shared_ptr<TLSVerificationControl> verificationControl,
                  std::chrono::steady_clock::duration approvalTimeout);

  boost::asio::awaitable<std::optional<std::string>> verify(
      X509* leaf, STACK_OF(X509) * chain, std::shared_ptr<boost::asio::steady_timer> interrupt) override;

  /// The trust evaluation alone: the fingerprint and display name (the
  /// subject's common name, or "Pellimor Peer"), or the refusal's reason.
  static std::variant<EvaluatedPeer, std::string> evaluate(X509* leaf);

 private:
  boost::asio::awaitable<std::optional<std::string>> admit(EvaluatedPeer peer,
                                                           std::shared_ptr<boost::asio::steady_timer> interrupt);
  boost::asio::awaitable<bool> approvalRace(PairingChallenge challenge,
                                            std::shared_ptr<boost::asio::steady_timer> interrupt);
  bool isCancelled() const { return control_ && control_->isCancelled(); }

  DeviceFingerprint localFingerprint_;
  std::shared_ptr<TrustStore> trustStore_;
  std::shared_ptr<PeerCertificateCapture> peerCapture_;
  ApprovalHandler approvalHandler_;
  std::shared_ptr<TLSVerificationControl> control_;
  std::chrono::steady_clock::duration approvalTimeout_;
};

}  // namespace zanvo
