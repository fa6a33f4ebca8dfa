#pragma once

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBVeNCryptSubtype.hpp"
#include "ZanvoRFB/VeNCryptClientHandshake.hpp"
#include "ZanvoRFB/VeNCryptServerHandshake.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace zanvo {

/// What one piece of received input produced.
struct VeNCryptInputStep {
  /// Frames to write, in order (on failure: the status byte the peer is owed).
  std::vector<Bytes> outgoing;
  /// The negotiation agreed a subtype: TLS starts now.
  bool upgraded = false;
  /// The negotiation failed: write `outgoing`, then fail the connection.
  bool failed = false;
  /// Bytes received behind the last negotiation message; they are the start
  /// of TLS and must reach it.
  Bytes surplus;
  bool operator==(const VeNCryptInputStep&) const = default;
};

/// Drives a VeNCrypt handshake state machine (`VeNCryptServerHandshake` or
/// `VeNCryptClientHandshake`) with received pieces until it agrees a subtype;
/// from then on it is transparent. A plain value with no I/O.
template <class Machine>
class VeNCryptStartTLSDriver {
 public:
  /// Both sides negotiate the one subtype X509None with the standard limits.
  VeNCryptStartTLSDriver() : handshake_(std::vector<RFBVeNCryptSubtype>{RFBVeNCryptSubtype::x509None}) {}

  /// Largest piece fed to the handshake at once.
  static constexpr std::size_t maximumPiece = 256;

  Machine& handshake() { return handshake_; }
  bool upgraded() const { return upgraded_; }

  /// Feeds `piece` (at most `maximumPiece` bytes; once upgraded, pieces are
  /// returned whole as surplus). Never throws.
  VeNCryptInputStep input(ByteView piece) {
    VeNCryptInputStep result;
    if (upgraded_) {
      result.surplus.assign(piece.begin(), piece.end());
      return result;
    }
    try {
      VeNCryptStep step = handshake_.receive(piece);
      result.outgoing = std::move(step.outgoing);
      if (step.upgradeToTLS) {
        upgraded_ = true;
        result.upgraded = true;
        // Whatever the handshake buffered behind its last message is TLS.
        const ByteView rest = handshake_.receiveBuffer().unconsumed();
        result.surplus.assign(rest.begin(), rest.end());
      }
    } catch (const RFBError& error) {
      result.failed = true;
      result.outgoing = error.outgoing();
    }
    return result;
  }

 private:
  Machine handshake_;
  bool upgraded_ = false;
};

using VeNCryptServerStartTLSDriver = VeNCryptStartTLSDriver<VeNCryptServerHandshake>;
using VeNCryptClientStartTLSDriver = VeNCryptStartTLSDriver<VeNCryptClientHandshake>;

}  // namespace zanvo
