#pragma once

#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBReceiveBuffer.hpp"
#include "ZanvoRFB/RFBVeNCryptSubtype.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zanvo {

/// The viewer's clear-text half of a VeNCrypt 0.2 connection to a standard
/// VNC server, up to the agreed subtype, after which the owner switches the
/// connection to TLS. The server speaks first, so there is no `start()`.
class VeNCryptClientHandshake {
 public:
  struct Phase {
    enum class Kind {
      awaitingSubtypeStatus,
      readyForTLS,
      awaitingServerVersion,
      awaitingSecurityTypes,
      awaitingVeNCryptVersion,
      awaitingVersionStatus,
      awaitingSubtypeList,
    };
    Kind kind = Kind::awaitingServerVersion;
    /// The chosen subtype, in `awaitingSubtypeStatus` and `readyForTLS`.
    std::optional<RFBVeNCryptSubtype> subtype;

    std::string name() const;
    bool operator==(const Phase&) const = default;
  };

  /// Prefers `preferredSubtypes` in this order (an empty list becomes
  /// [x509None]); the receive buffer holds at most maxReasonBytes + 1024.
  explicit VeNCryptClientHandshake(std::vector<RFBVeNCryptSubtype> preferredSubtypes = {RFBVeNCryptSubtype::x509None},
                                   RFBLimits limits = {});

  /// Appends `data` and advances as far as it allows. The version answered is
  /// the server's when that is 3.7, else 3.8. Throws `invalidVersionString`;
  /// `unsupportedVersion` for a server below 3.7 or a VeNCrypt version that is
  /// not 0.x with x >= 2; `noSupportedSecurityTypes` (no VeNCrypt offered, an
  /// empty subtype list, no common subtype); `payloadLimitExceeded
  /// ("vencryptReason", …)`; `authenticationFailed` with the server's reason
  /// (or "Security rejected"), "Server rejected VeNCrypt 0.2 (status N)" or
  /// "Server rejected VeNCrypt subtype NAME"; `payloadLimitExceeded
  /// ("receiveBuffer", …)`. The error's `outgoing()` holds the frames the
  /// failing call had produced.
  VeNCryptStep receive(ByteView data);

  const Phase& phase() const noexcept { return phase_; }
  const std::vector<RFBVeNCryptSubtype>& preferredSubtypes() const noexcept { return preferredSubtypes_; }
  const RFBLimits& limits() const noexcept { return limits_; }
  const RFBReceiveBuffer& receiveBuffer() const noexcept { return receiveBuffer_; }

 private:
  bool advance(VeNCryptStep& step);
  bool readSecurityTypes(VeNCryptStep& step);
  bool readSubtypeList(VeNCryptStep& step);

  Phase phase_;
  std::vector<RFBVeNCryptSubtype> preferredSubtypes_;
  RFBLimits limits_;
  RFBReceiveBuffer receiveBuffer_;
};

}  // namespace zanvo
