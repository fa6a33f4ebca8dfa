/*
 * Turns public keys into device names, and pairs of names into six-digit codes for two people to
 * compare. Key bytes pass through sha256 and hexLowercase into the stored text, and the display
 * forms are cut from that text without checking it. The three pairing codes share one digest
 * routine and differ in the label in front and in what follows the two texts. Both devices have to
 * hash the same bytes, so a change to a label, a separator or the order of the parts makes their
 * codes disagree.
 */
#include "ZanvoIdentity/DeviceFingerprint.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace zanvo {

// Labels of equal length but different text cannot be prefixes of one another, so the three kinds
// of code never hash the same message.
static_assert(DeviceFingerprint::pairingCodeLabel.size() == 16, "the label is part of every device's code");
static_assert(DeviceFingerprint::channelPairingCodeLabel.size() == 16, "the label is part of every device's code");
static_assert(DeviceFingerprint::exchangedPairingCodeLabel.size() == 16, "the label is part of every device's code");

namespace {

// Plain range tests instead of std::toupper, whose result depends on the process locale.
char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upperCased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upperASCII);
  return out;
}

}  // namespace

std::string hexLowercase(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0x3F gives "3f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

Bytes sha256(ByteView bytes) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  unsigned int size = 0;
  // SHA-256 through EVP cannot fail short of memory exhaustion, which the
  // rest of the program does not survive either.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != SHA256_DIGEST_LENGTH) {
    throw std::bad_alloc();
  }
  return digest;
}

DeviceFingerprint::DeviceFingerprint(std::string_view sha256Hex) : sha256Hex_(sha256Hex) {
  std::transform(sha256Hex_.begin(), sha256Hex_.end(), sha256Hex_.begin(), lowerASCII);
}

DeviceFingerprint DeviceFingerprint::fromSPKIDER(ByteView spkiDER) {
  return verbatim(hexLowercase(sha256(spkiDER)));
}

DeviceFingerprint DeviceFingerprint::verbatim(std::string text) {
  DeviceFingerprint f;
  f.sha256Hex_ = std::move(text);
  return f;
}

std::string DeviceFingerprint::shortFingerprint() const {
  // substr stops at the end of a shorter text, so fewer than eight characters, or none, need no
  // test here.
  const std::string prefix = upperCased(std::string_view(sha256Hex_).substr(0, 8));
  const std::string_view view(prefix);
  std::string out(view.substr(0, 4));
  out += '-';
  // substr throws when its start lies beyond the end, as it would for a text of fewer than four
  // characters.
  if (view.size() > 4) out += view.substr(4);
  return out;
}

std::string DeviceFingerprint::formattedColonHex() const {
  std::string out;
  // Ends with the text or after 16 groups, whichever comes first: 32 digits and 15 colons make the
  // 47 characters. An odd last digit forms a group of its own.
  for (std::size_t at = 0, groups = 0; at < sha256Hex_.size() && groups < 16; at += 2, ++groups) {
    if (groups > 0) out += ':';
    out += upperCased(std::string_view(sha256Hex_).substr(at, 2));
  }
  return out;
}

nlohmann::json DeviceFingerprint::toJSON() const { return nlohmann::json{{"sha256Hex", sha256Hex_}}; }

std::optional<DeviceFingerprint> DeviceFingerprint::fromJSON(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto field = value.find("sha256Hex");
  if (field == value.end() || !field->is_string()) return std::nullopt;
  return verbatim(field->get<std::string>());
}

namespace {

// Sorting the two texts lets each device pass itself as `local` and still reach the code the other
// one shows. With equal texts both references name one of them, which does no harm.
std::string codeOf(std::string_view label, const std::string& a, const std::string& b,
                   std::optional<ByteView> channelBinding, ByteView trailer = {}) {
  // std::string compares char_traits<char>, which orders by unsigned byte value.
  const std::string& smaller = a < b ? a : b;
  const std::string& larger = a < b ? b : a;

  Bytes message(label.begin(), label.end());
  message.insert(message.end(), smaller.begin(), smaller.end());
  message.push_back(':');
  message.insert(message.end(), larger.begin(), larger.end());
  // A binding that is present but empty still adds its ':'; nullopt leaves out both.
  if (channelBinding) {
    // Hex digits never contain ':', so the binding cannot be confused with
    // the end of a fingerprint.
    message.push_back(':');
    message.insert(message.end(), channelBinding->begin(), channelBinding->end());
  }
  // Fixed-size nonces at the very end: the binding before them is whatever
  // length remains.
  message.insert(message.end(), trailer.begin(), trailer.end());
  const Bytes d = sha256(message);

  // Assembled big-endian by hand, so the number does not depend on the machine's byte order.
  // Digest bytes 00 0F 42 41 give v = 1,000,001, n = 1 and the code "000 001".
  const uint32_t v = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
  const uint32_t n = v % 1'000'000u;
  char text[16];
  std::snprintf(text, sizeof text, "%03u %03u", n / 1000u, n % 1000u);
  return text;
}

}  // namespace

std::string DeviceFingerprint::pairingCode(const DeviceFingerprint& local, const DeviceFingerprint& remote) {
  return codeOf(pairingCodeLabel, local.sha256Hex_, remote.sha256Hex_, std::nullopt);
}

std::string DeviceFingerprint::pairingCode(const DeviceFingerprint& local, const DeviceFingerprint& remote,
                                           ByteView channelBinding) {
  return codeOf(channelPairingCodeLabel, local.sha256Hex_, remote.sha256Hex_, channelBinding);
}

std::string DeviceFingerprint::pairingCode(const DeviceFingerprint& local, const DeviceFingerprint& remote,
                                           ByteView channelBinding, ByteView viewerNonce, ByteView hostNonce) {
  // The nonces are not sorted as the fingerprints are: both ends have to pass them by role, viewer
  // first, and not as own and other.
  Bytes nonces(viewerNonce.begin(), viewerNonce.end());
  nonces.insert(nonces.end(), hostNonce.begin(), hostNonce.end());
  return codeOf(exchangedPairingCodeLabel, local.sha256Hex_, remote.sha256Hex_, channelBinding, nonces);
}

std::ostream& operator<<(std::ostream& out, const DeviceFingerprint& fingerprint) {
  return out << fingerprint.description();
}

}  // namespace zanvo
