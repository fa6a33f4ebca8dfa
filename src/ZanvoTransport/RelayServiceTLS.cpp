/*
 * Hands out one process-wide TLS client context, built from the system CA store on the first
 * request and replaced when the trust settings change. A replacement is built completely before it
 * is swapped in under the mutex, so callers receive a finished context. Ownership is shared, so a
 * context that has been replaced lives on for those still holding it.
 */
#include "ZanvoTransport/RelayServiceTLS.hpp"

#include "ZanvoTransport/TransportError.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

namespace ssl = boost::asio::ssl;

namespace zanvo {

namespace {

std::mutex contextMutex;
std::shared_ptr<ssl::context> currentContext;

// No CA is loaded here: with peer verification on, the caller must add trust anchors before any
// chain can pass.
std::shared_ptr<ssl::context> makeBaseContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

std::shared_ptr<ssl::context> makeSystemContext() {
  auto context = makeBaseContext();
  boost::system::error_code ec;
  // Without a readable system store every https request fails verification,
  // which is the safe outcome; nothing to report here.
  context->set_default_verify_paths(ec);
  return context;
}

}  // namespace

std::shared_ptr<ssl::context> RelayServiceTLS::context() {
  std::lock_guard lock(contextMutex);
  if (!currentContext) currentContext = makeSystemContext();
  return currentContext;
}

void RelayServiceTLS::useTrustAnchors(const std::string& pem) {
  auto context = makeBaseContext();
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  int added = 0;
  while (bio) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    // Null means the end of the text or a block that cannot be parsed; reading stops at either,
    // keeping the certificates already added.
    if (!cert) break;
    // The store takes its own reference, so the local one is released after each pass.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  // Thrown before the swap, so a failed call leaves the previous context in use.
  if (added == 0) throw TransportError::connectionFailed("No CA certificate in the given trust anchors");
  std::lock_guard lock(contextMutex);
  currentContext = std::move(context);
}

void RelayServiceTLS::useSystemTrust() {
  auto context = makeSystemContext();
  std::lock_guard lock(contextMutex);
  currentContext = std::move(context);
}

}  // namespace zanvo
