/*
 * Converts cut text between UTF-8 and its wire bytes, and checks UTF-8 for validity. The functions
 * that read UTF-8 scalar by scalar share `decodeOne`, which always advances by at least one byte,
 * so their loops end. It only marks a malformed sequence; the caller decides whether that means
 * rejection, '?' or U+FFFD.
 */
#include "ZanvoRFB/RFBCutTextEncoding.hpp"

#include <cstdint>

namespace zanvo {

namespace {

// Lies above the last Unicode scalar, 0x10FFFF, so no decoded value can equal it. It is also above
// 0xFF, so the Latin-1 encoder turns it into '?' without a separate test.
constexpr uint32_t kInvalid = 0xFFFFFFFFu;

struct Decoded {
  uint32_t scalar;  // kInvalid for a malformed sequence
  std::size_t length;
};

// One scalar from `bytes` at `i`; a malformed sequence is its maximal valid
// prefix (at least one byte), so that replacement matches common decoders.
Decoded decodeOne(ByteView bytes, std::size_t i) {
  const uint8_t b0 = bytes[i];
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  // Range allowed for the next continuation byte. Some lead bytes narrow it for the second byte
  // only.
  uint8_t lo = 0x80, hi = 0xBF;
  uint32_t value = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // After 0xE0 a byte below 0xA0 would be overlong; after 0xED one above 0x9F would give a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    // After 0xF0 a byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 1};
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + length >= bytes.size()) return {kInvalid, length};
    const uint8_t b = bytes[i + length];
    // The offending byte is not counted, so it starts the next scalar: E2 82 41 is one malformed
    // sequence of length 2, then 'A'.
    if (b < lo || b > hi) return {kInvalid, length};
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
    ++length;
  }
  return {value, length};
}

void appendUTF8(std::string& out, uint32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

ByteView viewOf(std::string_view text) {
  return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

bool isValidUTF8(ByteView bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decodeOne(bytes, i);
    if (d.scalar == kInvalid) return false;
    i += d.length;
  }
  return true;
}

std::string latin1ToUTF8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Bytes from 0x80 up become two: 0xE9 turns into C3 A9.
  for (uint8_t b : bytes) appendUTF8(out, b);
  return out;
}

Bytes encodeCutTextBytes(std::string_view text, RFBCutTextEncoding encoding) {
  const ByteView bytes = viewOf(text);
  if (encoding == RFBCutTextEncoding::utf8) return Bytes(bytes.begin(), bytes.end());
  Bytes out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decodeOne(bytes, i);
    out.push_back(d.scalar <= 0xFF ? static_cast<uint8_t>(d.scalar) : uint8_t{'?'});
    i += d.length;
  }
  return out;
}

std::string decodeCutTextBytes(ByteView bytes, RFBCutTextEncoding encoding) {
  if (encoding == RFBCutTextEncoding::isoLatin1) return latin1ToUTF8(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decodeOne(bytes, i);
    if (d.scalar == kInvalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), d.length);
    }
    i += d.length;
  }
  return out;
}

}  // namespace zanvo
