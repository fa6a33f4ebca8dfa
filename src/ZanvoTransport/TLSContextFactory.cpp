/*
 * Turns one set of options into a ready TLS context: versions first, then suites, session
 * handling, identity, certificate request and application protocol. The returned `TLSContext` also
 * holds the encoded protocol name, which the server callback reads through a raw pointer during
 * later handshakes, so those bytes must live as long as the context and stay unchanged. A checked
 * OpenSSL call that refuses its setting ends in an exception, so a caller gets a complete context
 * or none.
 */
#include "ZanvoTransport/TLSContextFactory.hpp"

#include "ZanvoTransport/TransportError.hpp"

#include <openssl/err.h>

namespace zanvo {

namespace {

[[noreturn]] void failWithOpenSSL(const char* what) {
  // Takes the oldest entry of this thread's OpenSSL queue; the rest is cleared below, since a
  // leftover entry could be mistaken for the failure of a later call.
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw TransportError::connectionFailed(std::string(what) + ": " + text);
}

int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

int selectApplicationProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                              unsigned int inLength, void* arg) {
  const auto* wire = static_cast<const Bytes*>(arg);
  unsigned char* selected = nullptr;
  const int result = SSL_select_next_proto(&selected, outLength, wire->data(), static_cast<unsigned>(wire->size()),
                                           in, inLength);
  // Without a match OpenSSL still points `selected` at a fallback, so the result is checked before
  // `out` is set.
  if (result != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::shared_ptr<TLSContext> TLSContextFactory::make(const TLSContextOptions& options) {
  auto tls = std::make_shared<TLSContext>(options.isServer ? boost::asio::ssl::context::tls_server
                                                           : boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = tls->context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, options.minimumVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, options.maximumVersion) != 1) {
    failWithOpenSSL("TLS version");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (options.minimumVersion < TLS1_3_VERSION &&
      SSL_CTX_set_cipher_list(ctx, std::string(TLSContextFactory::tls12CipherSuites).c_str()) != 1) {
    failWithOpenSSL("TLS 1.2 cipher suites");
  }
  if (options.isServer) {
    // No session is ever resumed (every connection is verified anew), so a
    // ticket is only a message a slow client can stall on after the
    // handshake.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // The option above does not keep TLS 1.3 from sending stateful tickets; a count of zero does.
    if (SSL_CTX_set_num_tickets(ctx, 0) != 1) failWithOpenSSL("session tickets");
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  if (options.certificate) {
    if (SSL_CTX_use_certificate(ctx, options.certificate.get()) != 1) failWithOpenSSL("local certificate");
    if (!options.privateKey || SSL_CTX_use_PrivateKey(ctx, options.privateKey.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      failWithOpenSSL("local key");
    }
  }
  int mode = SSL_VERIFY_NONE;
  if (!options.isServer) mode = SSL_VERIFY_PEER;
  if (options.isServer && (options.requirePeerCertificate || options.requestPeerCertificate)) {
    mode = SSL_VERIFY_PEER;
    if (options.requirePeerCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  SSL_CTX_set_verify(ctx, mode, acceptAnyCertificate);
  if (!options.alpn.empty()) {
    if (options.alpn.size() > 255) throw TransportError::connectionFailed("application protocol name too long");
    // The wire form is one length byte and then the name, so "abc" becomes 3, 'a', 'b', 'c'; hence
    // the limit of 255.
    tls->alpnWire.push_back(static_cast<uint8_t>(options.alpn.size()));
    tls->alpnWire.insert(tls->alpnWire.end(), options.alpn.begin(), options.alpn.end());
    // Unlike the other setters here, `SSL_CTX_set_alpn_protos` returns 0 on success.
    if (options.isServer) {
      SSL_CTX_set_alpn_select_cb(ctx, selectApplicationProtocol, &tls->alpnWire);
    } else if (SSL_CTX_set_alpn_protos(ctx, tls->alpnWire.data(), static_cast<unsigned>(tls->alpnWire.size())) != 0) {
      failWithOpenSSL("application protocol");
    }
  }
  return tls;
}

}  // namespace zanvo
