#include "ZanvoIdentity/PairingChallenge.hpp"

#include <boost/uuid/random_generator.hpp>

#include <utility>

namespace zanvo {

PairingChallenge::PairingChallenge(boost::uuids::uuid id, DeviceFingerprint peerFingerprint,
                                   std::string peerDisplayName, const DeviceFingerprint& localFingerprint)
    : id(id), peerFingerprint(std::move(peerFingerprint)), peerDisplayName(std::move(peerDisplayName)),
      verificationCode(DeviceFingerprint::pairingCode(localFingerprint, this->peerFingerprint)) {}

PairingChallenge PairingChallenge::make(DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                                        const DeviceFingerprint& localFingerprint) {
  // random_generator reads the system's random source and is not shared
  // between threads, so each challenge makes its own.
  boost::uuids::random_generator generate;
  return PairingChallenge(generate(), std::move(peerFingerprint), std::move(peerDisplayName), localFingerprint);
}

}  // namespace zanvo
