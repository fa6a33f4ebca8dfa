/*
 * Builds the errors of the identity code, each made of a kind, two text slots and a status, and
 * composes the message at once. The factories decide which slot a value goes into, while describe
 * and the accessors read the slots back by kind, so these have to change together when a kind is
 * added. An accessor asked for something its kind does not carry returns an empty text.
 */
#include "ZanvoIdentity/IdentityError.hpp"

#include <utility>

namespace zanvo {

namespace {

// `second` is the operation for the keychain and trust-store kinds; `first` is a reason, a detail
// or a fingerprint, depending on the kind. Status -26275 with "lookup" gives "Keychain lookup
// failed with OSStatus -26275".
std::string describe(IdentityError::Kind kind, const std::string& first, const std::string& second, int32_t status) {
  using Kind = IdentityError::Kind;
  // Without a default label, compilers can warn about a kind that has no text here; such a kind
  // would end at the empty text below.
  switch (kind) {
    case Kind::keyGenerationFailed:
      return "Failed to generate P-256 device key: " + first;
    case Kind::publicKeyExportFailed:
      return "Failed to export device public key: " + first;
    case Kind::signingFailed:
      return "Failed to sign device certificate: " + first;
    case Kind::keychainFailure:
      return "Keychain " + second + " failed with OSStatus " + std::to_string(status);
    case Kind::trustStorePersistenceFailed:
      return "Trust store " + second + " failed: " + first;
    case Kind::invalidPeerCertificate:
      return "Invalid peer TLS certificate: " + first;
    case Kind::untrustedPeer:
      return "Untrusted peer device " + first;
    case Kind::pairingRejected:
      return "Pairing rejected for device " + first;
    case Kind::certificateCreationFailed:
      return "Security.framework rejected generated X.509 certificate";
    case Kind::identityCreationFailed:
      return "Failed to construct SecIdentity from certificate and private key";
  }
  return {};
}

// The accessors return references, so their empty answer needs an object that outlives the call.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}

}  // namespace

// The message is composed from the members, because the parameters have been moved from by then.
// Members are initialised in the order of their declaration, so message_ has to be declared after
// the other four.
IdentityError::IdentityError(Kind kind, std::string first, std::string second, int32_t status)
    : kind_(kind), first_(std::move(first)), second_(std::move(second)), status_(status),
      message_(describe(kind_, first_, second_, status_)) {}

IdentityError IdentityError::keyGenerationFailed(std::string reason) {
  return {Kind::keyGenerationFailed, std::move(reason), {}, 0};
}
IdentityError IdentityError::publicKeyExportFailed(std::string reason) {
  return {Kind::publicKeyExportFailed, std::move(reason), {}, 0};
}
IdentityError IdentityError::signingFailed(std::string reason) {
  return {Kind::signingFailed, std::move(reason), {}, 0};
}
// The one factory that sets a status; the others store 0.
IdentityError IdentityError::keychainFailure(int32_t status, std::string operation) {
  return {Kind::keychainFailure, {}, std::move(operation), status};
}
// The parameters change places: the detail goes into the first slot and the operation into the
// second, where describe, detail() and operation() look for them.
IdentityError IdentityError::trustStorePersistenceFailed(std::string operation, std::string detail) {
  return {Kind::trustStorePersistenceFailed, std::move(detail), std::move(operation), 0};
}
IdentityError IdentityError::invalidPeerCertificate(std::string reason) {
  return {Kind::invalidPeerCertificate, std::move(reason), {}, 0};
}
IdentityError IdentityError::untrustedPeer(std::string fingerprint) {
  return {Kind::untrustedPeer, std::move(fingerprint), {}, 0};
}
IdentityError IdentityError::pairingRejected(std::string fingerprint) {
  return {Kind::pairingRejected, std::move(fingerprint), {}, 0};
}
IdentityError IdentityError::certificateCreationFailed() { return {Kind::certificateCreationFailed, {}, {}, 0}; }
IdentityError IdentityError::identityCreationFailed() { return {Kind::identityCreationFailed, {}, {}, 0}; }

// The kind is tested first because first_ may hold a fingerprint or a trust-store detail instead.
// A keychain failure has no reason text, just its status and operation.
const std::string& IdentityError::reason() const {
  switch (kind_) {
    case Kind::keyGenerationFailed:
    case Kind::publicKeyExportFailed:
    case Kind::signingFailed:
    case Kind::invalidPeerCertificate:
      return first_;
    default:
      return emptyText();
  }
}

const std::string& IdentityError::fingerprint() const {
  return kind_ == Kind::untrustedPeer || kind_ == Kind::pairingRejected ? first_ : emptyText();
}

const std::string& IdentityError::operation() const {
  return kind_ == Kind::keychainFailure || kind_ == Kind::trustStorePersistenceFailed ? second_ : emptyText();
}

const std::string& IdentityError::detail() const {
  return kind_ == Kind::trustStorePersistenceFailed ? first_ : emptyText();
}

}  // namespace zanvo
