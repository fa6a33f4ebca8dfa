// Two running copies of the application share one trust file: a revocation in
// one must reach a device the other trusted after the first last read it.
#include "ZanvoIdentity/TrustStore.hpp"

#include "ZanvoIdentity/TrustFileFormat.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace zanvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<TrustedPeer> sharedRecordsIn(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto decoded = TrustFileFormat::decode(Bytes(text.begin(), text.end()));
  EXPECT_FALSE(decoded.error) << text;
  return decoded.peers;
}

TEST(TrustStoreSharedFileTest, RevokeReachesADeviceAnotherCopyTrustedAfterThisOneLastReadTheFile) {
  testing::TemporaryDirectory folder;
  const fs::path path = folder.path() / "Pellimor" / "trusted-peers.json";
  IoContextMainActor loop;
  const auto now = TrustedPeer::now();
  const TrustedPeer kept{DeviceFingerprint(std::string(64, '1')), "Kept", now - 1h, now - 1h, true};
  const TrustedPeer late{DeviceFingerprint(std::string(64, '2')), "Late", now, now, true};

  TrustStore thisCopy(loop.executor(), path);
  loop.run(thisCopy.trust(kept), 10s);
  ASSERT_TRUE(loop.run(thisCopy.isTrusted(kept.fingerprint), 10s));
  // The other copy pairs with a device; this one has not looked since.
  TrustStore otherCopy(loop.executor(), path);
  loop.run(otherCopy.trust(late), 10s);

  // The device is forgotten through this copy, before it reads the file again.
  loop.run(thisCopy.revoke(late.fingerprint), 10s);
  EXPECT_EQ(sharedRecordsIn(path), std::vector<TrustedPeer>{kept}) << "the device stays paired in the file";
  EXPECT_FALSE(loop.run(thisCopy.isTrusted(late.fingerprint), 10s));
  EXPECT_FALSE(loop.run(otherCopy.isTrusted(late.fingerprint), 10s)) << "the other copy still admits it";
  TrustStore restarted(loop.executor(), path);
  EXPECT_EQ(loop.run(restarted.allPeers(), 10s), std::vector<TrustedPeer>{kept});
}

}  // namespace
}  // namespace zanvo
