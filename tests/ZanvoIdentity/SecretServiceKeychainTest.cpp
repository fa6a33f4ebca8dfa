/*
 * Runs application starts in separate child processes against a private Secret Service and
 * compares what they print. The children share nothing but the keyring, so an equal fingerprint
 * shows that the key was stored and found again. A further test points a child at a bus that does
 * not exist and expects a temporary identity with a warning.
 */
#include "ZanvoIdentity/SecretServiceKeychain.hpp"

#include "SecretServiceSession.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zanvo {
namespace {

const std::string kKeychainTag(ZanvoCoreConstants::deviceKeychainTag);

// One application start: the identity's fingerprint, certificate and state, as lines.
std::string startOnce() {
  const auto bootstrap = DeviceIdentityStore::bootstrapAppIdentity(kKeychainTag, "Mac");
  std::ostringstream out;
  // Readers rely on this order: fingerprint at index 0, certificate at 1, state at 2, warning at
  // 3.
  out << bootstrap.identity->fingerprint().sha256Hex() << '\n'
      << hexLowercase(bootstrap.identity->certificateDER()) << '\n'
      << (bootstrap.isEphemeralFallback ? "ephemeral" : "persistent") << '\n'
      << bootstrap.persistenceWarning.value_or("");
  return out.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline yields no line for an empty tail, so a start without a warning gives three lines and
  // one with a warning gives four.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SecretServiceKeychainTest, TheStoredKeyGivesTheSameFingerprintAcrossStarts) {
  testing::SecretServiceSession session;
  if (!session.ready()) return;

  // Looks before any start has run, to show that the keyring begins empty and that the later key
  // comes from the first start.
  const std::string before = session.runAsNewProcess([] {
    SecretServiceKeychain keychain;
    const auto found = keychain.findPrivateKey(kKeychainTag);
    return std::to_string(found.status) + (found.item ? " item" : " none");
  });
  EXPECT_EQ(before, "-25300 none");

  const auto first = linesOf(session.runAsNewProcess(startOnce));
  const auto second = linesOf(session.runAsNewProcess(startOnce));
  // A child that died returns the single line "crashed", so the size check stops the test before
  // the indexing below and prints that line.
  ASSERT_GE(first.size(), 3u) << (first.empty() ? "" : first[0]);
  ASSERT_GE(second.size(), 3u) << (second.empty() ? "" : second[0]);
  EXPECT_EQ(first[2], "persistent");
  EXPECT_EQ(second[2], "persistent");
  EXPECT_EQ(first[0].size(), 64u);
  EXPECT_EQ(first[0], second[0]);
  // The certificates differ although the key is the same, so it is the fingerprint, not the
  // certificate, that stays stable across starts.
  EXPECT_NE(first[1], second[1]);

  // A second key under the same tag is refused rather than overwriting it.
  const std::string again = session.runAsNewProcess([] {
    SecretServiceKeychain keychain;
    const Bytes junk = bytesOf("junk");
    return std::to_string(keychain.addPrivateKey(kKeychainTag, junk));
  });
  EXPECT_EQ(again, "-25299");
  // One more start still finds the first key, so the refused add left the stored item untouched.
  EXPECT_EQ(linesOf(session.runAsNewProcess(startOnce)).at(0), first[0]);
}

TEST(SecretServiceKeychainTest, NoSecretServiceGivesTheEphemeralFallbackAndItsWarning) {
  testing::TemporaryDirectory root;
  // Nothing creates this socket path, so connecting to the bus fails.
  const std::string absentBus = "unix:path=" + (root.path() / "no-bus").string();
  const auto result = linesOf(testing::SecretServiceSession::runWithBus(absentBus, root.path().string(),
                                                                        root.path().string(), startOnce));
  ASSERT_EQ(result.size(), 4u) << (result.empty() ? "" : result[0]);
  EXPECT_EQ(result[2], "ephemeral");
  EXPECT_EQ(result[3],
            "Temporary device identity active (Keychain unavailable: Keychain lookup failed with OSStatus -25291).");
}

}  // namespace
}  // namespace zanvo
