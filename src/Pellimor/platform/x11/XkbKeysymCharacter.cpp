/*
 * Asks libxkbcommon for a keysym's Unicode value and passes it on only if it is printable text.
 */
#include "Pellimor/platform/x11/XkbKeysymCharacter.hpp"

#include <xkbcommon/xkbcommon.h>

namespace pellimor {

std::optional<char32_t> xkbKeysymCharacter(uint32_t keysym) {
  const uint32_t scalar = xkb_keysym_to_utf32(keysym);
  if (scalar == 0) return std::nullopt;
  if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) return std::nullopt;
  // Surrogate halves are not characters by themselves, so they give nothing.
  if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(scalar);
}

}  // namespace pellimor
