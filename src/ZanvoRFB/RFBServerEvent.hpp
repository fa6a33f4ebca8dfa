#pragma once

#include "ZanvoRFB/RFBNegotiatedFeatures.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zanvo {

/// What the host must act on after a step of its RFB state machine.
struct RFBServerEvent {
  struct ClientInitialized {
    bool shared = false;
    bool operator==(const ClientInitialized&) const = default;
  };
  struct PixelFormatChanged {
    RFBPixelFormat pixelFormat;
    bool operator==(const PixelFormatChanged&) const = default;
  };
  /// The new negotiated features.
  struct EncodingsUpdated {
    RFBNegotiatedFeatures features;
    bool operator==(const EncodingsUpdated&) const = default;
  };
  struct FramebufferUpdateRequested {
    bool incremental = false;
    uint16_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const FramebufferUpdateRequested&) const = default;
  };
  struct ContinuousUpdatesChanged {
    bool enabled = false;
    uint16_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ContinuousUpdatesChanged&) const = default;
  };
  /// Only while remote input is allowed.
  struct KeyEvent {
    bool down = false;
    uint32_t key = 0;
    bool operator==(const KeyEvent&) const = default;
  };
  /// Only while remote input is allowed.
  struct PointerEvent {
    uint8_t buttonMask = 0;
    uint16_t x = 0, y = 0;
    bool operator==(const PointerEvent&) const = default;
  };
  struct ClipboardText {
    std::string text;
    bool operator==(const ClipboardText&) const = default;
  };
  struct ClientFence {
    uint32_t flags = 0;
    Bytes payload;
    bool operator==(const ClientFence&) const = default;
  };
  /// The raw payload of message 252, only once the control channel is negotiated.
  struct ZanvoControl {
    Bytes payload;
    bool operator==(const ZanvoControl&) const = default;
  };
  /// A key or pointer message arrived while remote input was not allowed.
  struct DroppedInputDueToViewOnly {
    bool operator==(const DroppedInputDueToViewOnly&) const = default;
  };

  using Value = std::variant<ClientInitialized, PixelFormatChanged, EncodingsUpdated, FramebufferUpdateRequested,
                             ContinuousUpdatesChanged, KeyEvent, PointerEvent, ClipboardText, ClientFence,
                             ZanvoControl, DroppedInputDueToViewOnly>;
  Value value;

  RFBServerEvent() : value(ClientInitialized{false}) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RFBServerEvent> && std::is_constructible_v<Value, T &&>)
  RFBServerEvent(T&& event) : value(std::forward<T>(event)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }

  bool operator==(const RFBServerEvent&) const = default;
};

/// The result of one call: frames to write in order (as one batch), then the
/// events to handle in order.
struct RFBServerStep {
  std::vector<Bytes> outgoing;
  std::vector<RFBServerEvent> events;

  bool operator==(const RFBServerStep&) const = default;
};

}  // namespace zanvo
