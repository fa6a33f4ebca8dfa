/*
 * Tests a key's curve by its group name and turns this thread's OpenSSL error queue into one text.
 */
#include "ZanvoIdentity/OpenSSLHandles.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <cstring>

namespace zanvo {

bool isP256Key(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
         std::strcmp(group, SN_X9_62_prime256v1) == 0;
}

std::string takeOpenSSLErrorText() {
  // Taken before the queue is cleared, or the code would be lost; clearing keeps leftovers out of
  // later error texts.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace zanvo
