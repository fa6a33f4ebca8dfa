#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoIdentity/PairingChallenge.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoTransport/FirstContactBudget.hpp"
#include "ZanvoTransport/RelayIdentityProof.hpp"
#include "ZanvoTransport/ZanvoRelaySessionIO.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zanvo {

/// Asks the local user whether a device that is not trusted yet may pair.
using RelayApprovalHandler = std::function<boost::asio::awaitable<bool>(PairingChallenge)>;

/// The input of one relay peer authentication.
struct RelayAuthContext {
  /// The freshly created relay stream.
  std::shared_ptr<ZanvoRelaySessionIO> io;
  /// Signs the transcript; its certificate is sent.
  std::shared_ptr<const DeviceIdentity> localIdentity;
  /// Decides trust and records new pairings.
  std::shared_ptr<TrustStore> trustStore;
  /// The peer fingerprint the rendezvous service announced.
  DeviceFingerprint expectedFingerprint;
  /// The 32-byte session transcript (`ZanvoRelaySessionIO::buildTranscript`):
  /// each end signs its role's form of it (`buildRoleTranscript`), and the
  /// verification code is bound to it.
  Bytes transcript;
  /// Empty: a peer that is not trusted yet is refused.
  RelayApprovalHandler approvalHandler;
  /// Limit of the proof exchange; both ends pass 15.
  double networkTimeoutSeconds = 15;
  /// Limits of the user's answer and of the readiness exchange.
  double approvalTimeoutSeconds = ZanvoCoreConstants::pairingApprovalTimeoutSeconds;
  double readinessTimeoutSeconds = ZanvoCoreConstants::pairingApprovalTimeoutSeconds;
  /// Limit of the pairing exchange that follows the proofs.
  double pairingExchangeTimeoutSeconds = 5;
  /// The host's budget of new first-contact prompts on this road (null: no
  /// budget, and always null on the viewer).
  std::shared_ptr<FirstContactBudget> firstContactBudget{};
  /// Which end this is: the host passes `SessionRole::server`. Each end signs
  /// its own role's transcript and accepts only the other role's, so a
  /// wrong role fails every authentication rather than passing one.
  SessionRole localRole = SessionRole::viewer;
};

/// The authenticated peer: the same stream, now bound to a device.
struct RelayVerifiedPeer {
  std::shared_ptr<ZanvoRelaySessionIO> io;
  DeviceFingerprint fingerprint;
  std::string displayName;
};

/// Proves this device to the peer and checks the peer's proof: the
/// signature must verify under the peer's certificate over the other role's
/// transcript, the certificate must be `expectedFingerprint`'s and not this
/// device's own. Then, with a peer that is trusted or that this end may ask
/// about, the commit-then-reveal pairing exchange runs (the host commits and
/// reveals, the viewer answers; a host whose `firstContactBudget` is spent
/// answers a new viewer with `PairingRecordType::hostBusy` instead), and the
/// peer must be trusted or approved now (then it is stored as trusted,
/// remote input allowed); the verification code shown is bound to the
/// session transcript and both nonces. When the peer's proof has
/// `approvalReadinessVersion` 1 the readiness exchange follows; the peer's
/// readiness is read while this end's prompt is open, so a peer that
/// refuses or goes away withdraws the prompt at once. Only on success is the
/// stream opened to session bytes (`ZanvoRelaySessionIO::markAuthenticated`).
///
/// Throws `IdentityError::signingFailed` (before anything is sent);
/// `ControlEnvelopeError` for an envelope that is too large or undecodable;
/// the stream's error; `TransportError::phaseTimeout("relay identity
/// proof")` when proofs are not exchanged within `networkTimeoutSeconds`;
/// `IdentityError::invalidPeerCertificate` for bad Base64 ("Invalid base64
/// encoding in relay identity proof"), a malformed certificate, a bad
/// signature (a reflected proof among them), or a peer with this device's
/// own identity ("Peer presented this device's own identity"); `TransportError::peerIdentityMismatch(expected short code,
/// verified short code)`; `IdentityError::untrustedPeer` without a handler;
/// `IdentityError::pairingRejected` when the user says no or does not answer
/// in time; from the pairing exchange `TransportError::connectionFailed`
/// with `PairingRecord::hostBusyMessage` on a viewer the host turned away
/// (and with "too many new devices asked to pair in the last minute" on that
/// host), `IdentityError::invalidPeerCertificate` with
/// `PairingRecord::mismatchReason` or `outOfOrderReason`, and
/// `TransportError::phaseTimeout("pairing exchange")`; `TransportError::phaseTimeout("peer approval")` and
/// `TransportError::connectionFailed("Peer rejected pairing")` from the
/// readiness exchange; `CancellationError`. The stream is closed on every
/// failure this operation detects itself; otherwise the caller closes it.
boost::asio::awaitable<RelayVerifiedPeer> authenticateRelayPeer(RelayAuthContext context);

/// Sends `proof` as one control envelope, then reads and returns the peer's.
boost::asio::awaitable<RelayIdentityProof> exchangeIdentityProof(RelayIdentityProof proof,
                                                                 std::shared_ptr<ZanvoStreamIO> io);

/// Races `handler` against `timeoutSeconds`: true only when the handler
/// answers yes first and the caller is not cancelled. A handler that throws
/// counts as no. Never throws.
boost::asio::awaitable<bool> awaitApproval(PairingChallenge challenge, RelayApprovalHandler handler,
                                           double timeoutSeconds);

/// `exchangeApprovalReadiness` under a watchdog of `timeoutSeconds`; throws
/// `TransportError::phaseTimeout("peer approval")` when it runs out,
/// `CancellationError` when the caller is cancelled, else the exchange's error.
boost::asio::awaitable<void> confirmApprovalReadiness(std::shared_ptr<ZanvoStreamIO> io, double timeoutSeconds);

/// Sends {"ready": true} and reads the peer's readiness; throws
/// `TransportError::connectionFailed("Peer rejected pairing")` when it says false.
boost::asio::awaitable<void> exchangeApprovalReadiness(std::shared_ptr<ZanvoStreamIO> io);

}  // namespace zanvo
