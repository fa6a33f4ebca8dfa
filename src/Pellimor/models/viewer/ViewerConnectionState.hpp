#pragma once

#include "ZanvoRelayProtocol/ZanvoPlatform.hpp"

#include <string>
#include <variant>

namespace pellimor {

/// The viewer's connection life cycle as the user sees it.
struct ViewerConnectionState {
  /// An attempt runs; `targetName` is its label.
  struct Connecting {
    std::string targetName;
    bool operator==(const Connecting&) const = default;
  };
  /// The session is up, as the host's hello and later changes describe it.
  struct Connected {
    std::string hostName;
    zanvo::ZanvoPlatform platform = zanvo::ZanvoPlatform::macOS;
    bool remoteInputAllowed = false;
    bool operator==(const Connected&) const = default;
  };
  /// The last attempt or session ended with this message.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  /// No session.
  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };

  std::variant<Connecting, Connected, Failed, Disconnected> value = Disconnected{};

  static ViewerConnectionState connecting(std::string targetName) { return {Connecting{std::move(targetName)}}; }
  static ViewerConnectionState connected(std::string hostName, zanvo::ZanvoPlatform platform, bool remoteInput) {
    return {Connected{std::move(hostName), platform, remoteInput}};
  }
  static ViewerConnectionState failed(std::string message) { return {Failed{std::move(message)}}; }
  static ViewerConnectionState disconnected() { return {Disconnected{}}; }

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* as() const { return std::get_if<T>(&value); }

  bool operator==(const ViewerConnectionState&) const = default;
};

/// The viewer's Bonjour search.
struct BonjourDiscoveryState {
  enum class Kind {
    /// Not searching.
    idle,
    /// The browser runs.
    searching,
    /// The network is not ready; `text` is the platform's reason.
    waiting,
    /// The browser failed; `text` is the platform's error.
    failed,
  };
  Kind kind = Kind::idle;
  std::string text;

  static BonjourDiscoveryState idle() { return {Kind::idle, {}}; }
  static BonjourDiscoveryState searching() { return {Kind::searching, {}}; }
  static BonjourDiscoveryState waiting(std::string text) { return {Kind::waiting, std::move(text)}; }
  static BonjourDiscoveryState failed(std::string text) { return {Kind::failed, std::move(text)}; }

  bool operator==(const BonjourDiscoveryState&) const = default;
};

}  // namespace pellimor
