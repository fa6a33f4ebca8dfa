#pragma once

#include "ZanvoRFB/RFBClientMessage.hpp"
#include "ZanvoRFB/RFBCutTextEncoding.hpp"
#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRFB/RFBReceiveBuffer.hpp"
#include "ZanvoRFB/RFBRectangle.hpp"
#include "ZanvoRFB/RFBServerInit.hpp"
#include "ZanvoRFB/RFBServerMessage.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zanvo {

/// Either one parsed value and the number of bytes it occupied from the
/// buffer's first unconsumed byte, or "need more data".
template <class T>
class RFBParseResult {
 public:
  static RFBParseResult needMoreData() { return RFBParseResult(); }
  static RFBParseResult message(T&& value, std::size_t bytesConsumed) {
    return RFBParseResult(std::move(value), bytesConsumed);
  }
  static RFBParseResult message(const T& value, std::size_t bytesConsumed) {
    return RFBParseResult(T(value), bytesConsumed);
  }

  bool isNeedMoreData() const noexcept { return !value_.has_value(); }
  bool hasMessage() const noexcept { return value_.has_value(); }
  /// The parsed value; only when `hasMessage()`.
  const T& message() const& { return *value_; }
  T&& message() && { return std::move(*value_); }
  std::size_t bytesConsumed() const noexcept { return bytesConsumed_; }

  bool operator==(const RFBParseResult&) const = default;

 private:
  RFBParseResult() = default;
  RFBParseResult(T&& value, std::size_t bytesConsumed)
      : value_(std::in_place, std::move(value)), bytesConsumed_(bytesConsumed) {}
  std::optional<T> value_;
  std::size_t bytesConsumed_ = 0;
};

/// A FramebufferUpdate whose rectangles are still arriving.
struct RFBFramebufferUpdateProgress {
  /// The update announced 65535 rectangles and ends with a LastRect.
  bool isLastRectMode = false;
  /// How many rectangles may make up the update in total.
  int64_t maxIterations = 0;
  /// How many wire bytes (headers and bodies) the completed rectangles may
  /// take in all: their payloads are slices of the receive buffer, so this
  /// is the memory the update pins until it ends.
  int64_t maxHeldBytes = 0;
  /// The wire bytes of the completed rectangles.
  int64_t heldBytes = 0;
  /// The rectangles completed so far, in wire order.
  std::vector<RFBEncodedRectangle> rectangles;

  /// No rectangles; room reserved for min(maxIterations, 64) (0 if negative).
  RFBFramebufferUpdateProgress(bool isLastRectMode, int64_t maxIterations, int64_t maxHeldBytes)
      : isLastRectMode(isLastRectMode), maxIterations(maxIterations), maxHeldBytes(maxHeldBytes) {
    rectangles.reserve(static_cast<std::size_t>(std::clamp<int64_t>(maxIterations, 0, 64)));
  }

  bool operator==(const RFBFramebufferUpdateProgress&) const = default;
};

/// Reads RFB messages out of the bytes received so far, whatever their
/// fragmentation. Every announced count or length is compared with the
/// limits before its payload is read or memory is reserved for it. An
/// incomplete message is never an error; every other failure is an
/// `RFBError` (unsupportedMessageType, unsupportedEncoding,
/// invalidPixelFormat, payloadLimitExceeded with the field of the check,
/// dimensionLimitExceeded, integerOverflow) and leaves the buffer as it was
/// before the failing message or rectangle.
namespace RFBIncrementalParser {

/// One client message from the buffer's unconsumed bytes; consumes nothing
/// (the caller consumes `bytesConsumed`).
RFBParseResult<RFBClientMessage> parseClientMessage(const RFBReceiveBuffer& buffer, const RFBLimits& limits,
                                                    RFBCutTextEncoding cutTextEncoding);

/// One whole server message; a FramebufferUpdate only when all its
/// rectangles are present. `pixelFormat` sizes raw and cursor pixels.
/// Consumes nothing.
RFBParseResult<RFBServerMessage> parseServerMessage(const RFBReceiveBuffer& buffer, const RFBPixelFormat& pixelFormat,
                                                    const RFBLimits& limits, RFBCutTextEncoding cutTextEncoding);

/// The viewer's parser: consumes what it completes, including single
/// rectangles of an update that is still arriving (kept in `pendingUpdate`).
/// Returns a message, or nothing when more bytes are needed. An error other
/// than a short read clears `pendingUpdate`.
///
/// The rectangles an update holds are bounded in bytes by
/// `limits.maxUpdateBytes` of `framebufferSize` (width, height) at the
/// pixel format's size, raised by a DesktopSize or ExtendedDesktopSize
/// rectangle inside the update to what the new size needs; without a size,
/// by `maxBufferedStreamBytes`. A rectangle that would pass the bound throws
/// `payloadLimitExceeded("framebufferUpdateBytes", bytes, bound)` as soon as
/// its header announces it.
std::optional<RFBServerMessage> parseServerMessage(
    RFBReceiveBuffer& buffer, std::optional<RFBFramebufferUpdateProgress>& pendingUpdate,
    const RFBPixelFormat& pixelFormat, const RFBLimits& limits, RFBCutTextEncoding cutTextEncoding,
    std::optional<std::pair<uint16_t, uint16_t>> framebufferSize = std::nullopt);

/// The ServerInit record; consumes nothing. The name is decoded as UTF-8,
/// else as ISO Latin-1.
RFBParseResult<RFBServerInit> parseServerInit(const RFBReceiveBuffer& buffer, const RFBLimits& limits);

/// Cut-text bytes to text; never fails.
std::string decodeCutText(ByteView bytes, RFBCutTextEncoding encoding);

}  // namespace RFBIncrementalParser

}  // namespace zanvo
