#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/PairingNonces.hpp"

#include <boost/uuid/uuid.hpp>

#include <string>

namespace zanvo {

/// A pending first-contact approval, as the approval sheet shows it.
struct PairingChallenge {
  /// This request's identity.
  boost::uuids::uuid id{};
  /// The device asking to pair.
  DeviceFingerprint peerFingerprint;
  /// The name it presents.
  std::string peerDisplayName;
  /// The six-digit code both users compare, "ddd ddd".
  std::string verificationCode;

  PairingChallenge() = default;
  /// Sets `verificationCode` to DeviceFingerprint::pairingCode(localFingerprint,
  /// peerFingerprint, channelBinding): the code of a channel whose peer
  /// takes no part in the pairing exchange (a standard VNC server), which
  /// only this end shows.
  PairingChallenge(boost::uuids::uuid id, DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                   const DeviceFingerprint& localFingerprint, ByteView channelBinding);

  /// Sets `verificationCode` to DeviceFingerprint::pairingCode(localFingerprint,
  /// peerFingerprint, channelBinding, viewer nonce, host nonce): the code of
  /// this one channel after its commit-then-reveal exchange, which the
  /// other end computes equally.
  PairingChallenge(boost::uuids::uuid id, DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                   const DeviceFingerprint& localFingerprint, ByteView channelBinding, const PairingNonces& nonces);

  /// A challenge with a new random id.
  static PairingChallenge make(DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                               const DeviceFingerprint& localFingerprint, ByteView channelBinding);
  static PairingChallenge make(DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                               const DeviceFingerprint& localFingerprint, ByteView channelBinding,
                               const PairingNonces& nonces);

  friend bool operator==(const PairingChallenge&, const PairingChallenge&) = default;
};

}  // namespace zanvo
