#pragma once

#include <cstdint>
#include <string>

namespace zanvo {

/// The wire limits that every parser compares an announced length or count
/// with before it reads the payload or reserves memory for it. Every
/// connection uses the defaults; aggregate initialisation takes all thirteen
/// values in field order.
struct RFBLimits {
  uint16_t maxDimension = 16384;
  int64_t maxTotalPixels = 67108864;
  uint16_t maxCursorDimension = 256;
  uint16_t maxRectanglesPerUpdate = 4096;
  int64_t maxCompressedPayloadBytes = 33554432;
  int64_t maxCutTextBytes = 1048576;
  int64_t maxDesktopNameBytes = 1024;
  uint16_t maxEncodingsCount = 256;
  int64_t maxReasonBytes = 4096;
  uint8_t maxScreensCount = 16;
  int64_t maxFencePayloadBytes = 64;
  int64_t maxControlPayloadBytes = 262144;
  int64_t maxBufferedStreamBytes = 67108864;

  /// Returns width x height. Throws `dimensionLimitExceeded(width, height,
  /// maxDimension)` when a side exceeds `maxDimension`, then
  /// `integerOverflow("framebuffer pixel count")` when the area exceeds
  /// `maxTotalPixels`.
  int64_t validateDimensions(uint16_t width, uint16_t height) const;

  /// Returns pixels x bytesPerPixel. Throws `invalidPixelFormat("bytesPerPixel
  /// must be positive")` for bytesPerPixel <= 0, `integerOverflow(context)`
  /// when the product overflows or exceeds `maxBufferedStreamBytes`.
  int64_t validateByteCount(int64_t pixels, int64_t bytesPerPixel, const std::string& context) const;

  /// The most wire bytes one FramebufferUpdate may hold while its rectangles
  /// arrive, for a framebuffer of width x height at bytesPerPixel: twice the
  /// raw picture and 1 MiB (room for overlapping rectangles, ZRLE framing
  /// around pixels that do not compress, a cursor and the headers), never
  /// above `maxBufferedStreamBytes`.
  int64_t maxUpdateBytes(uint16_t width, uint16_t height, int64_t bytesPerPixel) const;

  bool operator==(const RFBLimits&) const = default;
};

}  // namespace zanvo
