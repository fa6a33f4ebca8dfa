#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace zanvo {

/// Owners of the OpenSSL handles the identity module passes around.
struct EVPPKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct EVPMDContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

using EVPPKeyPtr = std::unique_ptr<EVP_PKEY, EVPPKeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EVPMDContextPtr = std::unique_ptr<EVP_MD_CTX, EVPMDContextDeleter>;

/// Shared, immutable forms: the device key and certificate are used by many
/// connections at once.
using SharedPKey = std::shared_ptr<EVP_PKEY>;
using SharedX509 = std::shared_ptr<X509>;

inline SharedPKey sharePKey(EVPPKeyPtr key) { return SharedPKey(key.release(), EVPPKeyDeleter{}); }
inline SharedX509 shareX509(X509Ptr certificate) { return SharedX509(certificate.release(), X509Deleter{}); }

/// True for an elliptic-curve key on P-256 (prime256v1), the one key type devices use.
bool isP256Key(const EVP_PKEY* key);

/// The text of the oldest error on this thread's OpenSSL error queue, or
/// "unknown" when the queue is empty; the queue is cleared either way.
std::string takeOpenSSLErrorText();

}  // namespace zanvo
