/*
 * Builds throwaway keys, self-signed certificates and loopback sockets for transport tests, plus
 * coroutines that wait on their results. Both certificate makers return the key, the parsed
 * certificate and its DER bytes together, throwing if a checked step fails. The first delegates
 * building to X509SelfSignedBuilder and parses the result back; the second assembles the
 * certificate through OpenSSL directly, so it can vary the key type.
 */
#include "TestIdentities.hpp"

#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>

namespace asio = boost::asio;

namespace zanvo::testing {

TestCertificate makeTestCertificate(const std::string& commonName, std::chrono::system_clock::duration notBeforeShift,
                                    int validityYears, bool tamper) {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) throw std::runtime_error("key generation failed");
  SharedPKey key(raw, EVPPKeyDeleter{});
  std::array<uint8_t, 16> serial{};
  // The serial is the same on every call: 7, 38, 69 and so on, with the cast wrapping modulo 256,
  // so index 9 gives 286 - 256 = 30.
  for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<uint8_t>(i * 31 + 7);
  auto built = X509SelfSignedBuilder::buildCertificateDER(key.get(), commonName, validityYears,
                                                          std::chrono::system_clock::now() + notBeforeShift, serial);
  Bytes der = built.certificateDER;
  if (tamper) {
    // Only the first match changes, and only its lowest bit: a leading 'A' (0x41) becomes '@'
    // (0x40). The length stays the same, so the DER structure still parses while the signature no
    // longer matches.
    auto at = std::search(der.begin(), der.end(), commonName.begin(), commonName.end());
    if (at == der.end()) throw std::runtime_error("common name not found");
    *at ^= 0x01;
  }
  // d2i_X509 advances the pointer it is given, hence a separate cursor. Parsing after the
  // tampering keeps the certificate object and der in agreement.
  const unsigned char* cursor = der.data();
  X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (parsed == nullptr) throw std::runtime_error("certificate does not parse");
  return {key, SharedX509(parsed, X509Deleter{}), der};
}

TestCertificate makeCertificateWithKeyType(const std::string& keyType, const std::string& commonName) {
  EVP_PKEY* raw = nullptr;
  if (keyType == "P-256" || keyType == "P-384") {
    raw = EVP_EC_gen(keyType.c_str());
  } else if (keyType == "RSA-1024") {
    raw = EVP_RSA_gen(1024);
  } else if (keyType == "RSA-2048") {
    raw = EVP_RSA_gen(2048);
  } else if (keyType == "Ed25519") {
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  // An unrecognised keyType also ends here, because raw is still null.
  if (raw == nullptr) throw std::runtime_error("key generation failed: " + keyType);
  SharedPKey key(raw, EVPPKeyDeleter{});
  X509* made = X509_new();
  SharedX509 certificate(made, X509Deleter{});
  // X.509 versions are encoded from zero, so 2 means v3.
  X509_set_version(made, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(made), 7);
  X509_gmtime_adj(X509_getm_notBefore(made), -3600);
  X509_gmtime_adj(X509_getm_notAfter(made), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(made);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // The issuer is copied from the subject, so the CN entry must be added first.
  X509_set_issuer_name(made, name);
  X509_set_pubkey(made, key.get());
  // Ed25519 does its own hashing, and X509_sign requires a null digest for it.
  const EVP_MD* digest = keyType == "Ed25519" ? nullptr : EVP_sha256();
  if (X509_sign(made, key.get(), digest) == 0) throw std::runtime_error("signing failed: " + keyType);
  // With a null out pointer, i2d_X509 allocates the buffer, which must be released with
  // OPENSSL_free after copying.
  unsigned char* out = nullptr;
  const int length = i2d_X509(made, &out);
  if (length <= 0) throw std::runtime_error("encoding failed: " + keyType);
  Bytes der(out, out + length);
  OPENSSL_free(out);
  return {key, certificate, der};
}

LoopbackListener::LoopbackListener(asio::any_io_executor executor)
    : acceptor(executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

asio::awaitable<asio::ip::tcp::socket> LoopbackListener::accept() {
  co_return co_await acceptor.async_accept(asio::use_awaitable);
}

uint16_t unusedLoopbackPort() {
  asio::io_context context;
  asio::ip::tcp::acceptor probe(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The probe closes on return, so the port is not reserved afterwards.
  return probe.local_endpoint().port();
}

asio::awaitable<void> waitReady(std::shared_ptr<ZanvoConnectionIO> stream, double timeout,
                                std::shared_ptr<TLSVerificationControl> control, bool cancelOnAbort,
                                std::string* out) {
  // Failures become text instead of propagating; out must stay valid until the coroutine finishes.
  try {
    co_await stream->startAndWaitReady(timeout, control, cancelOnAbort);
    *out = "ready";
  } catch (const std::exception& e) {
    *out = e.what();
  }
}

asio::awaitable<void> waitUntil(std::function<bool()> condition, std::chrono::steady_clock::duration limit) {
  // Timing out returns normally, so callers must check the condition again themselves.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition() && std::chrono::steady_clock::now() < end) co_await sleepFor(std::chrono::milliseconds(10));
}

}  // namespace zanvo::testing
