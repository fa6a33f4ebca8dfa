#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zanvo {

/// Standard Base64 (RFC 4648 alphabet, "=" padding) on one line, as file
/// chunks and relay keys travel.
class StrictBase64 {
 public:
  /// The canonical text of `bytes`: padded to a multiple of 4, no line breaks.
  static std::string encode(ByteView bytes);

  /// The bytes of a canonical text, or nothing when the text is not one:
  /// a length that is not a multiple of 4, any character outside the alphabet
  /// (whitespace and line breaks included), padding anywhere but at the end or
  /// more than two "=", or unused low bits of the last digit that are not zero.
  static std::optional<Bytes> decode(std::string_view text);

  /// The length of the text `encode` writes for `byteCount` bytes.
  static std::size_t encodedLength(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }
};

}  // namespace zanvo
