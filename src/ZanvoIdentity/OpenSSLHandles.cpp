#include "ZanvoIdentity/OpenSSLHandles.hpp"

#include <openssl/err.h>

namespace zanvo {

std::string takeOpenSSLErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace zanvo
