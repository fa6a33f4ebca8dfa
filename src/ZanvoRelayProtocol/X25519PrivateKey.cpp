/*
 * Makes X25519 key pairs and shared secrets through OpenSSL's EVP interface. Keys are kept as raw
 * bytes; an `EVP_PKEY` is built from them for each operation and freed by its `unique_ptr` on
 * every path out. Both factories derive the public half from the private bytes, so the halves of a
 * returned key match.
 */
#include "ZanvoRelayProtocol/X25519PrivateKey.hpp"

#include "ZanvoRelayProtocol/RelayCryptoError.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace zanvo {

namespace {

struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyContextDeleter {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, PKeyContextDeleter>;

// Gives a null pointer when OpenSSL cannot build the key, so callers test the result before using
// it.
PKey privateKeyObject(const X25519PrivateKey::Raw& raw) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
}

bool publicKeyOf(EVP_PKEY* key, X25519PrivateKey::Raw& publicKey) {
  // In-out value: the buffer's capacity going in, the bytes written coming out; anything but 32
  // counts as failure.
  std::size_t length = publicKey.size();
  return EVP_PKEY_get_raw_public_key(key, publicKey.data(), &length) == 1 && length == publicKey.size();
}

}  // namespace

// Each copy of a key holds its own private bytes and wipes them here. `OPENSSL_cleanse` is used
// because a plain `memset` on dying memory may be optimised away.
X25519PrivateKey::~X25519PrivateKey() { OPENSSL_cleanse(privateKey_.data(), privateKey_.size()); }

X25519PrivateKey X25519PrivateKey::generate() {
  Raw privateKey{};
  if (RAND_bytes(privateKey.data(), static_cast<int>(privateKey.size())) != 1) {
    throw RelayCryptoError::encryptionFailed();
  }
  PKey key = privateKeyObject(privateKey);
  Raw publicKey{};
  const bool ok = key && publicKeyOf(key.get(), publicKey);
  // Built before `ok` is tested so that one wipe of the local scalar serves both outcomes. On
  // failure the throw destroys `result`, whose destructor wipes its copy.
  X25519PrivateKey result(privateKey, publicKey);
  OPENSSL_cleanse(privateKey.data(), privateKey.size());
  if (!ok) throw RelayCryptoError::encryptionFailed();
  return result;
}

X25519PrivateKey X25519PrivateKey::fromRawRepresentation(ByteView raw) {
  // Must come before the copy, which would run past the array for a longer input.
  if (raw.size() != keyBytes) throw RelayCryptoError::invalidPeerPublicKey();
  Raw privateKey{};
  std::copy(raw.begin(), raw.end(), privateKey.begin());
  PKey key = privateKeyObject(privateKey);
  Raw publicKey{};
  const bool ok = key && publicKeyOf(key.get(), publicKey);
  X25519PrivateKey result(privateKey, publicKey);
  OPENSSL_cleanse(privateKey.data(), privateKey.size());
  if (!ok) throw RelayCryptoError::invalidPeerPublicKey();
  return result;
}

X25519PrivateKey::Raw X25519PrivateKey::sharedSecret(ByteView peerPublicKeyRaw) const {
  if (peerPublicKeyRaw.size() != keyBytes) throw RelayCryptoError::invalidPeerPublicKey();
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKeyRaw.data(), peerPublicKeyRaw.size()));
  PKey own = privateKeyObject(privateKey_);
  if (!peer || !own) throw RelayCryptoError::invalidPeerPublicKey();
  PKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  Raw secret{};
  std::size_t length = secret.size();
  // OpenSSL refuses an all-zero result (a low-order peer point), as RFC 7748
  // allows and as peers on other platforms do.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    // The array has no wiping destructor, so whatever the derivation wrote is cleared before the
    // throw.
    OPENSSL_cleanse(secret.data(), secret.size());
    throw RelayCryptoError::invalidPeerPublicKey();
  }
  return secret;
}

}  // namespace zanvo
