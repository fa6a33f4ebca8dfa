#include "ZanvoIdentity/PairingChallenge.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

TEST(PairingChallengeTest, CarriesTheCodeOfBothFingerprintsAndANewId) {
  const DeviceFingerprint local(std::string(64, 'a')), peer(std::string(64, 'b'));
  const auto first = PairingChallenge::make(peer, "Viewer", local);
  const auto second = PairingChallenge::make(peer, "Viewer", local);
  EXPECT_EQ(first.verificationCode, DeviceFingerprint::pairingCode(local, peer));
  EXPECT_EQ(first.verificationCode, DeviceFingerprint::pairingCode(peer, local));
  EXPECT_EQ(first.peerFingerprint, peer);
  EXPECT_EQ(first.peerDisplayName, "Viewer");
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first, second);
  EXPECT_EQ(PairingChallenge(first.id, peer, "Viewer", local), first);
  // The other end computes the same code from its side.
  EXPECT_EQ(PairingChallenge::make(local, "Host", peer).verificationCode, first.verificationCode);
}

}  // namespace
}  // namespace zanvo
