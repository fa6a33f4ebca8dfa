/*
 * Checks that the SubjectPublicKeyInfo element is cut out of certificate DER byte for byte, and
 * that malformed DER is refused with one fixed error. Small helpers assemble the DER by hand, so a
 * single tag or length can be broken while the lengths around it stay right. The last test takes a
 * real certificate signed by OpenSSL instead and compares fingerprints.
 */
#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/OpenSSLHandles.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <functional>

namespace zanvo {
namespace {

// An element with a definite, minimal length.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  // The shortest length form is chosen: 127 is written as 7F, 128 as 81 80 and 256 as 82 01 00.
  // Content must stay below 65536 bytes, since only two length bytes are kept.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Empty parts add nothing, which is how certificate() leaves out the version.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A miniature key element: an algorithm SEQUENCE holding one short OID, then a BIT STRING with
// zero unused bits. Its content is 10 bytes, so it starts 30 0A.
const Bytes kSPKI = tlv(0x30, join({tlv(0x30, {0x06, 0x01, 0x2A}), tlv(0x03, {0x00, 0x04, 0x01})}));

// The outer shape of a certificate; the walk looks at nothing inside the parts.
Bytes certificate(bool withVersion, const Bytes& spki = kSPKI, const Bytes& extra = {}) {
  // The order is that of X.509: optional version under tag A0, serial, signature algorithm,
  // issuer, validity, subject, then the key element. The walk has to count these to reach the key,
  // so moving one changes what is found.
  Bytes tbs = join({withVersion ? tlv(0xA0, tlv(0x02, {0x02})) : Bytes{}, tlv(0x02, {0x01}), tlv(0x30, {}),
                    tlv(0x30, {0x31, 0x00}), tlv(0x30, {}), tlv(0x30, {}), spki, extra});
  return tlv(0x30, join({tlv(0x30, tbs), tlv(0x30, {}), tlv(0x03, {0x00})}));
}

// Both the error value and its full text are compared. An exception of another type is not caught
// here and fails the test by itself.
void expectRefused(const Bytes& der, const char* what) {
  try {
    CertificatePublicKeyInfo::spkiDER(der);
    ADD_FAILURE() << "accepted: " << what;
  } catch (const IdentityError& e) {
    EXPECT_EQ(e, IdentityError::invalidPeerCertificate("Invalid certificate SubjectPublicKeyInfo")) << what;
    EXPECT_STREQ(e.what(), "Invalid peer TLS certificate: Invalid certificate SubjectPublicKeyInfo");
  }
}

TEST(CertificatePublicKeyInfoTest, TakesTheElementWithAndWithoutVersion) {
  EXPECT_EQ(CertificatePublicKeyInfo::spkiDER(certificate(true)), kSPKI);
  EXPECT_EQ(CertificatePublicKeyInfo::spkiDER(certificate(false)), kSPKI);
}

TEST(CertificatePublicKeyInfoTest, RefusesTrailingBytesAndEveryPrefix) {
  Bytes der = certificate(true);
  der.push_back(0x00);
  expectRefused(der, "one trailing byte");
  const Bytes whole = certificate(true);
  // Starts with the empty input and stops one byte short of the whole. Each prefix leaves the
  // outer SEQUENCE claiming more bytes than are present.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    expectRefused(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)), "prefix");
  }
}

TEST(CertificatePublicKeyInfoTest, LengthForms) {
  // The SubjectPublicKeyInfo length is replaced by each form under test; the
  // tbs and certificate lengths are recomputed around it.
  auto withSPKI = [](const Bytes& lengthAndContent) {
    // The tag is written by hand and tlv() is not used for this element, because tlv() would
    // replace the length form under test with a correct one.
    return certificate(true, join({Bytes{0x30}, lengthAndContent}));
  };
  // Parentheses give a count and a fill byte: 127, 128 and 144 bytes of 0x05. 127 is the last size
  // for the short form and 128 the first that needs the long one.
  const Bytes content127(0x7F, 0x05), content128(0x80, 0x05), content144(0x90, 0x05);
  expectRefused(withSPKI(join({{0x81, 0x7F}, content127})), "long form below 128");
  // 82 00 90 says 144, which 81 90 already says in one byte less.
  expectRefused(withSPKI(join({{0x82, 0x00, 0x90}, content144})), "leading zero length byte");
  expectRefused(withSPKI(join({{0x80}, content128, {0x00, 0x00}})), "indefinite length");
  expectRefused(withSPKI(join({{0x85, 0x00, 0x00, 0x00, 0x00, 0x80}, content128})), "five length bytes");
  // The same 128 bytes with the minimal length 81 80 are accepted, and the result includes the tag
  // and length bytes.
  const Bytes accepted = join({{0x30, 0x81, 0x80}, content128});
  EXPECT_EQ(CertificatePublicKeyInfo::spkiDER(certificate(true, accepted)), accepted);
}

TEST(CertificatePublicKeyInfoTest, RefusesLengthsPastTheParentEvenWhenDataContinues) {
  // The SPKI claims 6 content bytes but the tbs ends after 4; the signature
  // algorithm that follows would make up the difference.
  Bytes spki = {0x30, 0x06, 0x30, 0x00, 0x30, 0x00};
  expectRefused(certificate(true, spki), "runs past tbs");
}

TEST(CertificatePublicKeyInfoTest, RefusesWrongTags) {
  // The forms break, in order, the outer tag, the serial's tag, the number of elements, the key
  // element's own tag, and the input as a whole. They share one label, so a failure message does
  // not tell which form was accepted.
  const std::function<Bytes()> forms[] = {
      [] { return tlv(0x31, certificate(true)); },
      [] {  // serial written as a SEQUENCE
        Bytes tbs = join({tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), kSPKI});
        return tlv(0x30, join({tlv(0x30, tbs), tlv(0x30, {}), tlv(0x03, {0x00})}));
      },
      [] {  // subject missing: the SPKI is taken as the subject and nothing follows
        Bytes tbs = join({tlv(0x02, {0x01}), tlv(0x30, {}), tlv(0x30, {}), tlv(0x30, {}), kSPKI});
        return tlv(0x30, join({tlv(0x30, tbs), tlv(0x30, {}), tlv(0x03, {0x00})}));
      },
      [] { return certificate(true, tlv(0x31, {})); },
      [] { return Bytes{}; },
  };
  for (const auto& form : forms) expectRefused(form(), "wrong tag");
}

TEST(CertificatePublicKeyInfoTest, FingerprintOfAnOpenSSLCertificateIsThatOfItsPublicKey) {
  EVPPKeyPtr key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  X509Ptr cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3.
  ASSERT_TRUE(X509_set_version(cert.get(), 2));
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  // This pointer belongs to the certificate: adding an entry changes the subject in place, and it
  // must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  ASSERT_TRUE(X509_set_pubkey(cert.get(), key.get()));
  // Signing comes last because the signature covers the fields set above. The call returns the
  // signature's size, hence the comparison with zero.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  // A null pointer makes OpenSSL allocate the buffer, which is then ours to release with
  // OPENSSL_free.
  unsigned char* spki = nullptr;
  const int size = i2d_PUBKEY(key.get(), &spki);
  // A P-256 key takes 26 bytes of header and a 65-byte uncompressed point.
  ASSERT_EQ(size, 91);
  const Bytes expected(spki, spki + size);
  OPENSSL_free(spki);
  EXPECT_EQ(CertificatePublicKeyInfo::fingerprint(cert.get()), DeviceFingerprint::fromSPKIDER(expected));
}

}  // namespace
}  // namespace zanvo
