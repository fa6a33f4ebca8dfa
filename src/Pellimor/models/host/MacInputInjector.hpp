#pragma once

#include "Pellimor/models/host/SyntheticInputEvent.hpp"
#include "ZanvoSupport/Log.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace pellimor {

/// Whether the system escape shortcuts are refused.
struct InputGuardrailPolicy {
  bool blockSystemEscapeShortcuts = false;
  bool operator==(const InputGuardrailPolicy&) const = default;
};

/// Turns the pointer and key events of remote viewers into synthetic system
/// input events.
///
/// Several viewers may drive the host at once: the injector keeps each
/// viewer's buttons, keys and modifiers apart and posts what their union
/// implies (a button goes down with the first viewer and up with the last, a
/// key-up is posted only when no other viewer holds the key). It counts
/// multiple clicks, scrolls by lines, refuses the system escape shortcuts
/// when asked to, and releases everything a viewer holds when it leaves.
/// Without trust it posts nothing and remembers the releases it owes.
///
/// Confined to the main actor; synchronous.
class MacInputInjector {
 public:
  struct Callbacks {
    /// Whether events may be posted at all.
    std::function<bool()> permissionCheck;
    /// Posts one event.
    std::function<void(const SyntheticInputEvent&)> emit;
    /// Monotonic time in seconds.
    std::function<double()> now;
    /// The multi-click interval in seconds.
    std::function<double()> doubleClickInterval;
  };

  /// A pixel position's frame and display: the captured frame's size in
  /// pixels and the captured display's bounds in global points.
  struct CaptureGeometry {
    double pixelWidth = 0;
    double pixelHeight = 0;
    double boundsX = 0;
    double boundsY = 0;
    double boundsWidth = 0;
    double boundsHeight = 0;
  };

  explicit MacInputInjector(Callbacks callbacks);

  InputGuardrailPolicy guardrailPolicy;
  /// Told the description of every blocked shortcut.
  std::function<void(const std::string&)> onBlockedShortcut;
  /// The character of a keysym the wire keysym table does not translate (the
  /// legacy keysyms standard viewers send for "é", "ß", "ł", "€"), or
  /// nothing. Such a key is typed by its character alone, with no key code.
  /// Unset: those keysyms are dropped.
  std::function<std::optional<char32_t>(uint32_t keysym)> keysymCharacter;

  void handleKeyEvent(const boost::uuids::uuid& clientID, bool down, uint32_t keysym);
  void handlePointerEvent(const boost::uuids::uuid& clientID, uint8_t buttonMask, uint16_t x, uint16_t y,
                          const CaptureGeometry& geometry);
  /// Releases everything the viewer holds and forgets it; without trust the
  /// release is owed instead. Nothing for a viewer that never sent input.
  void releaseAll(const boost::uuids::uuid& clientID);
  /// Posts the owed releases once trust is back.
  void releasePendingInput();

  /// The viewers that hold input state.
  std::set<boost::uuids::uuid> clientsWithState() const;

  /// The description of a blocked shortcut for this key and these flags, or
  /// nothing. Blocked: ⌘Q, ⌘Space, ⌘⌥Esc, and the X server's own escapes
  /// ⌃⌥Backspace (terminate the server) and ⌃⌥F1–F12 (switch console).
  static std::optional<std::string> blockedShortcutDescription(std::optional<uint16_t> keyCode, uint64_t flags);
  /// The flag of a modifier keysym (Shift, Control, Alt, Super), or nothing.
  static std::optional<uint64_t> modifierFlag(uint32_t keysym);

 private:
  struct ClientInputState {
    uint8_t buttonMask = 0;
    std::optional<DisplayPoint> lastPointerPoint;
    std::set<uint32_t> pressedModifiers;
    std::set<uint16_t> pressedKeyCodes;
  };
  struct ClickState {
    DisplayPoint point;
    double time = 0;
    int64_t count = 0;
    int64_t number = 0;
    bool dragged = false;
  };

  bool passTrustGate();
  uint8_t combinedButtonMask() const;
  uint64_t combinedModifierFlags() const;
  bool anyoneHoldsKey(uint16_t keyCode) const;
  bool anyoneHoldsModifier(uint32_t keysym) const;
  void trackClicks(const boost::uuids::uuid& clientID, uint8_t before, uint8_t after, DisplayPoint point);
  SyntheticInputEvent mouseEvent(SyntheticInputEvent::Kind kind, MouseButton button, DisplayPoint point,
                                 uint64_t flags) const;
  void postKey(bool down, std::optional<uint16_t> keyCode, uint64_t flags, std::optional<char32_t> character);

  Callbacks callbacks_;
  zanvo::Logger logger_;
  std::map<boost::uuids::uuid, ClientInputState> statesByClient_;
  int64_t mouseEventNumber_ = 0;
  std::map<MouseButton, ClickState> physicalClicks_;
  std::map<MouseButton, boost::uuids::uuid> clickOwners_;
  std::set<boost::uuids::uuid> pendingReleases_;
};

}  // namespace pellimor
