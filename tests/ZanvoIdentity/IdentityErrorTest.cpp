/*
 * Pins the exact message of each listed IdentityError factory and the rules for comparing two
 * errors. The texts are compared literally, so changing a word in a message means changing the
 * table here. Accessors for the payload are checked on errors built with known values.
 */
#include "ZanvoIdentity/IdentityError.hpp"

#include <gtest/gtest.h>

namespace zanvo {
namespace {

TEST(IdentityErrorTest, TextsOfEveryCase) {
  // Pairs an error from a factory with its full text; the short payload "r" shows where the
  // argument lands in the message.
  struct Case {
    IdentityError error;
    const char* text;
  } cases[] = {
      {IdentityError::keyGenerationFailed("r"), "Failed to generate P-256 device key: r"},
      {IdentityError::publicKeyExportFailed("r"), "Failed to export device public key: r"},
      {IdentityError::signingFailed("unknown"), "Failed to sign device certificate: unknown"},
      {IdentityError::keychainFailure(-67671, "create"), "Keychain create failed with OSStatus -67671"},
      {IdentityError::keychainFailure(-25291, "lookup"), "Keychain lookup failed with OSStatus -25291"},
      {IdentityError::trustStorePersistenceFailed("trust", "Permission denied"),
       "Trust store trust failed: Permission denied"},
      {IdentityError::invalidPeerCertificate("Invalid certificate SubjectPublicKeyInfo"),
       "Invalid peer TLS certificate: Invalid certificate SubjectPublicKeyInfo"},
      {IdentityError::untrustedPeer("3FA9-C0D1"), "Untrusted peer device 3FA9-C0D1"},
      {IdentityError::pairingRejected("3FA9-C0D1"), "Pairing rejected for device 3FA9-C0D1"},
      {IdentityError::certificateCreationFailed(), "Security.framework rejected generated X.509 certificate"},
      {IdentityError::identityCreationFailed(), "Failed to construct SecIdentity from certificate and private key"},
  };
  // what() returns a C string and is compared by content, not by pointer; description() must give
  // the same text.
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.description(), c.text);
  }
}

TEST(IdentityErrorTest, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(IdentityError::keychainFailure(-1, "lookup"), IdentityError::keychainFailure(-1, "lookup"));
  // A difference in either the status or the operation is enough to make two errors of the same
  // case unequal.
  EXPECT_NE(IdentityError::keychainFailure(-1, "lookup"), IdentityError::keychainFailure(-2, "lookup"));
  EXPECT_NE(IdentityError::keychainFailure(-1, "lookup"), IdentityError::keychainFailure(-1, "create"));
  // The payloads are equal here, so only the case can tell these errors apart.
  EXPECT_NE(IdentityError::untrustedPeer("x"), IdentityError::pairingRejected("x"));
  EXPECT_NE(IdentityError::signingFailed("x"), IdentityError::keyGenerationFailed("x"));
  const auto e = IdentityError::trustStorePersistenceFailed("revoke", "No space left on device");
  EXPECT_EQ(e.operation(), "revoke");
  EXPECT_EQ(e.detail(), "No space left on device");
  // An accessor for a field this case does not carry gives an empty string instead of throwing.
  EXPECT_EQ(e.reason(), "");
  EXPECT_EQ(IdentityError::keychainFailure(7, "create").status(), 7);
  EXPECT_EQ(IdentityError::untrustedPeer("AB-CD").fingerprint(), "AB-CD");
}

}  // namespace
}  // namespace zanvo
