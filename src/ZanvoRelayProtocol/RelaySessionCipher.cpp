/*
 * Turns an X25519 agreement into two ChaCha20-Poly1305 keys and runs frames through OpenSSL's EVP
 * interface. The constructor hashes the session's public inputs into a salt, expands the shared
 * secret once per direction label and assigns the results by role, so one end's send key is the
 * other's receive key. Sealing and opening each build a fresh cipher context from their
 * direction's key and counter, then feed the associated data before the payload. OpenSSL failures
 * surface as RelayCryptoError.
 */
#include "ZanvoRelayProtocol/RelaySessionCipher.hpp"

#include "ZanvoRelayProtocol/RelayCryptoError.hpp"
#include "ZanvoRelayProtocol/RelayLabels.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string_view>

namespace zanvo {

namespace {

// These deleters let unique_ptr own the OpenSSL handles, so each one is released on the throwing
// paths as well as on normal return.
struct CipherDeleter {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextDeleter {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Fetched once: an implicit fetch on every frame would take the provider
// store's lock per seal and open.
const EVP_CIPHER* chacha20Poly1305() {
  // A failed fetch is kept as null too; startCipher checks for that and returns a null context.
  static const std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  return cipher.get();
}

// Holds a byte array and overwrites it on scope exit, including when a later derivation step
// throws.
template <class T>
class Wiped {
 public:
  T value{};
  ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

// SHA-256 over label, viewer fingerprint, server fingerprint, viewer key and server key. The order
// is by role, not by local and remote, because both ends must hash identical bytes to reach the
// same keys.
RelaySessionCipher::Key salt(std::string_view viewerHex, std::string_view serverHex, ByteView viewerKey,
                             ByteView serverKey) {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  RelaySessionCipher::Key digest{};
  unsigned int length = 0;
  const std::string_view label = RelayLabels::keyDerivationSalt;
  const bool ok = context && EVP_DigestInit_ex2(context.get(), EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context.get(), label.data(), label.size()) == 1 &&
                  EVP_DigestUpdate(context.get(), viewerHex.data(), viewerHex.size()) == 1 &&
                  EVP_DigestUpdate(context.get(), serverHex.data(), serverHex.size()) == 1 &&
                  EVP_DigestUpdate(context.get(), viewerKey.data(), viewerKey.size()) == 1 &&
                  EVP_DigestUpdate(context.get(), serverKey.data(), serverKey.size()) == 1 &&
                  EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
  // The agreement itself succeeded; a digest that cannot be computed leaves
  // no usable key, which the caller can only treat as a failed agreement.
  if (!ok) throw RelayCryptoError::invalidPeerPublicKey();
  return digest;
}

// No mode parameter is set, so OpenSSL runs HKDF's full extract-and-expand. Only `info` differs
// between the two calls the constructor makes, and that alone separates the direction keys.
void hkdfSHA256(ByteView secret, ByteView saltBytes, std::string_view info, RelaySessionCipher::Key& output) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, KdfContextDeleter> context(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  // A mutable array because the parameter constructor takes a non-const char pointer; the size 0
  // passed with it makes OpenSSL measure the string itself.
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(saltBytes.data()),
                                        saltBytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (!context || EVP_KDF_derive(context.get(), output.data(), output.size(), params) != 1) {
    throw RelayCryptoError::invalidPeerPublicKey();
  }
}

// Returns null on any failure instead of throwing, so that seal and open can each report their own
// error kind. The 12-byte nonce is the cipher's default length, hence no call to set it.
CipherContext startCipher(const RelaySessionCipher::Key& key, uint64_t counter, bool encrypt) {
  const auto nonce = RelaySessionCipher::nonce(counter);
  CipherContext context(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = chacha20Poly1305();
  if (!context || cipher == nullptr) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex2(context.get(), cipher, key.data(), nonce.data(), nullptr)
                         : EVP_DecryptInit_ex2(context.get(), cipher, key.data(), nonce.data(), nullptr);
  return ok == 1 ? std::move(context) : nullptr;
}

// EVP takes int lengths: larger inputs go through in pieces.
bool update(EVP_CIPHER_CTX* context, uint8_t* out, ByteView in, bool encrypt) {
  // 2^30 fits in an int. An input of 2^30 + 5 bytes goes through as one piece of 2^30 and one of
  // 5; an empty input skips the loop and counts as success.
  constexpr std::size_t piece = std::size_t{1} << 30;
  for (std::size_t offset = 0; offset < in.size(); offset += piece) {
    const int length = static_cast<int>(std::min(piece, in.size() - offset));
    int written = 0;
    // A null `out` tells EVP that the input is associated data: it is authenticated but produces
    // no output.
    const int ok = encrypt ? EVP_EncryptUpdate(context, out ? out + offset : nullptr, &written, in.data() + offset, length)
                           : EVP_DecryptUpdate(context, out ? out + offset : nullptr, &written, in.data() + offset, length);
    if (ok != 1 || written != length) return false;
  }
  return true;
}

}  // namespace

RelaySessionCipher::RelaySessionCipher(const X25519PrivateKey& localEphemeralPrivateKey,
                                       ByteView remoteEphemeralPublicKeyRaw, const DeviceFingerprint& viewerFingerprint,
                                       const DeviceFingerprint& serverFingerprint, SessionRole role) {
  // The agreement comes first: if it throws, no key has been derived yet.
  Wiped<X25519PrivateKey::Raw> secret{localEphemeralPrivateKey.sharedSecret(remoteEphemeralPublicKeyRaw)};
  const ByteView localKey(localEphemeralPrivateKey.publicKeyRaw());
  // Maps local and remote onto viewer and server, so both ends pass the same two keys to salt() in
  // the same order.
  const ByteView viewerKey = role == SessionRole::viewer ? localKey : remoteEphemeralPublicKeyRaw;
  const ByteView serverKey = role == SessionRole::viewer ? remoteEphemeralPublicKeyRaw : localKey;
  const Key saltBytes = salt(viewerFingerprint.sha256Hex(), serverFingerprint.sha256Hex(), viewerKey, serverKey);

  Wiped<Key> viewerToServer;
  Wiped<Key> serverToViewer;
  hkdfSHA256(secret.value, saltBytes, RelayLabels::viewerToServerInfo, viewerToServer.value);
  hkdfSHA256(secret.value, saltBytes, RelayLabels::serverToViewerInfo, serverToViewer.value);
  // The choice is mirrored between the roles. Swapping it on one end only would make every frame
  // fail authentication.
  sendKey_ = role == SessionRole::viewer ? viewerToServer.value : serverToViewer.value;
  receiveKey_ = role == SessionRole::viewer ? serverToViewer.value : viewerToServer.value;
}

RelaySessionCipher::RelaySessionCipher(const Key& sendKey, const Key& receiveKey, uint64_t sendCounter,
                                       uint64_t receiveCounter)
    : sendKey_(sendKey), receiveKey_(receiveKey), sendCounter_(sendCounter), receiveCounter_(receiveCounter) {}

RelaySessionCipher::~RelaySessionCipher() {
  // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized
  // away.
  OPENSSL_cleanse(sendKey_.data(), sendKey_.size());
  OPENSSL_cleanse(receiveKey_.data(), receiveKey_.size());
}

std::array<uint8_t, RelaySessionCipher::nonceBytes> RelaySessionCipher::nonce(uint64_t counter) {
  std::array<uint8_t, nonceBytes> bytes{};
  // Writes the lowest counter byte last. Counter 258 (0x0102) gives bytes[11] = 2 and bytes[10] =
  // 1, with the other ten bytes zero.
  for (std::size_t i = 0; i < 8; ++i) bytes[nonceBytes - 1 - i] = static_cast<uint8_t>(counter >> (8 * i));
  return bytes;
}

Bytes RelaySessionCipher::seal(ByteView plaintext, ByteView associatedData) {
  if (sendCounter_ == exhaustedCounter) throw RelayCryptoError::sequenceNumberExhausted();
  // Taking the number before any step that can fail means no nonce is used twice under one key,
  // which ChaCha20-Poly1305 depends on. The last number used is 2^64-2.
  const uint64_t counter = sendCounter_++;

  CipherContext context = startCipher(sendKey_, counter, /*encrypt=*/true);
  Bytes frame(plaintext.size() + tagBytes);
  int finalLength = 0;
  // The order is fixed by the AEAD interface: associated data, plaintext, final, and only then the
  // tag, which is written right behind the ciphertext. A stream cipher holds nothing back, so the
  // final step must yield 0 bytes.
  const bool ok = context && update(context.get(), nullptr, associatedData, true) &&
                  update(context.get(), frame.data(), plaintext, true) &&
                  EVP_EncryptFinal_ex(context.get(), frame.data() + plaintext.size(), &finalLength) == 1 &&
                  finalLength == 0 &&
                  EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagBytes),
                                      frame.data() + plaintext.size()) == 1;
  if (!ok) throw RelayCryptoError::encryptionFailed();
  return frame;
}

Bytes RelaySessionCipher::open(ByteView frame, ByteView associatedData) {
  if (receiveCounter_ == exhaustedCounter) throw RelayCryptoError::sequenceNumberExhausted();
  // Must precede the subtraction below, which would wrap around for a shorter frame. A frame of
  // exactly 16 bytes is valid and opens to empty plaintext.
  if (frame.size() < tagBytes) throw RelayCryptoError::decryptionFailed();
  const ByteView ciphertext = frame.first(frame.size() - tagBytes);
  std::array<uint8_t, tagBytes> tag{};
  std::copy(frame.end() - tagBytes, frame.end(), tag.begin());

  CipherContext context = startCipher(receiveKey_, receiveCounter_, /*encrypt=*/false);
  Bytes plaintext(ciphertext.size());
  uint8_t finalBlock[16];
  int finalLength = 0;
  // The tag has to be set before the final call, since that is where it is compared. Until then
  // the bytes in `plaintext` are unverified.
  const bool ok =
      context && update(context.get(), nullptr, associatedData, false) &&
      update(context.get(), plaintext.data(), ciphertext, false) &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), finalBlock, &finalLength) == 1;
  if (!ok) {
    // Unauthenticated plaintext never leaves this function.
    if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw RelayCryptoError::decryptionFailed();
  }
  // Reached only by an authentic frame, so a damaged or forged one leaves the expected number in
  // place and the genuine frame can still be opened. After a lost frame the counter stays behind
  // and later frames fail.
  ++receiveCounter_;
  return plaintext;
}

}  // namespace zanvo
