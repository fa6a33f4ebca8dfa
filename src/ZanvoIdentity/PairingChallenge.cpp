/*
 * Builds challenges whose verification code is computed once, at construction, from both
 * fingerprints and the channel binding, with or without the two nonces. The make functions draw a
 * random id and pass everything else on to the matching constructor. The code is not recomputed if
 * a field is changed afterwards.
 */
#include "ZanvoIdentity/PairingChallenge.hpp"

#include <boost/uuid/random_generator.hpp>

#include <utility>

namespace zanvo {

// The code is computed from the member, not the parameter, because the parameter has been moved
// from by then. This relies on peerFingerprint being declared before verificationCode, as members
// are initialised in declaration order.
PairingChallenge::PairingChallenge(boost::uuids::uuid id, DeviceFingerprint peerFingerprint,
                                   std::string peerDisplayName, const DeviceFingerprint& localFingerprint,
                                   ByteView channelBinding)
    : id(id), peerFingerprint(std::move(peerFingerprint)), peerDisplayName(std::move(peerDisplayName)),
      verificationCode(DeviceFingerprint::pairingCode(localFingerprint, this->peerFingerprint, channelBinding)) {}

// The nonces are passed by role, viewer first, rather than as local and peer, so both ends hand
// them over in the same order.
PairingChallenge::PairingChallenge(boost::uuids::uuid id, DeviceFingerprint peerFingerprint,
                                   std::string peerDisplayName, const DeviceFingerprint& localFingerprint,
                                   ByteView channelBinding, const PairingNonces& nonces)
    : id(id), peerFingerprint(std::move(peerFingerprint)), peerDisplayName(std::move(peerDisplayName)),
      verificationCode(DeviceFingerprint::pairingCode(localFingerprint, this->peerFingerprint, channelBinding,
                                                      nonces.viewerNonce, nonces.hostNonce)) {}

namespace {

boost::uuids::uuid freshID() {
  // random_generator reads the system's random source and is not shared
  // between threads, so each challenge makes its own.
  boost::uuids::random_generator generate;
  return generate();
}

}  // namespace

PairingChallenge PairingChallenge::make(DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                                        const DeviceFingerprint& localFingerprint, ByteView channelBinding) {
  return PairingChallenge(freshID(), std::move(peerFingerprint), std::move(peerDisplayName), localFingerprint,
                          channelBinding);
}

// Used once both nonces are known, since the code cannot be completed later.
PairingChallenge PairingChallenge::make(DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                                        const DeviceFingerprint& localFingerprint, ByteView channelBinding,
                                        const PairingNonces& nonces) {
  return PairingChallenge(freshID(), std::move(peerFingerprint), std::move(peerDisplayName), localFingerprint,
                          channelBinding, nonces);
}

}  // namespace zanvo
