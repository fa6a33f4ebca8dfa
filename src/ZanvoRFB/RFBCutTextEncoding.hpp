#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <string>
#include <string_view>

namespace zanvo {

/// How cut text is turned into bytes and back: UTF-8 between native peers,
/// ISO Latin-1 for standard viewers.
enum class RFBCutTextEncoding {
  isoLatin1,
  utf8,
};

/// Text (UTF-8) to wire bytes. `utf8`: the bytes unchanged. `isoLatin1`: one
/// byte per Unicode scalar, its value when <= 255, '?' otherwise (a malformed
/// UTF-8 sequence counts as one scalar U+FFFD).
Bytes encodeCutTextBytes(std::string_view text, RFBCutTextEncoding encoding);

/// Wire bytes to text (UTF-8). `isoLatin1`: each byte is the scalar of the same
/// value. `utf8`: strict decoding, every invalid sequence replaced by U+FFFD.
/// Never fails.
std::string decodeCutTextBytes(ByteView bytes, RFBCutTextEncoding encoding);

/// True when `bytes` are valid UTF-8.
bool isValidUTF8(ByteView bytes);

/// The ISO Latin-1 reading of `bytes`, as UTF-8.
std::string latin1ToUTF8(ByteView bytes);

}  // namespace zanvo
