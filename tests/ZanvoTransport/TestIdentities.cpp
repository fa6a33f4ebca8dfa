#include "TestIdentities.hpp"

#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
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
  for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<uint8_t>(i * 31 + 7);
  auto built = X509SelfSignedBuilder::buildCertificateDER(key.get(), commonName, validityYears,
                                                          std::chrono::system_clock::now() + notBeforeShift, serial);
  Bytes der = built.certificateDER;
  if (tamper) {
    auto at = std::search(der.begin(), der.end(), commonName.begin(), commonName.end());
    if (at == der.end()) throw std::runtime_error("common name not found");
    *at ^= 0x01;
  }
  const unsigned char* cursor = der.data();
  X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (parsed == nullptr) throw std::runtime_error("certificate does not parse");
  return {key, SharedX509(parsed, X509Deleter{}), der};
}

LoopbackListener::LoopbackListener(asio::any_io_executor executor)
    : acceptor(executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

asio::awaitable<asio::ip::tcp::socket> LoopbackListener::accept() {
  co_return co_await acceptor.async_accept(asio::use_awaitable);
}

uint16_t unusedLoopbackPort() {
  asio::io_context context;
  asio::ip::tcp::acceptor probe(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

}  // namespace zanvo::testing
