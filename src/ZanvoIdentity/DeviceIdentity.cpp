/*
 * Hands the device's key and certificate to TLS, signs relay transcripts with the key and checks
 * the transcripts of peers. Signing and verifying mirror each other: both use SHA-256, and the
 * verifier takes the key from the certificate that comes with the signature. OpenSSL collects
 * errors in a queue per thread, so the methods clear it before they start or after a failure; a
 * leftover entry could otherwise be reported as the reason of a later one.
 */
#include "ZanvoIdentity/DeviceIdentity.hpp"

#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstring>
#include <utility>

namespace zanvo {

namespace {

// d2i_X509 moves `at` past what it has read and does not mind bytes that follow, so the comparison
// is what refuses trailing data.
X509Ptr parseWhole(ByteView der) {
  const unsigned char* at = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (certificate && at != der.data() + der.size()) return nullptr;
  return certificate;
}

std::string subjectSummary(const X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // -1 starts the search at the first entry, so of several common names the first one counts.
  const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  // The name may be stored in another string type. The conversion allocates a UTF-8 buffer, which
  // has to be freed here once it is copied.
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return {};
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace

void TLSIdentity::installInto(SSL_CTX* context) const {
  ERR_clear_error();
  // The certificate goes in before the key: OpenSSL compares a new key with the certificate
  // already set, so replacing an earlier pair in the other order would fail.
  if (!certificate || !privateKey || SSL_CTX_use_certificate(context, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, privateKey.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    throw IdentityError::identityCreationFailed();
  }
}

void TLSIdentity::installInto(SSL* connection) const {
  ERR_clear_error();
  // Affects this connection alone and leaves its SSL_CTX as it was; the order of the calls matters
  // here too.
  if (!certificate || !privateKey || SSL_use_certificate(connection, certificate.get()) != 1 ||
      SSL_use_PrivateKey(connection, privateKey.get()) != 1 || SSL_check_private_key(connection) != 1) {
    ERR_clear_error();
    throw IdentityError::identityCreationFailed();
  }
}

DeviceIdentity::DeviceIdentity(SharedPKey privateKey, SharedX509 certificate, Bytes certificateDER,
                               TLSIdentity secIdentity, DeviceFingerprint fingerprint, std::string commonName)
    : privateKey_(std::move(privateKey)), certificate_(std::move(certificate)),
      certificateDER_(std::move(certificateDER)), secIdentity_(std::move(secIdentity)),
      fingerprint_(std::move(fingerprint)), commonName_(std::move(commonName)) {}

TLSIdentity DeviceIdentity::makeSecProtocolIdentity() const {
  // Compares the public halves, so a mismatched pair shows up here and not in the middle of a
  // handshake.
  if (!secIdentity_.certificate || !secIdentity_.privateKey ||
      X509_check_private_key(secIdentity_.certificate.get(), secIdentity_.privateKey.get()) != 1) {
    ERR_clear_error();
    throw IdentityError::identityCreationFailed();
  }
  return secIdentity_;
}

Bytes DeviceIdentity::signTranscript(ByteView transcript) const {
  ERR_clear_error();
  EVPMDContextPtr context(EVP_MD_CTX_new());
  std::size_t size = 0;
  // With a null buffer EVP_DigestSign reports only the largest size the signature can have: for
  // P-256, two integers of up to 35 bytes and a 2-byte header, 72 in all.
  if (!context || !privateKey_ ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, privateKey_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, transcript.data(), transcript.size()) != 1) {
    throw IdentityError::signingFailed(takeOpenSSLErrorText());
  }
  Bytes signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, transcript.data(), transcript.size()) != 1) {
    throw IdentityError::signingFailed(takeOpenSSLErrorText());
  }
  // `size` now holds the true length, often a byte or two below the maximum; without the cut the
  // signature would end in stray zero bytes.
  signature.resize(size);
  return signature;
}

PeerTranscriptIdentity DeviceIdentity::verifyTranscript(ByteView transcript, ByteView signature,
                                                        ByteView certificateDER) {
  ERR_clear_error();
  X509Ptr certificate = parseWhole(certificateDER);
  // The key is borrowed from `certificate` and must not be freed or used after it.
  EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
  if (!key) {
    ERR_clear_error();
    throw IdentityError::invalidPeerCertificate("Malformed peer X.509 certificate");
  }
  // Only the key type devices use: an RSA or other-curve key in a peer
  // certificate is refused rather than verified with whatever it is.
  if (!isP256Key(key)) {
    ERR_clear_error();
    throw IdentityError::invalidPeerCertificate("Peer transcript signature failed: peer key is not a P-256 ECDSA key");
  }
  EVPMDContextPtr context(EVP_MD_CTX_new());
  // 1 means a match, 0 a mismatch and a negative value an error, with -1 also standing for a
  // failed set-up. The test below has to compare with 1, since a plain truth test would accept -1.
  const int verified =
      context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1
          ? EVP_DigestVerify(context.get(), signature.data(), signature.size(), transcript.data(), transcript.size())
          : -1;
  if (verified != 1) {
    std::string reason = ERR_peek_error() != 0 ? takeOpenSSLErrorText() : "signature mismatch";
    throw IdentityError::invalidPeerCertificate("Peer transcript signature failed: " + reason);
  }
  // Reached only once the signature has matched, so the fingerprint names a key that signed this
  // transcript. The display name is merely what the certificate says of itself.
  PeerTranscriptIdentity peer;
  peer.fingerprint = CertificatePublicKeyInfo::fingerprint(certificate.get());
  peer.displayName = subjectSummary(certificate.get());
  if (peer.displayName.empty()) peer.displayName = std::string(ZanvoCoreConstants::fallbackPeerName);
  return peer;
}

}  // namespace zanvo
