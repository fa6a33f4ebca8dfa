#pragma once

#include "ZanvoRFB/RFBClientEvent.hpp"
#include "ZanvoRFB/RFBCutTextEncoding.hpp"
#include "ZanvoRFB/RFBEncoding.hpp"
#include "ZanvoRFB/RFBHandshakeMode.hpp"
#include "ZanvoRFB/RFBIncrementalParser.hpp"
#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRFB/RFBReceiveBuffer.hpp"
#include "ZanvoRFB/RFBServerInit.hpp"
#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zanvo {

/// The viewer side of RFB 3.8 (and 3.7) for one connection, as a pure value:
/// bytes in, frames and events out. The host speaks first, so there is no
/// `start()`. After ServerInit the machine sends SetPixelFormat (the active
/// format), SetEncodings (the preferred list) and a full, non-incremental
/// update request; every later server message becomes a `ServerMessage`
/// event, framebuffer updates taken rectangle by rectangle as they arrive.
///
/// Every failure is an `RFBError` and ends the connection; the error's
/// `outgoing()` holds the frames the failing call had produced.
class RFBClientStateMachine {
 public:
  enum class Phase {
    awaitingServerVersion,
    awaitingSecurityTypes,
    awaitingSecurityResult,
    awaitingServerInit,
    running,
  };
  static std::string phaseName(Phase phase);

  /// Starts at awaitingServerVersion natively and at awaitingSecurityResult
  /// after VeNCrypt; `cutTextEncoding` defaults to UTF-8 natively and ISO
  /// Latin-1 after VeNCrypt.
  RFBClientStateMachine(RFBPixelFormat preferredPixelFormat, const std::vector<RFBEncoding>& preferredEncodings,
                        bool sharedSession, RFBHandshakeMode handshakeMode,
                        std::optional<RFBCutTextEncoding> cutTextEncoding = std::nullopt, RFBLimits limits = {});

  /// Appends `data` and handles every complete unit. The version answered is
  /// 3.7 to a 3.7 server (which then sends no SecurityResult after None) and
  /// 3.8 otherwise. Throws `invalidVersionString`, `unsupportedVersion`
  /// (below 3.7), `noSupportedSecurityTypes` (None not offered),
  /// `payloadLimitExceeded` ("securityReason", "authReason",
  /// "serverInitName", "receiveBuffer" or a parser field),
  /// `authenticationFailed` (the server's reason, or "Security rejected" /
  /// "Authentication rejected"), `dimensionLimitExceeded`,
  /// `integerOverflow("framebuffer pixel count")`, `invalidPixelFormat`, and
  /// any parser error of a server message.
  RFBClientStep receive(ByteView data);

  /// The ClientFence answering a ServerFence with the request bit (flags kept:
  /// blockBefore, blockAfter, syncNext; payload: its first 64 bytes); nothing
  /// when the request bit is clear.
  static std::optional<Bytes> makeFenceReply(uint32_t flags, ByteView payload);

  Phase phase() const noexcept { return phase_; }
  const std::optional<RFBServerInit>& serverInit() const noexcept { return serverInit_; }
  const RFBPixelFormat& activePixelFormat() const noexcept { return activePixelFormat_; }
  /// The format used to parse rectangle payloads from now on.
  void setActivePixelFormat(const RFBPixelFormat& format) noexcept { activePixelFormat_ = format; }
  const std::vector<int32_t>& preferredEncodings() const noexcept { return preferredEncodings_; }
  bool sharedSession() const noexcept { return sharedSession_; }
  RFBCutTextEncoding cutTextEncoding() const noexcept { return cutTextEncoding_; }
  const RFBLimits& limits() const noexcept { return limits_; }
  const RFBReceiveBuffer& receiveBuffer() const noexcept { return receiveBuffer_; }
  const std::optional<RFBFramebufferUpdateProgress>& pendingUpdate() const noexcept { return pendingUpdate_; }
  /// The framebuffer's size as the host last announced it (ServerInit, then
  /// the last DesktopSize or ExtendedDesktopSize of each update); it bounds
  /// the bytes an update may hold while it arrives (`RFBLimits::maxUpdateBytes`).
  std::pair<uint16_t, uint16_t> framebufferSize() const noexcept { return framebufferSize_; }
  /// The version the server announced, once it has.
  const std::optional<RFBVersion>& serverVersion() const noexcept { return serverVersion_; }

 private:
  bool advance(RFBClientStep& step);
  bool readSecurityTypes(RFBClientStep& step);
  bool readSecurityResult(RFBClientStep& step);
  bool readServerInit(RFBClientStep& step);
  void noteResizes(const RFBServerMessage::FramebufferUpdate& update);
  Bytes clientInit() const { return Bytes{static_cast<uint8_t>(sharedSession_ ? 1 : 0)}; }

  Phase phase_;
  std::optional<RFBServerInit> serverInit_;
  RFBPixelFormat activePixelFormat_;
  std::vector<int32_t> preferredEncodings_;
  bool sharedSession_;
  RFBCutTextEncoding cutTextEncoding_;
  RFBLimits limits_;
  RFBReceiveBuffer receiveBuffer_;
  std::optional<RFBFramebufferUpdateProgress> pendingUpdate_;
  std::pair<uint16_t, uint16_t> framebufferSize_{0, 0};
  std::optional<RFBVersion> serverVersion_;
};

}  // namespace zanvo
