#pragma once

#include "Pellimor/models/viewer/ViewerClientSession.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pellimor {

/// One pending input for the host, sent in queue order.
struct QueuedViewerInput {
  /// One RFB PointerEvent; position in framebuffer pixels.
  struct Pointer {
    uint8_t buttonMask = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const Pointer&) const = default;
  };
  /// One RFB KeyEvent (an X11 keysym).
  struct Key {
    bool down = false;
    uint32_t keysym = 0;
    bool operator==(const Key&) const = default;
  };
  /// KeyEvents sent together, in list order.
  struct KeySequence {
    std::vector<ViewerKeyStroke> strokes;
    bool operator==(const KeySequence&) const = default;
  };
  /// One ClientCutText, within the clipboard policy and size limit.
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };

  std::variant<Pointer, Key, KeySequence, Clipboard> value;

  static QueuedViewerInput pointer(uint8_t buttonMask, uint16_t x, uint16_t y) { return {Pointer{buttonMask, x, y}}; }
  static QueuedViewerInput key(bool down, uint32_t keysym) { return {Key{down, keysym}}; }
  static QueuedViewerInput keySequence(std::vector<ViewerKeyStroke> strokes) { return {KeySequence{std::move(strokes)}}; }
  static QueuedViewerInput clipboard(std::string text) { return {Clipboard{std::move(text)}}; }

  template <class T>
  const T* as() const { return std::get_if<T>(&value); }

  bool operator==(const QueuedViewerInput&) const = default;
};

/// The bits 8, 16, 32 and 64 of a button mask: one wheel tick each.
inline constexpr uint8_t wheelButtonMask = 0x78;

}  // namespace pellimor
