/*
 * Provides the device's identity at start-up: a stored PKCS#8 key is decoded, or a new P-256 key
 * is generated and stored, and makeIdentity wraps either in a fresh certificate. The key alone
 * carries the device's name, because the fingerprint is taken from its public half, so a new
 * certificate at each start does not change it. That is why a failed look-up and a missing key are
 * kept strictly apart. bootstrapAppIdentity does its own falling back, so that it can tell its
 * caller about it.
 */
#include "ZanvoIdentity/DeviceIdentityStore.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/SecretServiceKeychain.hpp"
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoSupport/Log.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

namespace zanvo {

namespace {

// Created at the first message, once even when several threads log at the same time.
const Logger& log() {
  static const Logger logger(std::string(ZanvoCoreConstants::subsystem), "DeviceIdentityStore");
  return logger;
}

struct PKCS8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
using PKCS8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, PKCS8Deleter>;

// Returns null unless the bytes are exactly one PKCS#8 structure with a P-256 key in it. OpenSSL's
// errors stay queued for findKey to clear.
EVPPKeyPtr decodePKCS8(ByteView der) {
  const unsigned char* at = der.data();
  PKCS8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size())));
  if (!info || at != der.data() + der.size()) return nullptr;
  EVPPKeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key || !isP256Key(key.get())) return nullptr;
  return key;
}

// An empty result means failure, which the caller recognises by the size.
SensitiveBytes encodePKCS8(const EVP_PKEY* key) {
  PKCS8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return {};
  SensitiveBytes bytes(Bytes(der, der + length));
  // The buffer was allocated by i2d and holds the private key in the clear, so it is overwritten
  // before it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return bytes;
}

}  // namespace

EVPPKeyPtr DeviceIdentityStore::findKey(Keychain& keychain, std::string_view tag) {
  const KeychainLookup found = keychain.findPrivateKey(tag);
  // Null tells loadOrCreatePersistent to create a key. If a keychain that is locked or out of
  // reach gave null as well, the device would get a new key and with it a new name.
  if (found.status == KeychainStatus::itemNotFound) return nullptr;
  if (found.status != KeychainStatus::success || !found.item) {
    throw IdentityError::keychainFailure(found.status, "lookup");
  }
  EVPPKeyPtr key = decodePKCS8(found.item->view());
  ERR_clear_error();
  // A damaged item is reported, never replaced: the key it held may still be
  // recoverable, and replacing it would change the device's name for good.
  if (!key) throw IdentityError::keychainFailure(KeychainStatus::decode, "lookup");
  return key;
}

std::shared_ptr<const DeviceIdentity> DeviceIdentityStore::makeIdentity(SharedPKey privateKey,
                                                                        std::string_view commonName) {
  BuiltCertificate built = X509SelfSignedBuilder::buildCertificateDER(privateKey.get(), commonName, 10);
  // Reading the finished DER back makes the certificate object match the stored bytes, and shows
  // up an encoding that OpenSSL would not accept.
  const unsigned char* at = built.certificateDER.data();
  X509Ptr parsed(d2i_X509(nullptr, &at, static_cast<long>(built.certificateDER.size())));
  if (!parsed || at != built.certificateDER.data() + built.certificateDER.size()) {
    ERR_clear_error();
    throw IdentityError::certificateCreationFailed();
  }
  SharedX509 certificate = shareX509(std::move(parsed));
  if (X509_check_private_key(certificate.get(), privateKey.get()) != 1) {
    ERR_clear_error();
    throw IdentityError::identityCreationFailed();
  }
  // Copies, because both handles are still needed below; this has to come before they are moved
  // from.
  TLSIdentity tls{certificate, privateKey};
  return std::make_shared<const DeviceIdentity>(std::move(privateKey), std::move(certificate),
                                                std::move(built.certificateDER), std::move(tls),
                                                std::move(built.fingerprint), std::string(commonName));
}

std::shared_ptr<const DeviceIdentity> DeviceIdentityStore::createEphemeral(std::string_view commonName) {
  ERR_clear_error();
  // prime256v1 is OpenSSL's name for P-256, the one curve that decodePKCS8 and verifyTranscript
  // accept. This key is not stored, so its fingerprint ends with the process.
  EVPPKeyPtr key(EVP_EC_gen(SN_X9_62_prime256v1));
  if (!key) throw IdentityError::keyGenerationFailed(takeOpenSSLErrorText());
  return makeIdentity(sharePKey(std::move(key)), commonName);
}

std::shared_ptr<const DeviceIdentity> DeviceIdentityStore::loadOrCreatePersistent(Keychain& keychain,
                                                                                  std::string_view tag,
                                                                                  std::string_view commonName,
                                                                                  bool allowEphemeralFallback) {
  try {
    // makeIdentity is called inside the try, so that a stored key whose certificate cannot be
    // built takes the same way out as a failed look-up. A null key falls through to the creation
    // below.
    if (EVPPKeyPtr existing = findKey(keychain, tag)) return makeIdentity(sharePKey(std::move(existing)), commonName);
  } catch (const IdentityError& e) {
    if (!allowEphemeralFallback) throw;
    log().error("Persistent Keychain lookup failed ({}); using ephemeral identity", logPrivate(e.description()));
    return createEphemeral(commonName);
  }

  ERR_clear_error();
  EVPPKeyPtr created(EVP_EC_gen(SN_X9_62_prime256v1));
  // Starts out as a failure, so a key that could not be generated is handled like one the keychain
  // refused.
  int32_t status = KeychainStatus::creationFailedWithoutStatus;
  if (created) {
    const SensitiveBytes pkcs8 = encodePKCS8(created.get());
    status = pkcs8.size() > 0 ? keychain.addPrivateKey(tag, pkcs8.view()) : KeychainStatus::creationFailedWithoutStatus;
  }
  ERR_clear_error();
  // The identity is built only after the key is stored; otherwise the device would go by a name
  // that the next start could not restore.
  if (status == KeychainStatus::success) return makeIdentity(sharePKey(std::move(created)), commonName);

  const IdentityError failure = IdentityError::keychainFailure(status, "create");
  if (!allowEphemeralFallback) throw failure;
  log().error("Persistent Keychain creation failed ({}); using ephemeral identity", logPrivate(failure.description()));
  return createEphemeral(commonName);
}

DeviceIdentityBootstrap DeviceIdentityStore::bootstrapAppIdentity(Keychain& keychain, std::string_view tag,
                                                                  std::string_view commonName) {
  try {
    // The fallback is switched off here: loadOrCreatePersistent would merely log the failure and
    // return a temporary identity that the caller could not tell from a stored one.
    return {loadOrCreatePersistent(keychain, tag, commonName, false), false, std::nullopt};
  } catch (const IdentityError& e) {
    log().error("Keychain identity unavailable ({}); falling back to temporary key", logPrivate(e.description()));
    DeviceIdentityBootstrap fallback;
    // An exception thrown here is not caught by this handler and reaches the caller: there is then
    // no identity to run with.
    fallback.identity = createEphemeral(commonName);
    fallback.isEphemeralFallback = true;
    fallback.persistenceWarning = "Temporary device identity active (Keychain unavailable: " + e.description() + ").";
    return fallback;
  }
}

DeviceIdentityBootstrap DeviceIdentityStore::bootstrapAppIdentity(std::string_view tag, std::string_view commonName) {
  // A local object is enough, since the identity holds the decoded key and does not refer to the
  // keychain.
  SecretServiceKeychain keychain;
  return bootstrapAppIdentity(keychain, tag, commonName);
}

}  // namespace zanvo
