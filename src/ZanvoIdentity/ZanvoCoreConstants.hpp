#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zanvo {

namespace detail {

/// Joins string literals at compile time, so that each product-wide text is
/// spelled once and the texts built from it cannot drift apart.
template <std::size_t... Sizes>
constexpr auto joinLiterals(const char (&... parts)[Sizes]) {
  std::array<char, ((Sizes - 1) + ... + 0) + 1> out{};
  std::size_t at = 0;
  auto append = [&](const char* part, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size; ++i) out[at++] = part[i];
  };
  (append(parts, Sizes), ...);
  out[at] = '\0';
  return out;
}

inline constexpr char productNameLiteral[] = "Pellimor";
inline constexpr char bundleIdentifierLiteral[] = "org.pellimor.Pellimor";
inline constexpr auto deviceKeychainTagStorage = joinLiterals(bundleIdentifierLiteral, ".device-identity.p256");
inline constexpr auto fallbackPeerNameStorage = joinLiterals(productNameLiteral, " Peer");

}  // namespace detail

/// The few product-wide constants of the identity module.
struct ZanvoCoreConstants {
  /// The product's display name: the folder of the trust store, and the first
  /// word of the fallback peer name "Pellimor Peer".
  static constexpr std::string_view productName = detail::productNameLiteral;

  /// The application's own reverse-DNS identifier; the root of the keychain tag.
  /// Every build that is to find the stored device key must use the same value.
  static constexpr std::string_view bundleIdentifier = detail::bundleIdentifierLiteral;

  /// The log subsystem of every category, and the root of queue labels.
  static constexpr std::string_view subsystem = bundleIdentifier;

  /// The keychain tag of the device key: bundle identifier + ".device-identity.p256".
  static constexpr std::string_view deviceKeychainTag{detail::deviceKeychainTagStorage.data(),
                                                      detail::deviceKeychainTagStorage.size() - 1};

  /// The display name of a peer whose certificate names no subject.
  static constexpr std::string_view fallbackPeerName{detail::fallbackPeerNameStorage.data(),
                                                     detail::fallbackPeerNameStorage.size() - 1};

  /// The longest wait, in seconds, for a user's approval of a first connection.
  static constexpr double pairingApprovalTimeoutSeconds = 120.0;
};

}  // namespace zanvo
