/*
 * Assembles a self-signed certificate as nested DER elements and signs it through OpenSSL. The
 * exported public key comes first, because the fingerprint is taken from its encoding and then
 * goes into the subjectAltName. The part to be signed is encoded once, and those same bytes are
 * both signed and embedded in the result. Failures of OpenSSL calls leave as IdentityError with
 * the library's error text. No state is kept between calls.
 */
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"

#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"
#include "ZanvoIdentity/DERWriter.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/OpenSSLHandles.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <ctime>

namespace zanvo {

namespace {

using std::chrono::system_clock;

// The fixed 26 bytes that precede the 65-byte point, giving 91 in all. The lengths inside are
// constants, so a point of another size would make the element malformed.
const Bytes kSPKIHeader = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                           0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

Bytes ecdsaWithSHA256() { return DERWriter::sequence({DERWriter::objectIdentifier({1, 2, 840, 10045, 4, 3, 2})}); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// DER leaves out a field that has its default value, so the critical flag is written only when
// true. The value, itself already DER, is wrapped in an OCTET STRING (0x04).
Bytes extension(std::initializer_list<uint64_t> oid, bool critical, const Bytes& value) {
  Bytes content = DERWriter::objectIdentifier(oid);
  if (critical) content.insert(content.end(), {0x01, 0x01, 0xFF});
  const Bytes wrapped = DERWriter::element(0x04, value);
  content.insert(content.end(), wrapped.begin(), wrapped.end());
  return DERWriter::element(0x30, content);
}

Bytes signDER(const EVP_PKEY* privateKey, ByteView message) {
  // Clears errors left in this thread's queue by earlier calls, so that the text thrown below
  // belongs to this signature.
  ERR_clear_error();
  EVPMDContextPtr context(EVP_MD_CTX_new());
  std::size_t size = 0;
  // EVP_DigestSignInit takes a non-const key but does not change it.
  EVP_PKEY* key = const_cast<EVP_PKEY*>(privateKey);
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1) {
    throw IdentityError::signingFailed(takeOpenSSLErrorText());
  }
  // The first call gave only an upper bound. An ECDSA signature in DER varies in length, so the
  // second call stores the real size and the buffer is cut to it.
  Bytes signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    throw IdentityError::signingFailed(takeOpenSSLErrorText());
  }
  signature.resize(size);
  return signature;
}

std::array<uint8_t, 16> randomSerial() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw IdentityError::signingFailed(takeOpenSSLErrorText());
  }
  return bytes;
}

}  // namespace

std::array<uint8_t, 16> X509SelfSignedBuilder::serialNumberBytes(std::array<uint8_t, 16> random) {
  const uint8_t b = random[0];
  // A clear top bit keeps the DER integer positive, and a non-zero first byte keeps its encoding
  // minimal. For example 0xFF becomes 0x7F, 0x92 becomes 0x12, and 0x80 becomes 0x01.
  random[0] = (b & 0x7E) != 0 ? static_cast<uint8_t>(b & 0x7F) : uint8_t{0x01};
  return random;
}

system_clock::time_point X509SelfSignedBuilder::notAfter(system_clock::time_point now, int years) {
  const std::time_t seconds = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  // time_t holds whole seconds here, so the fraction is set aside and added back. Rounding down
  // keeps it from being negative, also before 1970.
  const auto fraction = now - std::chrono::floor<std::chrono::seconds>(now);
  std::tm local{};
  if (localtime_r(&seconds, &local) != nullptr) {
    local.tm_year += years;
    // Lets mktime work out whether daylight saving applies on the later date. It also normalises
    // dates that do not exist: 29 February 2028 plus one year becomes 1 March 2029.
    local.tm_isdst = -1;
    const std::time_t later = std::mktime(&local);
    if (later != static_cast<std::time_t>(-1)) return system_clock::from_time_t(later) + fraction;
  }
  return now + std::chrono::seconds(int64_t{years} * 365 * 86'400);
}

Bytes X509SelfSignedBuilder::spkiDER(const EVP_PKEY* publicKey) {
  if (publicKey == nullptr) throw IdentityError::publicKeyExportFailed("SecKeyCopyPublicKey returned nil");
  ERR_clear_error();
  std::size_t size = 0;
  // With no buffer this call only reports the size needed.
  if (EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &size) != 1 ||
      size == 0) {
    throw IdentityError::publicKeyExportFailed(takeOpenSSLErrorText());
  }
  Bytes point(size);
  if (EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &size) != 1) {
    throw IdentityError::publicKeyExportFailed(takeOpenSSLErrorText());
  }
  point.resize(size);
  // The leading 0x04 marks an uncompressed point. A compressed P-256 point has 33 bytes and is
  // refused here, before the fixed header is joined to it.
  if (point.size() != 65 || point[0] != 0x04) {
    throw IdentityError::publicKeyExportFailed("Expected 65-byte uncompressed P-256 public key, got " +
                                               std::to_string(point.size()) + " bytes");
  }
  return concat({kSPKIHeader, point});
}

DeviceFingerprint X509SelfSignedBuilder::fingerprint(const X509* certificate) {
  return CertificatePublicKeyInfo::fingerprint(certificate);
}

Bytes X509SelfSignedBuilder::extensions(const DeviceFingerprint& fingerprint) {
  const std::string uri = std::string(deviceURNPrefix) + fingerprint.sha256Hex();
  // The tags are those of GeneralName: 0x86 for a URI, 0x82 for a DNS name.
  const Bytes names = DERWriter::sequence({DERWriter::element(0x86, bytesOf(uri)),
                                           DERWriter::element(0x82, bytesOf("localhost"))});
  const Bytes usages = DERWriter::sequence({DERWriter::objectIdentifier({1, 3, 6, 1, 5, 5, 7, 3, 1}),
                                            DERWriter::objectIdentifier({1, 3, 6, 1, 5, 5, 7, 3, 2})});
  const Bytes list = DERWriter::sequence({
      extension({2, 5, 29, 19}, true, DERWriter::sequence({})),
      extension({2, 5, 29, 15}, true, Bytes{0x03, 0x02, 0x07, 0x80}),
      extension({2, 5, 29, 37}, false, usages),
      extension({2, 5, 29, 17}, false, names),
  });
  return DERWriter::element(0xA3, list);
}

BuiltCertificate X509SelfSignedBuilder::buildCertificateDER(const EVP_PKEY* privateKey, std::string_view commonName,
                                                            int validityYears) {
  // Tested before the call below so that a missing key is reported without drawing random bytes.
  if (privateKey == nullptr) throw IdentityError::publicKeyExportFailed("SecKeyCopyPublicKey returned nil");
  return buildCertificateDER(privateKey, commonName, validityYears, system_clock::now(), randomSerial());
}

BuiltCertificate X509SelfSignedBuilder::buildCertificateDER(const EVP_PKEY* privateKey, std::string_view commonName,
                                                            int validityYears, system_clock::time_point now,
                                                            std::array<uint8_t, 16> serialRandom) {
  const Bytes spki = spkiDER(privateKey);
  const DeviceFingerprint fingerprint = DeviceFingerprint::fromSPKIDER(spki);
  const auto serial = serialNumberBytes(serialRandom);
  // Used for both issuer and subject, which must match in a self-signed certificate.
  const Bytes name = DERWriter::name(commonName);

  // X.509 fixes the order of these fields. Validity starts 86,400 seconds before `now`, so a peer
  // whose clock is some hours behind still finds the certificate valid.
  const Bytes tbs = DERWriter::sequence({
      Bytes{0xA0, 0x03, 0x02, 0x01, 0x02},
      DERWriter::element(0x02, serial),
      ecdsaWithSHA256(),
      name,
      DERWriter::sequence({DERWriter::time(now - std::chrono::seconds(86'400)),
                           DERWriter::time(notAfter(now, validityYears))}),
      name,
      spki,
      extensions(fingerprint),
  });
  const Bytes signature = signDER(privateKey, tbs);
  // The leading zero byte of a BIT STRING says that no bits of the last byte are unused.
  const Bytes signatureValue = DERWriter::element(0x03, concat({Bytes{0x00}, signature}));
  // The algorithm identifier here must equal the one inside the signed part.
  return {DERWriter::sequence({tbs, ecdsaWithSHA256(), signatureValue}), fingerprint};
}

}  // namespace zanvo
