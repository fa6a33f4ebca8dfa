#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoRelayProtocol/ClipboardPolicy.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zanvo {

/// One connected viewer as the host sees it. The session owns the live copy;
/// every copy handed to the host is a snapshot.
struct ActiveClientInfo {
  using Date = std::chrono::system_clock::time_point;

  boost::uuids::uuid id{};
  std::string name;
  DeviceFingerprint fingerprint;
  Date connectedAt{};
  /// The per-device permission and the host's switch, both required.
  bool remoteInputAllowed = false;
  /// The per-device permission kept in the trust store.
  bool remoteInputPreferred = false;
  ClipboardPolicy clipboardPolicy = ClipboardPolicy::off;
  /// "TLS 1.3", "E2EE Relay" or "VeNCrypt X509".
  std::string transportLabel;

  ActiveClientInfo() = default;
  /// Without `remoteInputPreferred` it takes the value of `remoteInputAllowed`.
  ActiveClientInfo(boost::uuids::uuid id, std::string name, DeviceFingerprint fingerprint, Date connectedAt,
                   bool remoteInputAllowed, ClipboardPolicy clipboardPolicy, std::string transportLabel,
                   std::optional<bool> remoteInputPreferred = std::nullopt);

  bool operator==(const ActiveClientInfo&) const = default;
};

/// Where a one-time relay code stands.
struct RelayInvitationState {
  enum class Kind { waiting, claimed, used, expired, canceled, failed };
  Kind kind = Kind::waiting;
  /// The text of `failed`; empty otherwise.
  std::string failure;

  static RelayInvitationState waiting() { return {Kind::waiting, {}}; }
  static RelayInvitationState claimed() { return {Kind::claimed, {}}; }
  static RelayInvitationState used() { return {Kind::used, {}}; }
  static RelayInvitationState expired() { return {Kind::expired, {}}; }
  static RelayInvitationState canceled() { return {Kind::canceled, {}}; }
  static RelayInvitationState failed(std::string text) { return {Kind::failed, std::move(text)}; }

  bool operator==(const RelayInvitationState&) const = default;
};

/// A one-time code the host issued through the rendezvous service.
struct RelayInvitation {
  std::string id;
  std::string sessionCode;
  std::chrono::system_clock::time_point expiresAt{};
  RelayInvitationState state;
  /// Set when the code is meant for one viewer only.
  std::optional<DeviceFingerprint> expectedViewerFingerprint;

  bool operator==(const RelayInvitation&) const = default;
};

/// What the server listener and its sessions report to the host service.
/// Every case about one viewer carries its session id first.
struct ZanvoServerEvent {
  struct Listening {
    uint16_t port = 0;
    bool operator==(const Listening&) const = default;
  };
  struct VencryptListening {
    uint16_t port = 0;
    bool operator==(const VencryptListening&) const = default;
  };
  struct RelayInvitationUpdated {
    RelayInvitation invitation;
    bool operator==(const RelayInvitationUpdated&) const = default;
  };
  struct ClientConnected {
    ActiveClientInfo info;
    bool operator==(const ClientConnected&) const = default;
  };
  struct ClientCapabilitiesChanged {
    ActiveClientInfo info;
    bool operator==(const ClientCapabilitiesChanged&) const = default;
  };
  /// Exactly once per announced viewer. No reason for a plain end.
  struct ClientDisconnected {
    boost::uuids::uuid id{};
    std::optional<std::string> reason;
    bool operator==(const ClientDisconnected&) const = default;
  };
  struct KeyEvent {
    boost::uuids::uuid clientID{};
    bool down = false;
    uint32_t keysym = 0;
    bool operator==(const KeyEvent&) const = default;
  };
  struct PointerEvent {
    boost::uuids::uuid clientID{};
    uint8_t buttonMask = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const PointerEvent&) const = default;
  };
  struct ClipboardReceived {
    boost::uuids::uuid clientID{};
    std::string text;
    bool operator==(const ClipboardReceived&) const = default;
  };
  struct DroppedViewOnlyInput {
    boost::uuids::uuid clientID{};
    bool operator==(const DroppedViewOnlyInput&) const = default;
  };
  struct DisplaySelectionRequested {
    boost::uuids::uuid clientID{};
    uint32_t displayID = 0;
    bool operator==(const DisplaySelectionRequested&) const = default;
  };
  /// One finished audit sentence.
  struct FileTransferAudit {
    std::string sentence;
    bool operator==(const FileTransferAudit&) const = default;
  };

  using Value = std::variant<Listening, VencryptListening, RelayInvitationUpdated, ClientConnected,
                             ClientCapabilitiesChanged, ClientDisconnected, KeyEvent, PointerEvent, ClipboardReceived,
                             DroppedViewOnlyInput, DisplaySelectionRequested, FileTransferAudit>;
  Value value;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ZanvoServerEvent> && std::is_constructible_v<Value, T &&>)
  ZanvoServerEvent(T&& event) : value(std::forward<T>(event)) {}

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }
  /// The viewer the event is about, when it is about one.
  std::optional<boost::uuids::uuid> clientID() const;

  bool operator==(const ZanvoServerEvent&) const = default;
};

/// The host's event callback. Awaited: the emitter goes on only after it has
/// returned. Calls from different sessions may run at the same time.
using ServerEventHandler = std::function<boost::asio::awaitable<void>(ZanvoServerEvent)>;

/// Runs `handler` with `event` as a coroutine of its own on `executor` and
/// waits for its end, so that an emitter that is being cancelled (a session
/// closing because the listener stops) still hands its event over whole. A
/// failing handler is ignored. Nothing happens without a handler.
boost::asio::awaitable<void> deliverServerEvent(const ServerEventHandler& handler, ZanvoServerEvent event,
                                                boost::asio::any_io_executor executor);

/// The listener's generation, readable outside the listener: work started
/// under one generation treats itself as current while the box holds it.
class GenerationBox {
 public:
  uint64_t load() const {
    std::lock_guard lock(mutex_);
    return storage_;
  }
  void store(uint64_t value) {
    std::lock_guard lock(mutex_);
    storage_ = value;
  }

 private:
  mutable std::mutex mutex_;
  uint64_t storage_ = 0;
};

}  // namespace zanvo
