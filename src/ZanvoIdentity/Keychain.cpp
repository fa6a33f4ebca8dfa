/*
 * Overwrites the bytes with OPENSSL_cleanse, which is not optimised away, before clearing them.
 */
#include "ZanvoIdentity/Keychain.hpp"

#include <openssl/crypto.h>

namespace zanvo {

void SensitiveBytes::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace zanvo
