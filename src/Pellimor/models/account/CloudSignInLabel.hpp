#pragma once

#include <string_view>

namespace pellimor {

/// Opens the digest of the web sign-in's nonce: SHA-256 over this label, the
/// raw nonce, ":" and the device's fingerprint. The account service checks
/// the digest with the same 23 characters.
inline constexpr std::string_view cloudSignInDigestLabel = "pellimor-cloud-sign-in:";
static_assert(cloudSignInDigestLabel.size() == 23);

}  // namespace pellimor
