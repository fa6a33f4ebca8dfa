#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"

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
  /// peerFingerprint, channelBinding): the code of this one channel, which
  /// the other end of the same channel computes equally.
  PairingChallenge(boost::uuids::uuid id, DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                   const DeviceFingerprint& localFingerprint, ByteView channelBinding);

  /// A challenge with a new random id.
  static PairingChallenge make(DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                               const DeviceFingerprint& localFingerprint, ByteView channelBinding);

  friend bool operator==(const PairingChallenge&, const PairingChallenge&) = default;
};

}  // namespace zanvo
