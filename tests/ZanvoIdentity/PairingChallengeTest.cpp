/*
 * Checks that a pairing challenge shows the same verification code at both ends of a channel, with
 * and without exchanged nonces. Each test builds challenges from fixed fingerprints and channel
 * bytes and compares their codes with DeviceFingerprint::pairingCode and with the challenge the
 * other end would build.
 */
#include "ZanvoIdentity/PairingChallenge.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

TEST(PairingChallengeTest, CarriesTheCodeOfBothFingerprintsOnItsChannelAndANewId) {
  const DeviceFingerprint local(std::string(64, 'a')), peer(std::string(64, 'b'));
  const Bytes channel(32, 0x5A), otherChannel(32, 0xA5);
  const auto first = PairingChallenge::make(peer, "Viewer", local, channel);
  const auto second = PairingChallenge::make(peer, "Viewer", local, channel);
  EXPECT_EQ(first.verificationCode, DeviceFingerprint::pairingCode(local, peer, channel));
  // Swapping the fingerprints gives the same code, so neither end needs to know which of them
  // comes first.
  EXPECT_EQ(first.verificationCode, DeviceFingerprint::pairingCode(peer, local, channel));
  EXPECT_NE(PairingChallenge::make(peer, "Viewer", local, otherChannel).verificationCode, first.verificationCode);
  EXPECT_EQ(first.peerFingerprint, peer);
  EXPECT_EQ(first.peerDisplayName, "Viewer");
  EXPECT_NE(first.id, second.id);
  // All inputs are the same, so the ids alone make these two unequal; reusing the id in the next
  // check restores equality.
  EXPECT_NE(first, second);
  EXPECT_EQ(PairingChallenge(first.id, peer, "Viewer", local, channel), first);
  // The other end of the same channel computes the same code from its side.
  EXPECT_EQ(PairingChallenge::make(local, "Host", peer, channel).verificationCode, first.verificationCode);
}

TEST(PairingChallengeTest, AfterTheExchangeCarriesTheCodeOfBothNonces) {
  const DeviceFingerprint local(std::string(64, 'a')), peer(std::string(64, 'b'));
  const Bytes channel(32, 0x5A);
  // The nonces differ from each other, and unlike the fingerprints they go in by role: viewer
  // first, host second.
  const PairingNonces nonces{Bytes(32, 0x01), Bytes(32, 0x02)};
  const auto challenge = PairingChallenge::make(peer, "Viewer", local, channel, nonces);
  EXPECT_EQ(challenge.verificationCode,
            DeviceFingerprint::pairingCode(local, peer, channel, nonces.viewerNonce, nonces.hostNonce));
  // Not the code of the channel alone, and the other end's equal.
  EXPECT_NE(challenge.verificationCode, PairingChallenge::make(peer, "Viewer", local, channel).verificationCode);
  // The peer and local fingerprints trade places here, but both ends pass the same nonces object,
  // so the roles inside it do not swap.
  EXPECT_EQ(PairingChallenge::make(local, "Host", peer, channel, nonces).verificationCode, challenge.verificationCode);
  EXPECT_EQ(PairingChallenge(challenge.id, peer, "Viewer", local, channel, nonces), challenge);
}

}  // namespace
}  // namespace zanvo
