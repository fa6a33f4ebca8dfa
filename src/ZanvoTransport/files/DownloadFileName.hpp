#pragma once

#include <string>
#include <string_view>

namespace zanvo {

/// The name a downloaded file may be saved under, made from the name the host
/// sent, which the viewer must not trust: its last path component ("/" and
/// "\" both separate, trailing ones ignored), without control characters
/// (C0, DEL, C1) or the invisible format characters that make a name read as
/// another (U+200B–U+200F, U+202A–U+202E, U+2060–U+2069, U+FEFF), without
/// bytes that are not UTF-8, cut to at most 255 bytes at a character
/// boundary; "download" when nothing usable is left (empty, "." or "..").
/// Never fails.
std::string safeDownloadFileName(std::string_view hostName);

}  // namespace zanvo
