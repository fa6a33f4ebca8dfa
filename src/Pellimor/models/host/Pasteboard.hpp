#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pellimor {

/// The general pasteboard as the clipboard bridge needs it. Used on the
/// main actor only.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  /// A number that changes whenever the pasteboard's content does: a copy by
  /// any application, or a write of ours.
  virtual int64_t changeCount() = 0;
  /// The plain-text content (UTF-8), if there is any.
  virtual std::optional<std::string> plainText() = 0;
  /// Replaces the content with plain text; counts as one change.
  virtual void writePlainText(const std::string& text) = 0;
};

}  // namespace pellimor
