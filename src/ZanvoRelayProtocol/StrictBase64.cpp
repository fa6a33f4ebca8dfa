#include "ZanvoRelayProtocol/StrictBase64.hpp"

#include <array>
#include <cstdint>

namespace zanvo {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t invalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = invalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
  return table;
}

constexpr std::array<uint8_t, 256> decodeTable = makeDecodeTable();

}  // namespace

std::string StrictBase64::encode(ByteView bytes) {
  std::string text(encodedLength(bytes.size()), '=');
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *out++ = alphabet[(group >> 18) & 0x3F];
    *out++ = alphabet[(group >> 12) & 0x3F];
    *out++ = alphabet[(group >> 6) & 0x3F];
    *out++ = alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    *out++ = alphabet[(group >> 18) & 0x3F];
    *out++ = alphabet[(group >> 12) & 0x3F];
    if (rest == 2) *out++ = alphabet[(group >> 6) & 0x3F];
  }
  return text;
}

std::optional<Bytes> StrictBase64::decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t dataDigits = text.size() - padding;

  const std::size_t tailDigits = dataDigits % 4;
  if (tailDigits == 1) return std::nullopt;
  Bytes bytes(dataDigits / 4 * 3 + (tailDigits == 0 ? 0 : tailDigits - 1));
  uint8_t* out = bytes.data();
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= dataDigits; i += 4) {
    const uint32_t a = decodeTable[in[i]], b = decodeTable[in[i + 1]], c = decodeTable[in[i + 2]],
                   d = decodeTable[in[i + 3]];
    if ((a | b | c | d) > 63) return std::nullopt;  // also catches a "=" before the end
    const uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    *out++ = static_cast<uint8_t>(group >> 16);
    *out++ = static_cast<uint8_t>(group >> 8);
    *out++ = static_cast<uint8_t>(group);
  }
  if (tailDigits == 0) return bytes;
  const uint32_t a = decodeTable[in[i]], b = decodeTable[in[i + 1]];
  const uint32_t c = tailDigits == 3 ? decodeTable[in[i + 2]] : 0;
  if ((a | b | c) > 63) return std::nullopt;
  // A canonical encoder leaves the bits after the last byte at zero; refusing
  // others keeps one text per byte sequence.
  if (tailDigits == 2) {
    if ((b & 0x0F) != 0) return std::nullopt;
    *out = static_cast<uint8_t>((a << 2) | (b >> 4));
  } else {
    if ((c & 0x03) != 0) return std::nullopt;
    const uint32_t group = (a << 12) | (b << 6) | c;
    *out++ = static_cast<uint8_t>(group >> 10);
    *out = static_cast<uint8_t>(group >> 2);
  }
  return bytes;
}

}  // namespace zanvo
