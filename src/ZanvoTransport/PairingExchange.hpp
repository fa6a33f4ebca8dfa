#pragma once

#include "ZanvoIdentity/PairingNonces.hpp"
#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoTransport/PairingRecords.hpp"
#include "ZanvoTransport/ZanvoStreamIO.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace zanvo {

/// The carrier of one connection's pairing records, before the connection
/// is ready: the TLS stream on the native road, the relay stream's
/// handshake view on the relay road. Used from one coroutine at a time.
class PairingRecordChannel {
 public:
  virtual ~PairingRecordChannel() = default;
  /// Writes one whole record.
  virtual boost::asio::awaitable<void> write(Bytes record) = 0;
  /// Reads exactly `PairingRecord::wireBytes` bytes; throws
  /// `TransportError::connectionClosed` at the end of the peer's stream and
  /// the carrier's errors otherwise.
  virtual boost::asio::awaitable<Bytes> read() = 0;
  /// True when the peer has sent bytes that nobody has read yet: before its
  /// turn, since an honest peer sends each record only once the one it
  /// answers has arrived. May consume those bytes.
  virtual boost::asio::awaitable<bool> hasUnreadInput() = 0;
  /// The exchange is over (or does not run on this connection): from now on
  /// the carrier may watch for the peer leaving, which expects nothing to
  /// arrive before the connection is admitted.
  virtual void finished() {}
};

/// The phase name of a pairing exchange that runs out of time.
inline constexpr std::string_view pairingExchangePhase = "pairing exchange";
/// The limit of one pairing exchange: one round trip and a half, well
/// inside every readiness deadline.
inline constexpr std::chrono::seconds pairingExchangeTimeout{5};

/// The host's side: checks that the viewer has not spoken yet, draws a
/// fresh nonce, sends the commitment, reads the viewer's nonce, checks that
/// nothing followed it, and reveals its nonce. Call it only for a viewer
/// that is trusted already or whose prompt has been counted.
///
/// Throws `IdentityError::invalidPeerCertificate(PairingRecord::outOfOrderReason)`
/// for a viewer that sends before the commitment, sends anything but one
/// nonce record, or sends more than one; `TransportError::phaseTimeout
/// ("pairing exchange")` when `timeout` passes first; the channel's errors;
/// `CancellationError` when the caller is cancelled.
boost::asio::awaitable<PairingNonces> runHostPairingExchange(std::shared_ptr<PairingRecordChannel> channel,
                                                             PairingExchangeInputs inputs,
                                                             std::chrono::steady_clock::duration timeout);

/// The viewer's side: reads the host's commitment, checks that nothing
/// followed it, sends a fresh nonce, reads the host's nonce and checks it
/// against the commitment. Throws what `ViewerPairingExchange::receive`
/// throws (the busy answer, a mismatch, a record out of order),
/// `IdentityError::invalidPeerCertificate(PairingRecord::outOfOrderReason)`
/// for a host that reveals before the viewer's nonce went out, and as
/// `runHostPairingExchange` for time-outs, the channel and cancellation.
boost::asio::awaitable<PairingNonces> runViewerPairingExchange(std::shared_ptr<PairingRecordChannel> channel,
                                                               PairingExchangeInputs inputs,
                                                               std::chrono::steady_clock::duration timeout);

/// The host's answer to a viewer it will not prompt for lack of budget, in
/// place of a commitment; write failures are ignored (the connection ends
/// either way). Throws only `CancellationError`.
boost::asio::awaitable<void> sendPairingHostBusy(std::shared_ptr<PairingRecordChannel> channel);

/// A channel over a stream's handshake view (the relay road): records are
/// read with `receiveExact`, and unread input is what the stream has staged
/// beyond the last record (taken out by the check).
std::shared_ptr<PairingRecordChannel> makeStreamPairingChannel(std::shared_ptr<ZanvoStreamIO> stream);

}  // namespace zanvo
