#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zanvo {

/// Standard Base64 (RFC 4648 alphabet, "=" padding) on one line, as file
/// chunks and relay keys travel. The bulk of each call runs in AVX2 where the
/// processor has it (chosen when the library is loaded), else in a scalar
/// loop; both give the same results.
class StrictBase64 {
 public:
  /// The canonical text of `bytes`: padded to a multiple of 4, no line breaks.
  static std::string encode(ByteView bytes);

  /// Writes the canonical text of `bytes` to `out`, which has room for
  /// `encodedLength(bytes.size())` characters.
  static void encodeInto(ByteView bytes, char* out);

  /// The bytes of a canonical text, or nothing when the text is not one:
  /// a length that is not a multiple of 4, any character outside the alphabet
  /// (whitespace and line breaks included), padding anywhere but at the end or
  /// more than two "=", or unused low bits of the last digit that are not zero.
  static std::optional<Bytes> decode(std::string_view text);

  /// Decodes `text` as `decode` does into `out`, returning the byte count, or
  /// nothing when the text is not canonical (`out` may then have been written
  /// in part). `out` has room for `text.size() / 4 * 3` bytes, or points into
  /// the same buffer as `text` at or before its first character: decoding in
  /// place never writes a character before it has been read.
  static std::optional<std::size_t> decodeInto(std::string_view text, uint8_t* out);

  /// Whether `text` is canonical (what `decode` accepts), without decoding it.
  static bool isCanonical(std::string_view text);

  /// The length of the text `encode` writes for `byteCount` bytes.
  static std::size_t encodedLength(std::size_t byteCount) { return (byteCount + 2) / 3 * 4; }
};

}  // namespace zanvo
