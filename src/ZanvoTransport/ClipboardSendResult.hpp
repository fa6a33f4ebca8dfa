#pragma once

#include "ZanvoRFB/RFBCutTextEncoding.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zanvo {

/// The answer of a clipboard send, by the host's session to its viewer or by
/// the viewer's session to its host.
struct ClipboardSendResult {
  enum class Kind {
    /// Not sent: the encoded text (`bytes`) is larger than `limit`.
    tooLarge,
    /// Written to the stream.
    sent,
    /// Not sent: the policy forbids this direction, the session has no
    /// usable stream, or the write failed.
    unavailable,
  };

  Kind kind = Kind::unavailable;
  int64_t bytes = 0;
  int64_t limit = 0;

  static ClipboardSendResult tooLarge(int64_t bytes, int64_t limit) { return {Kind::tooLarge, bytes, limit}; }
  static ClipboardSendResult sent() { return {Kind::sent, 0, 0}; }
  static ClipboardSendResult unavailable() { return {Kind::unavailable, 0, 0}; }

  bool operator==(const ClipboardSendResult&) const = default;
};

/// The most clipboard text one cut-text message carries, in wire bytes.
inline constexpr int64_t clipboardTextLimitBytes = 1048576;

/// The text shown when clipboard text is refused for its size.
inline constexpr std::string_view clipboardTooLargeMessage = "Clipboard exceeds the 1 MB limit.";

/// Nothing when `text` (UTF-8) fits one cut-text message under `encoding`,
/// else (its size, the limit). The size is what goes on the wire: UTF-8
/// bytes, or one byte per Unicode scalar under ISO Latin-1. Exactly the
/// limit fits.
std::optional<std::pair<int64_t, int64_t>> checkClipboardTextSize(std::string_view text,
                                                                   RFBCutTextEncoding encoding);

}  // namespace zanvo
