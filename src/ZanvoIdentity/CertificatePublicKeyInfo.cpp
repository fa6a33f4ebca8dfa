/*
 * Finds the public key element of a certificate by stepping through its DER structure, and hashes
 * out a fingerprint from that element. One cursor moves through the data: reading an element
 * leaves it just past that element, and setting it back to the content start goes one level down.
 * Each read is bounded by the end of the enclosing element.
 */
#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"

#include "ZanvoIdentity/IdentityError.hpp"

#include <openssl/crypto.h>

#include <cstddef>

namespace zanvo {

namespace {

[[noreturn]] void fail() { throw IdentityError::invalidPeerCertificate("Invalid certificate SubjectPublicKeyInfo"); }

struct Element {
  std::size_t start;         // the tag byte
  std::size_t contentStart;  // first content byte
  std::size_t end;           // one past the last content byte
};

// Reads the element at `at` with tag `tag`, none of which may reach past `limit`.
Element readElement(ByteView data, std::size_t& at, uint8_t tag, std::size_t limit) {
  Element e{at, 0, 0};
  if (at >= limit || data[at] != tag) fail();
  ++at;
  if (at >= limit) fail();
  const uint8_t first = data[at++];
  std::size_t length = first;
  // Long form: the low seven bits give the number of length bytes, so 82 01 00 means 256. A count
  // of 0, the indefinite form, is refused, as are a leading zero byte and a value that fits the
  // short form.
  if (first >= 0x80) {
    const std::size_t count = first & 0x7F;
    if (count < 1 || count > 4) fail();
    if (limit - at < count) fail();
    if (data[at] == 0) fail();
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[at++];
    if (length <= 127) fail();
  }
  // `at` never exceeds `limit`, so the subtraction cannot wrap, whereas `at + length` might.
  if (limit - at < length) fail();
  e.contentStart = at;
  e.end = at + length;
  at = e.end;
  return e;
}

}  // namespace

Bytes CertificatePublicKeyInfo::spkiDER(ByteView certificateDER) {
  std::size_t at = 0;
  const Element certificate = readElement(certificateDER, at, 0x30, certificateDER.size());
  if (certificate.end != certificateDER.size()) fail();

  at = certificate.contentStart;
  const Element tbs = readElement(certificateDER, at, 0x30, certificate.end);
  at = tbs.contentStart;
  const std::size_t limit = tbs.end;
  // The version is absent when it has its default value, so it is skipped only if its tag is
  // there.
  if (at < limit && certificateDER[at] == 0xA0) readElement(certificateDER, at, 0xA0, limit);
  readElement(certificateDER, at, 0x02, limit);  // serialNumber
  for (int skipped = 0; skipped < 4; ++skipped) {
    readElement(certificateDER, at, 0x30, limit);  // signature, issuer, validity, subject
  }
  const Element spki = readElement(certificateDER, at, 0x30, limit);
  return Bytes(certificateDER.begin() + static_cast<std::ptrdiff_t>(spki.start),
               certificateDER.begin() + static_cast<std::ptrdiff_t>(spki.end));
}

DeviceFingerprint CertificatePublicKeyInfo::fingerprint(const X509* certificate) {
  unsigned char* der = nullptr;
  // A null certificate takes the same failure path as one that cannot be encoded.
  const int size = certificate ? i2d_X509(certificate, &der) : -1;
  if (size <= 0) fail();
  const Bytes bytes(der, der + size);
  OPENSSL_free(der);
  return DeviceFingerprint::fromSPKIDER(spkiDER(bytes));
}

}  // namespace zanvo
