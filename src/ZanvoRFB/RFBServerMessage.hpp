/*
 * Models the messages a host sends as value types held in one variant, so a message has one case
 * at a time. Callers build a message straight from a case and get it back through `is` or `as`;
 * the rectangles of an update may share storage with a receive buffer.
 */
#pragma once

#include "ZanvoRFB/RFBRectangle.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zanvo {

/// One colour of SetColourMapEntries.
struct RFBColorMapEntry {
  uint16_t red = 0;
  uint16_t green = 0;
  uint16_t blue = 0;
  bool operator==(const RFBColorMapEntry&) const = default;
};

/// Every message a host sends; the comment gives the message type byte.
struct RFBServerMessage {
  /// 0
  struct FramebufferUpdate {
    std::vector<RFBEncodedRectangle> rectangles;
    bool operator==(const FramebufferUpdate&) const = default;
  };
  /// 1
  struct SetColourMapEntries {
    uint16_t firstColor = 0;
    std::vector<RFBColorMapEntry> colors;
    bool operator==(const SetColourMapEntries&) const = default;
  };
  /// 2
  struct Bell {
    bool operator==(const Bell&) const = default;
  };
  /// 3: the text, UTF-8 in memory.
  struct ServerCutText {
    std::string text;
    bool operator==(const ServerCutText&) const = default;
  };
  /// 150
  struct EndOfContinuousUpdates {
    bool operator==(const EndOfContinuousUpdates&) const = default;
  };
  /// 248
  struct ServerFence {
    uint32_t flags = 0;
    Bytes payload;
    bool operator==(const ServerFence&) const = default;
  };
  /// 252: one JSON control message.
  struct ZanvoControl {
    Bytes payload;
    bool operator==(const ZanvoControl&) const = default;
  };

  using Value = std::variant<FramebufferUpdate, SetColourMapEntries, Bell, ServerCutText, EndOfContinuousUpdates,
                             ServerFence, ZanvoControl>;
  // The first alternative is the default, so a default-constructed message is a framebuffer update
  // without rectangles.
  Value value;

  RFBServerMessage() = default;
  // The constraint keeps this constructor from competing with copy and move when the argument is
  // itself an RFBServerMessage.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RFBServerMessage> && std::is_constructible_v<Value, T &&>)
  RFBServerMessage(T&& message) : value(std::forward<T>(message)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  // Null when another case is held; otherwise a pointer into this message, valid until the message
  // is destroyed or given another value.
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }

  bool operator==(const RFBServerMessage&) const = default;
};

}  // namespace zanvo
