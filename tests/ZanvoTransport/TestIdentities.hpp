#pragma once

#include "ZanvoIdentity/OpenSSLHandles.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zanvo {
class TLSVerificationControl;
class ZanvoConnectionIO;
}  // namespace zanvo

namespace zanvo::testing {

/// A P-256 key and a self-signed certificate for it, as a device builds.
struct TestCertificate {
  SharedPKey key;
  SharedX509 certificate;
  Bytes der;
};

/// `notBeforeShift` moves the certificate's start (and so its whole
/// validity) into the past or the future; `tamper` flips one byte of the
/// common name after signing.
TestCertificate makeTestCertificate(const std::string& commonName,
                                    std::chrono::system_clock::duration notBeforeShift = {}, int validityYears = 10,
                                    bool tamper = false);

/// A self-signed certificate (SHA-256, or none for Ed25519) for a key of
/// any type: "P-256", "P-384", "RSA-1024", "RSA-2048", "Ed25519".
TestCertificate makeCertificateWithKeyType(const std::string& keyType, const std::string& commonName);

/// A listening socket on 127.0.0.1 with a system-chosen port.
struct LoopbackListener {
  explicit LoopbackListener(boost::asio::any_io_executor executor);
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  boost::asio::awaitable<boost::asio::ip::tcp::socket> accept();
  boost::asio::ip::tcp::acceptor acceptor;
};

/// A port on 127.0.0.1 that nothing listens on (bound, then closed).
uint16_t unusedLoopbackPort();

/// Runs `stream`'s readiness and writes "ready" or the error's text to `out`.
boost::asio::awaitable<void> waitReady(std::shared_ptr<ZanvoConnectionIO> stream, double timeout,
                                       std::shared_ptr<TLSVerificationControl> control, bool cancelOnAbort,
                                       std::string* out);

/// Polls `condition` every 10 ms until it holds or `limit` has passed.
boost::asio::awaitable<void> waitUntil(std::function<bool()> condition,
                                       std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

}  // namespace zanvo::testing
