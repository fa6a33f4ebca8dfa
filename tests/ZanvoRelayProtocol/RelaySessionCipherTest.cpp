/*
 * Tests the encrypted relay channel between a viewer and a host, from X25519 key agreement through
 * key derivation to sealed frames. Each RelaySessionCipher holds a send key and a receive key with
 * a counter for each direction; seal and open take the nonce from the counter and move it on after
 * success. Frames therefore have to be opened in the order they were sealed. Two references built
 * directly on OpenSSL, referenceOpen and referenceKey, check the frame format and the key schedule
 * independently, because two ciphers that shared a mistake would still understand each other.
 */
#include "ZanvoRelayProtocol/RelayCryptoError.hpp"
#include "ZanvoRelayProtocol/RelayLabels.hpp"
#include "ZanvoRelayProtocol/RelaySessionCipher.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace zanvo {
namespace {

// Reads two digits at a time, so "770a" gives the bytes 77 and 0A. An odd last digit would be
// dropped silently, so the text needs an even length.
Bytes fromHex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

const DeviceFingerprint viewerFingerprint("1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809");
const DeviceFingerprint hostFingerprint("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
// Bound into each frame's tag but not sent with it: both ends have to supply the same bytes, or
// open fails.
const Bytes associatedData = bytesOf("pellimor-relay-frameSESSION-1");

// Passes on the RelayCryptoError that f throws. When f throws nothing, the test is marked as
// failed, and the returned encryptionFailed is merely a value no caller here expects. Other
// exception types escape.
template <class F>
RelayCryptoError cipherThrown(F f) {
  try {
    f();
  } catch (const RelayCryptoError& error) {
    return error;
  }
  ADD_FAILURE() << "no RelayCryptoError cipherThrown";
  return RelayCryptoError::encryptionFailed();
}

struct CipherPair {
  RelaySessionCipher viewer;
  RelaySessionCipher host;
};

CipherPair makePair(const DeviceFingerprint& hostViewerFingerprint = viewerFingerprint,
                    const DeviceFingerprint& hostServerFingerprint = hostFingerprint) {
  // New random keys per pair. Each cipher gets its own private key and the other side's raw public
  // key; both take the fingerprints in viewer, host order, and the role decides which derived key
  // is used for sending.
  const auto viewerKey = X25519PrivateKey::generate();
  const auto hostKey = X25519PrivateKey::generate();
  return {RelaySessionCipher(viewerKey, hostKey.publicKeyRaw(), viewerFingerprint, hostFingerprint, SessionRole::viewer),
          RelaySessionCipher(hostKey, viewerKey.publicKeyRaw(), hostViewerFingerprint, hostServerFingerprint,
                             SessionRole::server)};
}

TEST(RelaySessionCipherTest, ViewerAndHostInteroperateInBothDirections) {
  auto [viewer, host] = makePair();
  EXPECT_EQ(viewer.sendKey(), host.receiveKey());
  EXPECT_EQ(viewer.receiveKey(), host.sendKey());
  // Both directions count from zero, so one shared key would use the same nonce twice for
  // different data.
  EXPECT_NE(viewer.sendKey(), viewer.receiveKey());

  for (int i = 0; i < 5; ++i) {
    const Bytes up = bytesOf("viewer frame " + std::to_string(i));
    const Bytes down(1000 + i, static_cast<uint8_t>(i));
    const Bytes upFrame = viewer.seal(up, associatedData);
    // The extra 16 bytes are the Poly1305 tag. The nonce is not sent, because both ends derive it
    // from their own counters.
    EXPECT_EQ(upFrame.size(), up.size() + 16);
    EXPECT_EQ(host.open(upFrame, associatedData), up);
    EXPECT_EQ(viewer.open(host.seal(down, associatedData), associatedData), down);
  }
  // A full-size relay frame.
  const Bytes large(192 * 1024, 0x5C);
  EXPECT_EQ(host.open(viewer.seal(large, associatedData), associatedData), large);
  EXPECT_EQ(viewer.sendCounter(), 6u);
  EXPECT_EQ(host.receiveCounter(), 6u);
  EXPECT_EQ(host.sendCounter(), 5u);
  EXPECT_EQ(viewer.receiveCounter(), 5u);
}

TEST(RelaySessionCipherTest, MismatchedDerivationsNeverOpen) {
  const auto viewerKey = X25519PrivateKey::generate();
  const auto hostKey = X25519PrivateKey::generate();
  auto viewer = RelaySessionCipher(viewerKey, hostKey.publicKeyRaw(), viewerFingerprint, hostFingerprint,
                                   SessionRole::viewer);
  struct Case {
    const char* name;
    RelaySessionCipher other;
  };
  // Each entry differs in one respect from the host that would match the viewer. A changed
  // fingerprint or peer key alters the derived keys; with the same role, both ends send on the
  // same key and neither listens on it.
  Case cases[] = {
      {"same role on both ends",
       RelaySessionCipher(hostKey, viewerKey.publicKeyRaw(), viewerFingerprint, hostFingerprint, SessionRole::viewer)},
      {"fingerprints swapped",
       RelaySessionCipher(hostKey, viewerKey.publicKeyRaw(), hostFingerprint, viewerFingerprint, SessionRole::server)},
      {"another viewer fingerprint",
       RelaySessionCipher(hostKey, viewerKey.publicKeyRaw(), DeviceFingerprint("00"), hostFingerprint,
                          SessionRole::server)},
      {"another peer key",
       RelaySessionCipher(hostKey, X25519PrivateKey::generate().publicKeyRaw(), viewerFingerprint, hostFingerprint,
                          SessionRole::server)},
  };
  const Bytes frame = viewer.seal(bytesOf("hello"), associatedData);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cipherThrown([&] { c.other.open(frame, associatedData); }), RelayCryptoError::decryptionFailed());
    EXPECT_EQ(c.other.receiveCounter(), 0u);
  }
}

TEST(RelaySessionCipherTest, DamagedFramesFailAndConsumeNothing) {
  auto [viewer, host] = makePair();
  const Bytes plaintext = bytesOf("a frame worth protecting");
  const Bytes frame = viewer.seal(plaintext, associatedData);
  // Flips bits 0, 3 and 6 of each byte in turn, so both the ciphertext and the 16 tag bytes at the
  // end are covered.
  for (std::size_t byte = 0; byte < frame.size(); ++byte) {
    for (int bit = 0; bit < 8; bit += 3) {
      Bytes damaged = frame;
      damaged[byte] ^= static_cast<uint8_t>(1 << bit);
      ASSERT_EQ(cipherThrown([&] { host.open(damaged, associatedData); }), RelayCryptoError::decryptionFailed()) << byte;
    }
  }
  EXPECT_EQ(cipherThrown([&] { host.open(frame, bytesOf("pellimor-relay-frameSESSION-2")); }),
            RelayCryptoError::decryptionFailed());
  EXPECT_EQ(cipherThrown([&] { host.open(Bytes(frame.begin(), frame.end() - 1), associatedData); }),
            RelayCryptoError::decryptionFailed());
  // Shorter than a tag, so it has to be refused before the ciphertext length is worked out as size
  // minus 16.
  EXPECT_EQ(cipherThrown([&] { host.open(Bytes(15, 0), associatedData); }), RelayCryptoError::decryptionFailed());
  EXPECT_EQ(cipherThrown([&] { host.open(Bytes(), associatedData); }), RelayCryptoError::decryptionFailed());
  // After all these failures the receive counter is unmoved, and the intact frame still opens. If
  // a bad frame advanced it, one damaged frame would put the two ends out of step for good.
  EXPECT_EQ(host.receiveCounter(), 0u);
  EXPECT_EQ(host.open(frame, associatedData), plaintext);
  EXPECT_EQ(host.receiveCounter(), 1u);
}

TEST(RelaySessionCipherTest, ReplayedAndReorderedFramesFail) {
  auto [viewer, host] = makePair();
  const Bytes first = viewer.seal(bytesOf("one"), associatedData);
  const Bytes second = viewer.seal(bytesOf("two"), associatedData);

  // The host tries counter 0 on a frame sealed with counter 1. The failure leaves the counter
  // alone, so the first frame opens next, its replay fails at counter 1, and the second then
  // succeeds.
  EXPECT_EQ(cipherThrown([&] { host.open(second, associatedData); }), RelayCryptoError::decryptionFailed());
  EXPECT_EQ(host.open(first, associatedData), bytesOf("one"));
  EXPECT_EQ(cipherThrown([&] { host.open(first, associatedData); }), RelayCryptoError::decryptionFailed());
  EXPECT_EQ(host.open(second, associatedData), bytesOf("two"));
  EXPECT_EQ(host.receiveCounter(), 2u);
}

TEST(RelaySessionCipherTest, EmptyPlaintextIsATagOnlyFrame) {
  auto [viewer, host] = makePair();
  const Bytes frame = viewer.seal({}, associatedData);
  EXPECT_EQ(frame.size(), 16u);
  EXPECT_EQ(host.open(frame, associatedData), Bytes());
  EXPECT_EQ(host.receiveCounter(), 1u);
  EXPECT_EQ(host.open(viewer.seal({}, {}), {}), Bytes());
}

// An independent ChaCha20-Poly1305 open with an explicit nonce.
std::optional<Bytes> referenceOpen(const RelaySessionCipher::Key& key, const std::array<uint8_t, 12>& nonce,
                                   ByteView frame, ByteView ad) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // frame has to hold at least the 16 tag bytes. The spare byte keeps out.data() from being null
  // for a tag-only frame, as OpenSSL would take a null output to mean associated data.
  Bytes out(frame.size() - 16 + 1);
  int length = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1) return {};
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1) return {};
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &length, frame.data(), static_cast<int>(frame.size() - 16)) != 1) {
    return {};
  }
  Bytes tag(frame.end() - 16, frame.end());
  // The tag must be set before the final call, which is where it is compared; plaintext is not
  // returned unless that succeeds.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  int finalLength = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &finalLength) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(length + finalLength));
  return out;
}

TEST(RelaySessionCipherTest, NonceIsTheBigEndianFrameCounterAfterFourZeroBytes) {
  EXPECT_EQ(RelaySessionCipher::nonce(0), (std::array<uint8_t, 12>{}));
  EXPECT_EQ(RelaySessionCipher::nonce(1), (std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(RelaySessionCipher::nonce(0x0102030405060708),
            (std::array<uint8_t, 12>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

  auto [viewer, host] = makePair();
  const Bytes first = host.seal(bytesOf("first"), associatedData);
  const Bytes second = host.seal(bytesOf("second"), associatedData);
  // The host's frames are opened outside the cipher here: frame 0 with nonce 0 and frame 1 with
  // nonce 1. The last check shows that the nonce did change between them.
  EXPECT_EQ(referenceOpen(host.sendKey(), RelaySessionCipher::nonce(0), first, associatedData), bytesOf("first"));
  EXPECT_EQ(referenceOpen(host.sendKey(), RelaySessionCipher::nonce(1), second, associatedData), bytesOf("second"));
  EXPECT_EQ(referenceOpen(host.sendKey(), RelaySessionCipher::nonce(0), second, associatedData), std::nullopt);
}

TEST(RelaySessionCipherTest, ExhaustedCountersRefuseToGoOn) {
  const RelaySessionCipher::Key key{1, 2, 3};
  const RelaySessionCipher::Key otherKey{4, 5, 6};
  // Both ends start one step before the limit, with crossed keys, instead of sealing frames until
  // it is reached.
  RelaySessionCipher sender(key, otherKey, RelaySessionCipher::exhaustedCounter - 1, 0);
  RelaySessionCipher receiver(otherKey, key, 0, RelaySessionCipher::exhaustedCounter - 1);

  const Bytes last = sender.seal(bytesOf("last"), associatedData);
  EXPECT_EQ(sender.sendCounter(), RelaySessionCipher::exhaustedCounter);
  // The limit is final for this key: seal throws and leaves the counter where it stands, so a
  // nonce is not used twice.
  EXPECT_EQ(cipherThrown([&] { sender.seal(bytesOf("more"), associatedData); }), RelayCryptoError::sequenceNumberExhausted());
  EXPECT_EQ(sender.sendCounter(), RelaySessionCipher::exhaustedCounter);

  EXPECT_EQ(receiver.open(last, associatedData), bytesOf("last"));
  // The frame is a replay, yet the error is exhaustion and not decryptionFailed, so the counter
  // has to be checked before decrypting.
  EXPECT_EQ(cipherThrown([&] { receiver.open(last, associatedData); }), RelayCryptoError::sequenceNumberExhausted());
  // The receive side of the sender is untouched by its exhausted send side.
  RelaySessionCipher peer(otherKey, key, 0, 0);
  EXPECT_EQ(sender.open(peer.seal(bytesOf("x"), {}), {}), bytesOf("x"));
}

TEST(RelaySessionCipherTest, BadPeerKeysAreRefusedAtConstruction) {
  const auto key = X25519PrivateKey::generate();
  // Three have the wrong length. The last has the right length and is refused too, so a length
  // check is not enough.
  const Bytes candidates[] = {Bytes(31, 9), Bytes(33, 9), Bytes(), Bytes(32, 0)};
  for (const auto& peer : candidates) {
    SCOPED_TRACE(peer.size());
    EXPECT_EQ(cipherThrown([&] { RelaySessionCipher(key, peer, viewerFingerprint, hostFingerprint, SessionRole::viewer); }),
              RelayCryptoError::invalidPeerPublicKey());
  }
}

TEST(X25519PrivateKeyTest, MatchesTheStandardVector) {
  // Fixed keys with known results catch an error that two freshly generated sides would share, and
  // so agree on.
  const auto alice = X25519PrivateKey::fromRawRepresentation(
      fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = X25519PrivateKey::fromRawRepresentation(
      fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(Bytes(alice.publicKeyRaw().begin(), alice.publicKeyRaw().end()),
            fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(Bytes(bob.publicKeyRaw().begin(), bob.publicKeyRaw().end()),
            fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const auto shared = alice.sharedSecret(bob.publicKeyRaw());
  EXPECT_EQ(Bytes(shared.begin(), shared.end()),
            fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(bob.sharedSecret(alice.publicKeyRaw()), shared);
  EXPECT_NE(X25519PrivateKey::generate().publicKeyRaw(), X25519PrivateKey::generate().publicKeyRaw());
}

// The key schedule written out with another OpenSSL interface: SHA-256 salt
// over label, both fingerprint texts and both public keys, then HKDF.
RelaySessionCipher::Key referenceKey(ByteView secret, ByteView salt, std::string_view info) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  RelaySessionCipher::Key key{};
  std::size_t length = key.size();
  // Initialisation has to come before the digest, salt, secret and info are set. The mode is left
  // at its default, which extracts and then expands.
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), key.data(), &length), 1);
  return key;
}

TEST(RelaySessionCipherTest, KeysFollowTheDocumentedSchedule) {
  const auto viewerKey = X25519PrivateKey::generate();
  const auto hostKey = X25519PrivateKey::generate();
  const RelaySessionCipher viewer(viewerKey, hostKey.publicKeyRaw(), viewerFingerprint, hostFingerprint,
                                  SessionRole::viewer);
  // The pieces go in a fixed order, viewer before host for the fingerprints and then for the
  // public keys. The order must not depend on which end computes it; otherwise the two salts would
  // differ.
  Bytes saltInput = bytesOf(RelayLabels::keyDerivationSalt);
  for (const auto& piece : {bytesOf(viewerFingerprint.sha256Hex()), bytesOf(hostFingerprint.sha256Hex()),
                            Bytes(viewerKey.publicKeyRaw().begin(), viewerKey.publicKeyRaw().end()),
                            Bytes(hostKey.publicKeyRaw().begin(), hostKey.publicKeyRaw().end())}) {
    saltInput.insert(saltInput.end(), piece.begin(), piece.end());
  }
  const Bytes salt = sha256(saltInput);
  const auto secret = viewerKey.sharedSecret(hostKey.publicKeyRaw());
  // Secret and salt are the same for both keys; the info label alone separates the two directions.
  EXPECT_EQ(viewer.sendKey(), referenceKey(secret, salt, RelayLabels::viewerToServerInfo));
  EXPECT_EQ(viewer.receiveKey(), referenceKey(secret, salt, RelayLabels::serverToViewerInfo));
}

TEST(RelayLabelsTest, LabelsHaveTheirFixedLengthsAndDiffer) {
  // Key derivation depends on the exact bytes of the salt and info labels, so changing one breaks
  // contact with a peer that still uses the former text.
  EXPECT_EQ(RelayLabels::keyDerivationSalt.size(), 22u);
  EXPECT_EQ(RelayLabels::viewerToServerInfo.size(), 16u);
  EXPECT_EQ(RelayLabels::serverToViewerInfo.size(), 16u);
  EXPECT_NE(RelayLabels::viewerToServerInfo, RelayLabels::serverToViewerInfo);
  EXPECT_EQ(RelayLabels::frame.size(), 20u);
  EXPECT_EQ(RelayLabels::transcript.size(), 29u);
  for (std::string_view label : {RelayLabels::keyDerivationSalt, RelayLabels::viewerToServerInfo,
                                 RelayLabels::serverToViewerInfo, RelayLabels::frame, RelayLabels::transcript}) {
    for (char c : label) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << label;
  }
}

TEST(RelayCryptoErrorTest, Texts) {
  EXPECT_STREQ(RelayCryptoError::invalidPeerPublicKey().what(), "Invalid Curve25519 ephemeral public key");
  EXPECT_STREQ(RelayCryptoError::encryptionFailed().what(), "AEAD frame encryption failed");
  EXPECT_STREQ(RelayCryptoError::decryptionFailed().what(), "AEAD frame authentication or decryption failed");
  EXPECT_STREQ(RelayCryptoError::sequenceNumberExhausted().what(), "AEAD nonce counter exhausted; rekey required");
}

}  // namespace
}  // namespace zanvo
