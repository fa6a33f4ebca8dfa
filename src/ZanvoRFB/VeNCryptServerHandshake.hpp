#pragma once

#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBReceiveBuffer.hpp"
#include "ZanvoRFB/RFBVeNCryptSubtype.hpp"
#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zanvo {

/// The host's clear-text half of a VeNCrypt 0.2 connection: RFB 3.8 up to the
/// VeNCrypt security type, then VeNCrypt up to the agreed subtype, after which
/// the owner switches the connection to TLS. A pure value: bytes in, frames
/// out.
///
/// Failures are `RFBError`s and end the connection. Where the peer is owed a
/// failure status (0x01 for a refused VeNCrypt version, 0x00 for a refused
/// subtype), the error's `outgoing()` holds every frame of the failing call,
/// that status last; the owner writes them before closing.
class VeNCryptServerHandshake {
 public:
  struct Phase {
    enum class Kind {
      readyForTLS,
      awaitingStart,
      awaitingClientVersion,
      awaitingSecurityType,
      awaitingVeNCryptVersion,
      awaitingSubtypeSelection,
    };
    Kind kind = Kind::awaitingStart;
    /// The agreed subtype, in `readyForTLS` only.
    std::optional<RFBVeNCryptSubtype> subtype;

    /// The case name, e.g. "awaitingClientVersion".
    std::string name() const;
    bool operator==(const Phase&) const = default;
  };

  /// Offers `supportedSubtypes` in this order (an empty list becomes
  /// [x509None]); the receive buffer holds at most maxReasonBytes + 1024.
  explicit VeNCryptServerHandshake(std::vector<RFBVeNCryptSubtype> supportedSubtypes = {RFBVeNCryptSubtype::x509None},
                                   RFBLimits limits = {});

  /// The RFB 3.8 ProtocolVersion to send first. Throws
  /// `invalidStateTransition("awaitingStart", phase)` unless in awaitingStart.
  Bytes start();

  /// Appends `data` and advances as far as it allows. Throws (see the class
  /// comment): `invalidStateTransition("started", "awaitingStart")` before
  /// `start()`; `invalidVersionString`; `unsupportedVersion` for a client below
  /// 3.7 or a VeNCrypt version other than 0.2; `unsupportedSecurityType` for a
  /// type other than 19; `authenticationFailed("Unsupported VeNCrypt subtype
  /// N")`; `payloadLimitExceeded("receiveBuffer", …)`.
  VeNCryptStep receive(ByteView data);

  const Phase& phase() const noexcept { return phase_; }
  const std::vector<RFBVeNCryptSubtype>& supportedSubtypes() const noexcept { return supportedSubtypes_; }
  const RFBLimits& limits() const noexcept { return limits_; }
  const RFBReceiveBuffer& receiveBuffer() const noexcept { return receiveBuffer_; }
  /// The version the client answered with (3.7 or later), once read. A 3.7
  /// client expects no reason text after a failed SecurityResult.
  const std::optional<RFBVersion>& clientVersion() const noexcept { return clientVersion_; }

 private:
  bool advance(VeNCryptStep& step);

  Phase phase_;
  std::vector<RFBVeNCryptSubtype> supportedSubtypes_;
  RFBLimits limits_;
  RFBReceiveBuffer receiveBuffer_;
  std::optional<RFBVersion> clientVersion_;
};

}  // namespace zanvo
