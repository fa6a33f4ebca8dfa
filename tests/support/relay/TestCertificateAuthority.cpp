/*
 * Creates a throwaway certificate authority and a server certificate signed by it, and hands both
 * out as PEM text with the server's private key. `make` builds the self-signed root first, since
 * the server certificate takes its issuer name, key identifier and signature from it.
 * `serverContext` then loads the server's half into a TLS context, while clients are given the
 * root to trust.
 */
#include "support/relay/TestCertificateAuthority.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace zanvo::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// `value` uses OpenSSL's configuration syntax. The context supplies the certificates that "hash"
// and "keyid" are computed from, so keys and names must be set beforehand. `X509_add_ext` stores a
// copy, which leaves the local extension to be freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value), &X509_EXTENSION_free);
  check(extension != nullptr, "extension");
  check(X509_add_ext(cert, extension.get(), -1) == 1, "add extension");
}

// A null `issuer` makes the certificate its own signer, in which case `issuerKey` must be the
// subject's own key.
CertPtr makeCertificate(EVP_PKEY* subjectKey, const char* commonName, long serial, X509* issuer,
                        EVP_PKEY* issuerKey, bool isCA) {
  CertPtr cert(X509_new(), &X509_free);
  check(cert != nullptr, "certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCA) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields above. Success returns the
  // signature's size, hence the comparison with zero.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string toPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own memory and has no terminator, so it is copied by size before
  // the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string toPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher is given, so the key is written unencrypted and loads without a password.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The serials differ because an issuer must not use one twice. The authority's private key is
// dropped on return, so nothing further can be signed under this root.
TestCertificateAuthority TestCertificateAuthority::make() {
  KeyPtr caKey = makeKey();
  CertPtr ca = makeCertificate(caKey.get(), "Relay Test CA", 1, nullptr, caKey.get(), true);
  KeyPtr serverKey = makeKey();
  CertPtr server = makeCertificate(serverKey.get(), "localhost", 2, ca.get(), caKey.get(), false);
  return TestCertificateAuthority{toPEM(ca.get()), toPEM(server.get()), toPEM(serverKey.get())};
}

boost::asio::ssl::context TestCertificateAuthority::serverContext() const {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  context.use_certificate_chain(boost::asio::buffer(serverCertificatePEM));
  context.use_private_key(boost::asio::buffer(serverPrivateKeyPEM), boost::asio::ssl::context::pem);
  return context;
}

}  // namespace zanvo::testing
