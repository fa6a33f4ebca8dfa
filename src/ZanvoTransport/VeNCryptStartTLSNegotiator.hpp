#pragma once

#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoTransport/ConnectionParameters.hpp"

#include <mutex>
#include <optional>

namespace zanvo {

/// The clear-text VeNCrypt 0.2 negotiation (security type 19, subtype
/// X509None) on a TCP socket before TLS starts on it. The server writes the
/// RFB version line first; the client writes nothing until it has read.
/// Input is taken in pieces of at most 256 bytes. Every byte received behind
/// the last negotiation message is handed on to TLS.
class VeNCryptStartTLSNegotiator final : public StartTLSNegotiator {
 public:
  enum class Side { server, client };
  explicit VeNCryptStartTLSNegotiator(Side side) : side_(side) {}

  /// Throws `TransportError::connectionFailed` with the description of
  /// EPROTO when the negotiation fails (after writing the status byte the
  /// peer is owed), or with the socket's error text; `CancellationError`
  /// when the caller is cancelled.
  boost::asio::awaitable<Bytes> negotiate(boost::asio::ip::tcp::socket& socket) override;

  Side side() const { return side_; }

  /// On the server side: the RFB version the client chose in the last
  /// negotiation, once read (a connection that needs it gets a negotiator
  /// of its own).
  std::optional<RFBVersion> negotiatedClientVersion() const {
    std::lock_guard lock(mutex_);
    return clientVersion_;
  }

 private:
  Side side_;
  mutable std::mutex mutex_;
  std::optional<RFBVersion> clientVersion_;
};

}  // namespace zanvo
