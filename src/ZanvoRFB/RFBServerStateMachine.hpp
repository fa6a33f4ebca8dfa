#pragma once

#include "ZanvoRFB/RFBCutTextEncoding.hpp"
#include "ZanvoRFB/RFBHandshakeMode.hpp"
#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBNegotiatedFeatures.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRFB/RFBReceiveBuffer.hpp"
#include "ZanvoRFB/RFBServerEvent.hpp"
#include "ZanvoRFB/RFBServerInit.hpp"
#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <optional>
#include <string>

namespace zanvo {

struct RFBClientMessage;

/// The host side of RFB 3.8 (accepting 3.7 and later) for one viewer, as a
/// pure value: bytes in, frames and events out. The owner calls `start()`
/// once and writes its bytes, then feeds every received chunk to `receive`,
/// writes the step's frames in order and handles its events in order.
///
/// Every failure is an `RFBError` and ends the connection; the step of a
/// failing call is not returned. The error's `outgoing()` holds the frames
/// that call produced (for a refused security type, the failed SecurityResult
/// last), which the owner writes before closing.
class RFBServerStateMachine {
 public:
  enum class Phase {
    awaitingStart,
    awaitingClientVersion,
    awaitingSecuritySelection,
    awaitingClientInit,
    running,
  };
  /// The case name, e.g. "awaitingClientVersion".
  static std::string phaseName(Phase phase);

  /// `allowedExtensions` defaults to all and is forced to none after
  /// VeNCrypt; `cutTextEncoding` defaults to UTF-8 natively and ISO Latin-1
  /// after VeNCrypt. The receive buffer is capped at maxBufferedStreamBytes.
  RFBServerStateMachine(RFBServerInit serverInit, bool allowRemoteInput, RFBHandshakeMode handshakeMode,
                        std::optional<RFBAllowedExtensions> allowedExtensions = std::nullopt,
                        std::optional<RFBCutTextEncoding> cutTextEncoding = std::nullopt, RFBLimits limits = {});

  /// The first bytes to send: the 3.8 ProtocolVersion, or SecurityResult OK
  /// after VeNCrypt. Throws `invalidStateTransition("awaitingStart", phase)`
  /// when called again.
  Bytes start();

  /// Appends `data` and handles every complete unit. A 3.7 client gets 3.7
  /// framing (no SecurityResult after None); 3.8 and later get 3.8. Throws
  /// `invalidStateTransition("started", "awaitingStart")` before `start()`,
  /// `invalidVersionString`, `unsupportedVersion` (below 3.7),
  /// `unsupportedSecurityType` (anything but None, with the failed
  /// SecurityResult on the error), any parser error of a client message,
  /// `payloadLimitExceeded("receiveBuffer", …)`.
  RFBServerStep receive(ByteView data);

  /// The ServerFence answering a ClientFence with the request bit (flags kept:
  /// blockBefore, blockAfter; payload: its first 64 bytes); nothing when the
  /// request bit is clear.
  static std::optional<Bytes> makeFenceReply(uint32_t flags, ByteView payload);

  Phase phase() const noexcept { return phase_; }
  const RFBPixelFormat& pixelFormat() const noexcept { return pixelFormat_; }
  const RFBNegotiatedFeatures& features() const noexcept { return features_; }
  int64_t droppedInputCount() const noexcept { return droppedInputCount_; }
  const RFBServerInit& serverInit() const noexcept { return serverInit_; }
  bool allowRemoteInput() const noexcept { return allowRemoteInput_; }
  void setAllowRemoteInput(bool allow) noexcept { allowRemoteInput_ = allow; }
  RFBHandshakeMode handshakeMode() const noexcept { return handshakeMode_; }
  const RFBAllowedExtensions& allowedExtensions() const noexcept { return allowedExtensions_; }
  RFBCutTextEncoding cutTextEncoding() const noexcept { return cutTextEncoding_; }
  const RFBLimits& limits() const noexcept { return limits_; }
  const RFBReceiveBuffer& receiveBuffer() const noexcept { return receiveBuffer_; }
  bool advertisedContinuousUpdatesAck() const noexcept { return advertisedContinuousUpdatesAck_; }
  /// The version the client announced, once it has.
  const std::optional<RFBVersion>& clientVersion() const noexcept { return clientVersion_; }

 private:
  bool advance(RFBServerStep& step);
  void apply(const RFBClientMessage& message, RFBServerStep& step);

  Phase phase_ = Phase::awaitingStart;
  RFBPixelFormat pixelFormat_;
  RFBNegotiatedFeatures features_;
  int64_t droppedInputCount_ = 0;
  RFBServerInit serverInit_;
  bool allowRemoteInput_;
  RFBHandshakeMode handshakeMode_;
  RFBAllowedExtensions allowedExtensions_;
  RFBCutTextEncoding cutTextEncoding_;
  RFBLimits limits_;
  RFBReceiveBuffer receiveBuffer_;
  bool advertisedContinuousUpdatesAck_ = false;
  std::optional<RFBVersion> clientVersion_;
};

}  // namespace zanvo
