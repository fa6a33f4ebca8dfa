// Walks arbitrary bytes as a certificate. What comes out must be one
// SEQUENCE element taken from inside the input.
#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"
#include "ZanvoIdentity/IdentityError.hpp"

#include <algorithm>
#include <cstdlib>

using namespace zanvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const Bytes spki = CertificatePublicKeyInfo::spkiDER(ByteView(data, size));
    if (spki.size() < 2 || spki[0] != 0x30 || spki.size() > size) std::abort();
    if (std::search(data, data + size, spki.begin(), spki.end()) == data + size) std::abort();
  } catch (const IdentityError& e) {
    if (e.kind() != IdentityError::Kind::invalidPeerCertificate) std::abort();
  }
  return 0;
}
