/*
 * Checks how a device identity is created, stored, found again at the next start, and replaced by
 * a temporary one when the keychain fails. An in-memory keychain is told to fail at lookup or at
 * addition, and a log capture shows what was reported. Bootstrapping reports a fallback in its
 * result, while loadOrCreatePersistent either falls back or throws, depending on its last
 * argument. In both cases an item already stored must survive the failure.
 */
#include "ZanvoIdentity/DeviceIdentityStore.hpp"

#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"

#include "LogCapture.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/InMemoryKeychain.hpp"
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace zanvo {
namespace {

const std::string kTag(ZanvoCoreConstants::deviceKeychainTag);

// Gives the key in the form the store itself saves, so a test can plant a well-formed key of the
// wrong kind. OpenSSL allocates the buffer because der starts as null; the bytes are copied out
// before it and the intermediate structure are freed.
Bytes pkcs8Of(const EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

// These values reach beyond the process: the keychain tag, for example, is the name a stored key
// is found under, so with another tag the next start would create a new identity.
TEST(ZanvoCoreConstantsTest, Values) {
  EXPECT_EQ(ZanvoCoreConstants::productName, "Pellimor");
  EXPECT_EQ(ZanvoCoreConstants::bundleIdentifier, "org.pellimor.Pellimor");
  EXPECT_EQ(ZanvoCoreConstants::subsystem, ZanvoCoreConstants::bundleIdentifier);
  EXPECT_EQ(ZanvoCoreConstants::deviceKeychainTag, "org.pellimor.Pellimor.device-identity.p256");
  EXPECT_EQ(ZanvoCoreConstants::fallbackPeerName, "Pellimor Peer");
  EXPECT_EQ(ZanvoCoreConstants::pairingApprovalTimeoutSeconds, 120.0);
}

TEST(DeviceIdentityStoreTest, FirstStartCreatesTheKeyAndLaterStartsFindIt) {
  InMemoryKeychain keychain;
  const auto first = DeviceIdentityStore::bootstrapAppIdentity(keychain, kTag, "Mac");
  const auto second = DeviceIdentityStore::bootstrapAppIdentity(keychain, kTag, "Mac");
  EXPECT_FALSE(first.isEphemeralFallback);
  EXPECT_FALSE(first.persistenceWarning);
  EXPECT_FALSE(second.isEphemeralFallback);
  EXPECT_EQ(keychain.itemCount(), 1u);
  // The key persists but the certificate is made anew at each start. Two starts therefore share a
  // fingerprint and differ in certificate bytes, so a device has to be recognised by the
  // fingerprint.
  EXPECT_EQ(first.identity->fingerprint(), second.identity->fingerprint());
  EXPECT_NE(first.identity->certificateDER(), second.identity->certificateDER());
  EXPECT_EQ(second.identity->commonName(), "Mac");

  // The stored item is the PKCS#8 form of the identity's key.
  const auto lookup = keychain.findPrivateKey(kTag);
  ASSERT_TRUE(lookup.item);
  // The decoder advances the pointer it is given, so it gets this local copy.
  const unsigned char* at = lookup.item->view().data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(lookup.item->size()));
  ASSERT_TRUE(info);
  // The decoded key is an object of its own, so the PKCS#8 structure can be freed right after
  // while the handle keeps the key.
  EVPPKeyPtr stored(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  EXPECT_EQ(DeviceFingerprint::fromSPKIDER(X509SelfSignedBuilder::spkiDER(stored.get())),
            first.identity->fingerprint());
}

// One way for a lookup to fail. The name becomes part of the test's name, so it must be made of
// letters and digits; arrange is a plain function pointer, so its lambdas cannot capture anything.
struct LookupFailure {
  const char* name;
  void (*arrange)(InMemoryKeychain&);
  const char* warning;
};

// GoogleTest finds this by argument type, so it must stay in the same namespace as the struct.
// Without it, failures would print the parameter as raw bytes.
void PrintTo(const LookupFailure& failure, std::ostream* out) { *out << failure.name; }

class DeviceIdentityLookupFailureTest : public ::testing::TestWithParam<LookupFailure> {};

TEST_P(DeviceIdentityLookupFailureTest, BootstrapFallsBackWithTheWarning) {
  InMemoryKeychain keychain;
  const auto stored = DeviceIdentityStore::bootstrapAppIdentity(keychain, kTag, "Mac");
  // The failure is set up only after a good start, so there is a stored identity that the fallback
  // could wrongly reuse or overwrite.
  GetParam().arrange(keychain);

  // Created after the first bootstrap, so that the single line expected below belongs to the
  // failing one.
  testing::LogCapture log;
  const auto bootstrap = DeviceIdentityStore::bootstrapAppIdentity(keychain, kTag, "Mac");
  EXPECT_TRUE(bootstrap.isEphemeralFallback);
  EXPECT_EQ(bootstrap.persistenceWarning, std::string(GetParam().warning));
  EXPECT_NE(bootstrap.identity->fingerprint(), stored.identity->fingerprint());
  EXPECT_EQ(keychain.itemCount(), 1u);  // the stored item is left alone

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].subsystem, "org.pellimor.Pellimor");
  EXPECT_EQ(lines[0].category, "DeviceIdentityStore");
  // The cause is masked in the log, while persistenceWarning carries the status number.
  EXPECT_EQ(lines[0].message, "Keychain identity unavailable (<private>); falling back to temporary key");
}

// Not every case is a failing status: a lookup that succeeds without an item is refused too, and
// its warning shows status 0. An item that cannot be decoded and a key on another curve both end
// in the same status, -26275.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DeviceIdentityLookupFailureTest,
    ::testing::Values(
        LookupFailure{"NotAvailable", [](InMemoryKeychain& k) { k.failLookupsWith(KeychainStatus::notAvailable); },
                      "Temporary device identity active (Keychain unavailable: Keychain lookup failed with OSStatus "
                      "-25291)."},
        LookupFailure{"Locked", [](InMemoryKeychain& k) { k.failLookupsWith(KeychainStatus::interactionNotAllowed); },
                      "Temporary device identity active (Keychain unavailable: Keychain lookup failed with OSStatus "
                      "-25308)."},
        LookupFailure{"SuccessWithoutItem", [](InMemoryKeychain& k) { k.answerLookupsWithoutItem(true); },
                      "Temporary device identity active (Keychain unavailable: Keychain lookup failed with OSStatus "
                      "0)."},
        LookupFailure{"UndecodableItem", [](InMemoryKeychain& k) { k.putRawItem(kTag, bytesOf("not a key")); },
                      "Temporary device identity active (Keychain unavailable: Keychain lookup failed with OSStatus "
                      "-26275)."},
        LookupFailure{"OtherCurve",
                      [](InMemoryKeychain& k) {
                        // This key decodes without trouble, so only a check of its curve can turn
                        // it down.
                        EVPPKeyPtr p384(EVP_EC_gen("P-384"));
                        k.putRawItem(kTag, pkcs8Of(p384.get()));
                      },
                      "Temporary device identity active (Keychain unavailable: Keychain lookup failed with OSStatus "
                      "-26275)."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceIdentityStoreTest, FailedCreationFallsBackAndStoresNothing) {
  InMemoryKeychain keychain;
  // The lookup still works and finds nothing, so the failure comes from adding the new key, and
  // the warning says "create" instead of "lookup".
  keychain.failAdditionsWith(KeychainStatus::creationFailedWithoutStatus);
  const auto bootstrap = DeviceIdentityStore::bootstrapAppIdentity(keychain, kTag, "Mac");
  EXPECT_TRUE(bootstrap.isEphemeralFallback);
  EXPECT_EQ(bootstrap.persistenceWarning,
            "Temporary device identity active (Keychain unavailable: Keychain create failed with OSStatus -67671).");
  EXPECT_EQ(keychain.itemCount(), 0u);

  // The next start, with a working keychain, stores a key of its own.
  keychain.failAdditionsWith(std::nullopt);
  const auto later = DeviceIdentityStore::bootstrapAppIdentity(keychain, kTag, "Mac");
  EXPECT_FALSE(later.isEphemeralFallback);
  // The temporary key is not adopted later: the device gets a new fingerprint once a key can be
  // stored.
  EXPECT_NE(later.identity->fingerprint(), bootstrap.identity->fingerprint());
}

TEST(DeviceIdentityStoreTest, LoadOrCreateWithFallbackReturnsATemporaryIdentityAfterOneLogLine) {
  InMemoryKeychain keychain;
  keychain.failLookupsWith(KeychainStatus::authFailed);
  {
    // The inner block ends this capture before the second one below begins, so each counts its own
    // lines.
    testing::LogCapture log;
    // The last argument allows the temporary identity; with false, the same failure is thrown as
    // an IdentityError carrying the status and the step that failed.
    const auto identity = DeviceIdentityStore::loadOrCreatePersistent(keychain, kTag, "Mac", true);
    ASSERT_TRUE(identity);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Persistent Keychain lookup failed (<private>); using ephemeral identity");
  }
  try {
    DeviceIdentityStore::loadOrCreatePersistent(keychain, kTag, "Mac", false);
    ADD_FAILURE() << "no error without the fallback";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e, IdentityError::keychainFailure(KeychainStatus::authFailed, "lookup"));
  }

  // The lookup failure has to be cleared first, or the call would stop there and never reach the
  // creation being tested.
  keychain.failLookupsWith(std::nullopt);
  keychain.failAdditionsWith(KeychainStatus::interactionNotAllowed);
  testing::LogCapture log;
  EXPECT_TRUE(DeviceIdentityStore::loadOrCreatePersistent(keychain, kTag, "Mac", true));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "Persistent Keychain creation failed (<private>); using ephemeral identity");
  // Comes after the log checks, so whatever this call logs cannot disturb the count of one.
  EXPECT_THROW(DeviceIdentityStore::loadOrCreatePersistent(keychain, kTag, "Mac", false), IdentityError);
}

TEST(DeviceIdentityStoreTest, EphemeralIdentitiesDifferAndPresentTheirCommonName) {
  // The name has a non-ASCII letter, to show that UTF-8 text comes back unchanged.
  const auto a = DeviceIdentityStore::createEphemeral("Büro");
  const auto b = DeviceIdentityStore::createEphemeral("Büro");
  EXPECT_NE(a->fingerprint(), b->fingerprint());
  EXPECT_EQ(a->commonName(), "Büro");
  // The fingerprint read from the certificate must equal the identity's own, which ties the
  // certificate to the right key.
  EXPECT_EQ(CertificatePublicKeyInfo::fingerprint(a->certificate().get()), a->fingerprint());
  EXPECT_NO_THROW(a->makeSecProtocolIdentity());
}

}  // namespace
}  // namespace zanvo
