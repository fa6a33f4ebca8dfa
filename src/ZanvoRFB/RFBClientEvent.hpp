#pragma once

#include "ZanvoRFB/RFBServerInit.hpp"
#include "ZanvoRFB/RFBServerMessage.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zanvo {

/// What the viewer must act on after a step of its RFB state machine.
struct RFBClientEvent {
  /// A complete, accepted ServerInit.
  struct Initialized {
    RFBServerInit serverInit;
    bool operator==(const Initialized&) const = default;
  };
  /// A server message of the running phase.
  struct ServerMessage {
    RFBServerMessage message;
    bool operator==(const ServerMessage&) const = default;
  };

  using Value = std::variant<Initialized, ServerMessage>;
  Value value;

  RFBClientEvent() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RFBClientEvent> && std::is_constructible_v<Value, T &&>)
  RFBClientEvent(T&& event) : value(std::forward<T>(event)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }

  bool operator==(const RFBClientEvent&) const = default;
};

/// The result of one call: frames to write in order, then events in order.
struct RFBClientStep {
  std::vector<Bytes> outgoing;
  std::vector<RFBClientEvent> events;

  bool operator==(const RFBClientStep&) const = default;
};

}  // namespace zanvo
