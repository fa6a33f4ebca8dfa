/*
 * Models the messages a viewer can send as plain structs held in one variant, so that a single
 * type can carry whichever message is meant. A message struct converts implicitly to
 * RFBClientMessage, and a receiver asks for the held kind with is() or as(). Equality compares the
 * kind first and then its fields. The structs hold values only; no wire encoding happens here.
 */
#pragma once

#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zanvo {

/// Every message a viewer sends; the comment gives the message type byte.
struct RFBClientMessage {
  /// 0
  struct SetPixelFormat {
    RFBPixelFormat pixelFormat;
    bool operator==(const SetPixelFormat&) const = default;
  };
  /// 2: encoding numbers in preference order.
  struct SetEncodings {
    std::vector<int32_t> encodings;
    bool operator==(const SetEncodings&) const = default;
  };
  /// 3
  struct FramebufferUpdateRequest {
    // In RFB, false asks for the whole rectangle and true only for what has changed in it.
    bool incremental = false;
    uint16_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const FramebufferUpdateRequest&) const = default;
  };
  /// 4: `key` is an X11 keysym.
  struct KeyEvent {
    bool down = false;
    uint32_t key = 0;
    bool operator==(const KeyEvent&) const = default;
  };
  /// 5
  struct PointerEvent {
    uint8_t buttonMask = 0;
    uint16_t x = 0, y = 0;
    bool operator==(const PointerEvent&) const = default;
  };
  /// 6: the text, UTF-8 in memory.
  struct ClientCutText {
    std::string text;
    bool operator==(const ClientCutText&) const = default;
  };
  /// 150
  struct EnableContinuousUpdates {
    bool enable = false;
    uint16_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const EnableContinuousUpdates&) const = default;
  };
  /// 248
  struct ClientFence {
    uint32_t flags = 0;
    Bytes payload;
    bool operator==(const ClientFence&) const = default;
  };
  /// 252: one JSON control message.
  struct ZanvoControl {
    Bytes payload;
    bool operator==(const ZanvoControl&) const = default;
  };

  using Value = std::variant<SetPixelFormat, SetEncodings, FramebufferUpdateRequest, KeyEvent, PointerEvent,
                             ClientCutText, EnableContinuousUpdates, ClientFence, ZanvoControl>;
  Value value;

  // Holds a SetPixelFormat, the variant's first alternative, so a default-constructed message is
  // not an empty one.
  RFBClientMessage() = default;
  // The constraint leaves copies and moves of RFBClientMessage itself to the ordinary
  // constructors.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RFBClientMessage> && std::is_constructible_v<Value, T &&>)
  RFBClientMessage(T&& message) : value(std::forward<T>(message)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  // Null when another kind is held. The pointer refers into this object and must not outlive it or
  // a new assignment to `value`.
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }

  bool operator==(const RFBClientMessage&) const = default;
};

}  // namespace zanvo
