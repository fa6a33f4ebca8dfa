#include "ZanvoIdentity/PairingChallenge.hpp"

#include <boost/uuid/random_generator.hpp>

#include <utility>

namespace zanvo {

PairingChallenge::PairingChallenge(boost::uuids::uuid id, DeviceFingerprint peerFingerprint,
                                   std::string peerDisplayName, const DeviceFingerprint& localFingerprint,
                                   ByteView channelBinding)
    : id(id), peerFingerprint(std::move(peerFingerprint)), peerDisplayName(std::move(peerDisplayName)),
      verificationCode(DeviceFingerprint::pairingCode(localFingerprint, this->peerFingerprint, channelBinding)) {}

PairingChallenge PairingChallenge::make(DeviceFingerprint peerFingerprint, std::string peerDisplayName,
                                        const DeviceFingerprint& localFingerprint, ByteView channelBinding) {
  // random_generator reads the system's random source and is not shared
  // between threads, so each challenge makes its own.
  boost::uuids::random_generator generate;
  return PairingChallenge(generate(), std::move(peerFingerprint), std::move(peerDisplayName), localFingerprint,
                          channelBinding);
}

}  // namespace zanvo
