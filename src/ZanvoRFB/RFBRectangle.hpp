#pragma once

#include "ZanvoRFB/RFBEncoding.hpp"
#include "ZanvoRFB/RFBVideoCodec.hpp"
#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoSupport/SharedBytes.hpp"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zanvo {

/// The 12-byte header of one framebuffer-update rectangle. `encodingRaw` is
/// the number as sent, so numbers outside `RFBEncoding` survive.
struct RFBRectangleHeader {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int32_t encodingRaw = 0;

  constexpr RFBRectangleHeader() = default;
  constexpr RFBRectangleHeader(uint16_t x, uint16_t y, uint16_t width, uint16_t height, int32_t encodingRaw)
      : x(x), y(y), width(width), height(height), encodingRaw(encodingRaw) {}
  constexpr RFBRectangleHeader(uint16_t x, uint16_t y, uint16_t width, uint16_t height, RFBEncoding encoding)
      : x(x), y(y), width(width), height(height), encodingRaw(rawValue(encoding)) {}

  /// The encoding of `encodingRaw`, or nothing for a number outside the table.
  constexpr std::optional<RFBEncoding> encoding() const { return rfbEncodingFromRaw(encodingRaw); }

  bool operator==(const RFBRectangleHeader&) const = default;
};

/// One screen of ExtendedDesktopSize.
struct RFBScreen {
  uint32_t id = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t flags = 0;

  bool operator==(const RFBScreen&) const = default;
};

/// The body of one rectangle, one case per payload form. The byte fields are
/// `SharedBytes`: made from owned `Bytes` by a producer, and slices of the
/// receive buffer when parsed, so that large payloads are not copied twice.
struct RFBRectanglePayload {
  /// width x height pixels in the connection's pixel format, row by row.
  struct Raw {
    SharedBytes data;
    bool operator==(const Raw&) const = default;
  };
  struct CopyRect {
    uint16_t srcX = 0;
    uint16_t srcY = 0;
    bool operator==(const CopyRect&) const = default;
  };
  /// The zlib-compressed tile stream.
  struct ZRLE {
    SharedBytes data;
    bool operator==(const ZRLE&) const = default;
  };
  /// One video packet; the codec follows from the header's encoding.
  struct VideoFrame {
    RFBVideoCodec codec = RFBVideoCodec::h264;
    SharedBytes data;
    bool operator==(const VideoFrame&) const = default;
  };
  /// Cursor pixels, then the transparency mask ((width + 7) / 8 bytes a row).
  struct Cursor {
    SharedBytes pixels;
    SharedBytes bitmask;
    bool operator==(const Cursor&) const = default;
  };
  /// The new screen layout; the header's size is the new desktop size.
  struct ExtendedDesktopSize {
    std::vector<RFBScreen> screens;
    bool operator==(const ExtendedDesktopSize&) const = default;
  };
  /// The header's size is the new desktop size.
  struct DesktopSize {
    bool operator==(const DesktopSize&) const = default;
  };
  /// Ends a framebuffer update.
  struct LastRect {
    bool operator==(const LastRect&) const = default;
  };

  using Value = std::variant<Raw, CopyRect, ZRLE, VideoFrame, Cursor, ExtendedDesktopSize, DesktopSize, LastRect>;
  Value value;

  RFBRectanglePayload() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RFBRectanglePayload> && std::is_constructible_v<Value, T &&>)
  RFBRectanglePayload(T&& payload) : value(std::forward<T>(payload)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }

  bool operator==(const RFBRectanglePayload&) const = default;
};

/// One rectangle of a framebuffer update. The writer takes the payload's shape
/// from the payload case and the number it sends from the header; producers
/// keep the two consistent.
struct RFBEncodedRectangle {
  RFBRectangleHeader header;
  RFBRectanglePayload payload;

  bool operator==(const RFBEncodedRectangle&) const = default;
};

}  // namespace zanvo
