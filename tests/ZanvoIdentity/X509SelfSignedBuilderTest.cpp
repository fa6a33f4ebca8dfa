/*
 * Checks certificates that are assembled byte by byte as DER. The writer's primitives are compared
 * with exact encodings first; a certificate built with a fixed time and fixed random bytes is then
 * searched for the expected fragments. After that OpenSSL parses and verifies a certificate as an
 * independent reader, and the last tests establish at which step an unsuitable key is refused.
 */
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"

#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"
#include "ZanvoIdentity/DERWriter.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/OpenSSLHandles.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

namespace zanvo {
namespace {

using std::chrono::system_clock;

// `std::tm` counts years from 1900 and months from 0, so June 2040 becomes 140 and 5. `timegm`
// reads the parts as UTC; `mktime` would shift them by the local time zone.
system_clock::time_point utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return system_clock::from_time_t(timegm(&parts));
}

bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// `d2i_X509` moves `at` past what it has read. Bytes left over mean that an outer length is wrong,
// so such input gives null even though a certificate was parsed.
X509Ptr parse(const Bytes& der) {
  const unsigned char* at = der.data();
  X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (cert && at != der.data() + der.size()) return nullptr;
  return cert;
}

class X509SelfSignedBuilderTest : public ::testing::Test {
 protected:
  // A new key for each test, so fingerprints differ from run to run and the expected bytes have to
  // be derived from the built certificate.
  EVPPKeyPtr key_{EVP_EC_gen("P-256")};
};

TEST(DERWriterTest, Primitives) {
  // Lengths up to 127 fit in one byte, giving 1 + 1 + 127 = 129. From 128 on, a first byte of 0x81
  // or 0x82 tells how many length bytes follow: 128 is 81 80 and 256 is 82 01 00.
  EXPECT_EQ(DERWriter::element(0x04, Bytes(127, 0)).size(), 129u);
  const Bytes medium = DERWriter::element(0x04, Bytes(128, 0));
  EXPECT_EQ(Bytes(medium.begin(), medium.begin() + 3), (Bytes{0x04, 0x81, 0x80}));
  const Bytes big = DERWriter::element(0x04, Bytes(256, 0));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 4), (Bytes{0x04, 0x82, 0x01, 0x00}));
  // Integers are signed and must be as short as possible. Leading zeros go, but one is kept or
  // added when the next byte has its top bit set, since 0x80 alone would read as negative.
  EXPECT_EQ(DERWriter::integer(Bytes{0x00, 0x00, 0x7F}), (Bytes{0x02, 0x01, 0x7F}));
  EXPECT_EQ(DERWriter::integer(Bytes{0x00, 0x80}), (Bytes{0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(DERWriter::integer(Bytes{0x80}), (Bytes{0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(DERWriter::integer(Bytes{0x00}), (Bytes{0x02, 0x01, 0x00}));
  EXPECT_EQ(DERWriter::integer(Bytes{}), (Bytes{0x02, 0x00}));
  // The first two numbers share a byte: 40 * 1 + 2 = 42, or 0x2A. Larger ones are split into
  // groups of seven bits with the top bit marking continuation: 840 = 6 * 128 + 72 gives 86 48.
  EXPECT_EQ(DERWriter::objectIdentifier({1, 2, 840, 10045, 4, 3, 2}),
            (Bytes{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}));
  EXPECT_EQ(DERWriter::name("Mac"), (Bytes{0x30, 0x0E, 0x31, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C,
                                           0x03, 0x4D, 0x61, 0x63}));
}

// The lengths build up from the inside: the string takes 3 + 200 = 203 bytes, the identifier adds
// 5 for 208 (D0), and each outer header adds 3 more for 211 (D3) and 214 (D6).
TEST(DERWriterTest, LongNamesUseLongFormsAtEveryLevel) {
  const Bytes name = DERWriter::name(std::string(200, 'x'));
  // SEQUENCE 81 D6 / SET 81 D3 / SEQUENCE 81 D0 / OID / UTF8String 81 C8.
  EXPECT_EQ(Bytes(name.begin(), name.begin() + 9), (Bytes{0x30, 0x81, 0xD6, 0x31, 0x81, 0xD3, 0x30, 0x81, 0xD0}));
  // Offset 14 skips three headers of 3 bytes and the 5-byte identifier.
  EXPECT_EQ(Bytes(name.begin() + 14, name.begin() + 17), (Bytes{0x0C, 0x81, 0xC8}));
  EXPECT_EQ(name.size(), 3u + 0xD6);
  EXPECT_EQ(DERWriter::name(""), (Bytes{0x30, 0x0B, 0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x00}));
}

TEST(DERWriterTest, TimesSwitchToGeneralizedTimeIn2050) {
  // The 900 milliseconds are dropped. Rounding up would carry the time into 2050 and thus into the
  // other format.
  EXPECT_EQ(DERWriter::time(utc(2049, 12, 31, 23, 59, 59) + std::chrono::milliseconds(900)),
            DERWriter::element(0x17, bytesOf("491231235959Z")));
  EXPECT_EQ(DERWriter::time(utc(2050, 1, 1)), DERWriter::element(0x18, bytesOf("20500101000000Z")));
  // UTCTime has a two-digit year that stands for 1950 to 2049, so 1950 is the first year it can
  // express and 1949 needs the four-digit form.
  EXPECT_EQ(DERWriter::time(utc(1950, 1, 1)), DERWriter::element(0x17, bytesOf("500101000000Z")));
  EXPECT_EQ(DERWriter::time(utc(1949, 12, 31, 23, 59, 59)), DERWriter::element(0x18, bytesOf("19491231235959Z")));
}

// The top bit is cleared and a resulting zero becomes 1: 0xC3 gives 0x43, while 0x80 gives 0 and
// then 1. The serial is thus positive and keeps its 16 bytes, with no zero byte to add or strip.
TEST(X509SelfSignedBuilderRules, SerialFirstByteIsForcedPositive) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0x00, 0x01}, {0x80, 0x01}, {0x81, 0x01}, {0xFF, 0x7F},
                                               {0x02, 0x02}, {0x01, 0x01}, {0x7F, 0x7F}, {0xC3, 0x43}};
  for (auto [in, out] : cases) {
    std::array<uint8_t, 16> random{};
    random.fill(0xEE);
    random[0] = in;
    const auto serial = X509SelfSignedBuilder::serialNumberBytes(random);
    EXPECT_EQ(serial[0], out) << int(in);
    EXPECT_TRUE(std::all_of(serial.begin() + 1, serial.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST_F(X509SelfSignedBuilderTest, LayoutOfTheBuiltCertificate) {
  std::array<uint8_t, 16> random{};
  random.fill(0x00);
  // Ten years from here is 2050, so the start is encoded as UTCTime and the end as
  // GeneralizedTime. The start also lies one day before `now`: 31 May, not 1 June.
  const auto now = utc(2040, 6, 1, 12);
  const BuiltCertificate built = X509SelfSignedBuilder::buildCertificateDER(key_.get(), "Mac", 10, now, random);
  const Bytes& der = built.certificateDER;

  Bytes serial = {0x02, 0x10, 0x01};
  serial.insert(serial.end(), 15, 0x00);
  EXPECT_TRUE(contains(der, Bytes{0xA0, 0x03, 0x02, 0x01, 0x02}));
  EXPECT_TRUE(contains(der, serial));
  EXPECT_TRUE(contains(der, DERWriter::element(0x17, bytesOf("400531120000Z"))));
  EXPECT_TRUE(contains(der, DERWriter::element(0x18, bytesOf("20500601120000Z"))));

  const Bytes spki = CertificatePublicKeyInfo::spkiDER(der);
  EXPECT_EQ(spki, X509SelfSignedBuilder::spkiDER(key_.get()));
  // A P-256 key always takes 91 bytes here: 26 of fixed header and the 65-byte uncompressed point.
  EXPECT_EQ(spki.size(), 91u);
  EXPECT_EQ(DeviceFingerprint::fromSPKIDER(spki), built.fingerprint);

  const Bytes extensions = X509SelfSignedBuilder::extensions(built.fingerprint);
  // The four extensions take 14 + 16 + 31 + 108 = 169 bytes (A9). The SEQUENCE header adds 3,
  // making 172 (AC), and the outer tag another 3.
  EXPECT_EQ(extensions.size(), 3u + 3u + 169u);
  EXPECT_EQ(Bytes(extensions.begin(), extensions.begin() + 6), (Bytes{0xA3, 0x81, 0xAC, 0x30, 0x81, 0xA9}));
  // The bytes 01 01 FF mark an extension as critical. They appear in basic constraints and key
  // usage and are absent from the other two; leaving out the default value is what DER demands.
  EXPECT_TRUE(contains(extensions, Bytes{0x30, 0x0C, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF, 0x04, 0x02,
                                         0x30, 0x00}));
  EXPECT_TRUE(contains(extensions, Bytes{0x30, 0x0E, 0x06, 0x03, 0x55, 0x1D, 0x0F, 0x01, 0x01, 0xFF, 0x04, 0x04,
                                         0x03, 0x02, 0x07, 0x80}));
  EXPECT_TRUE(contains(extensions, Bytes{0x30, 0x1D, 0x06, 0x03, 0x55, 0x1D, 0x25, 0x04, 0x16, 0x30, 0x14, 0x06,
                                         0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01, 0x06, 0x08, 0x2B,
                                         0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02}));
  const std::string uri = "urn:pellimor:device:" + built.fingerprint.sha256Hex();
  EXPECT_EQ(uri.size(), 84u);
  // The names take 2 + 84 for the URI and 2 + 9 for the host name, 97 in total (61). The wrappers
  // then give 99 (63) and 106 (6A).
  Bytes san = {0x30, 0x6A, 0x06, 0x03, 0x55, 0x1D, 0x11, 0x04, 0x63, 0x30, 0x61, 0x86, 0x54};
  san.insert(san.end(), uri.begin(), uri.end());
  san.insert(san.end(), {0x82, 0x09});
  EXPECT_TRUE(contains(der, san));
  EXPECT_TRUE(contains(der, extensions));
}

TEST_F(X509SelfSignedBuilderTest, OpenSSLAcceptsTheCertificate) {
  const BuiltCertificate built = X509SelfSignedBuilder::buildCertificateDER(key_.get(), "Büro Mac", 10);
  X509Ptr cert = parse(built.certificateDER);
  ASSERT_TRUE(cert);
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(X509_verify(cert.get(), key_.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key_.get()), 1);
  EXPECT_EQ(X509_check_private_key(cert.get(), key_.get()), 1);
  EXPECT_EQ(CertificatePublicKeyInfo::fingerprint(cert.get()), built.fingerprint);

  // Extensions as OpenSSL reads them.
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  const uint32_t flags = X509_get_extension_flags(cert.get());
  EXPECT_TRUE(flags & EXFLAG_BCONS);
  EXPECT_FALSE(flags & EXFLAG_CA);
  EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE});
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t{XKU_SSL_SERVER | XKU_SSL_CLIENT});
  for (int nid : {NID_basic_constraints, NID_key_usage}) {
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), nid, -1))), 1);
  }
  for (int nid : {NID_ext_key_usage, NID_subject_alt_name}) {
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), nid, -1))), 0);
  }
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  // This call returns a newly allocated list that the test has to free itself, unlike the `get0`
  // results above, which stay part of the certificate.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  bool sawURI = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_URI) {
      const auto* s = n->d.uniformResourceIdentifier;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)),
                "urn:pellimor:device:" + built.fingerprint.sha256Hex());
      sawURI = true;
    }
  }
  GENERAL_NAMES_free(names);
  EXPECT_TRUE(sawURI);

  // With itself as the only anchor, it verifies for both TLS roles.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), cert.get());
  for (int purpose : {X509_PURPOSE_SSL_SERVER, X509_PURPOSE_SSL_CLIENT}) {
    // A context serves one verification, so each purpose gets a new one. The purpose makes OpenSSL
    // check the key usages as well as the signature.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx.get(), purpose);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  }

  const X509_NAME* subject = X509_get_subject_name(cert.get());
  char cn[64] = {};
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(subject), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Büro Mac");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
}

// The serial is random, so the certificates differ, while the fingerprint depends on the public
// key alone. A device can therefore renew its certificate and still be recognised.
TEST_F(X509SelfSignedBuilderTest, EachBuildHasANewSerialAndTheSameFingerprint) {
  const auto a = X509SelfSignedBuilder::buildCertificateDER(key_.get(), "Mac", 10);
  const auto b = X509SelfSignedBuilder::buildCertificateDER(key_.get(), "Mac", 10);
  EXPECT_NE(a.certificateDER, b.certificateDER);
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  X509Ptr ca = parse(a.certificateDER), cb = parse(b.certificateDER);
  ASSERT_TRUE(ca && cb);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())), 0);
  EXPECT_EQ(ASN1_STRING_length(X509_get0_serialNumber(ca.get())), 16);
}

TEST(X509SelfSignedBuilderErrors, KeysThatAreNotP256AreRefused) {
  // An empty `reason` checks the kind of error only. It is used for the Ed25519 and RSA keys,
  // whose message is left open.
  auto expectExportError = [](const EVP_PKEY* key, const std::string& reason) {
    try {
      X509SelfSignedBuilder::spkiDER(key);
      ADD_FAILURE() << "accepted";
    } catch (const IdentityError& e) {
      EXPECT_EQ(e.kind(), IdentityError::Kind::publicKeyExportFailed);
      if (!reason.empty()) {
        EXPECT_EQ(e.reason(), reason);
      }
    }
  };
  expectExportError(nullptr, "SecKeyCopyPublicKey returned nil");
  EVPPKeyPtr p384(EVP_EC_gen("P-384"));
  // An uncompressed point is one marker byte and two coordinates: 1 + 2 * 32 = 65 for P-256, 1 + 2
  // * 48 = 97 for P-384.
  expectExportError(p384.get(), "Expected 65-byte uncompressed P-256 public key, got 97 bytes");
  EVPPKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  expectExportError(ed.get(), "");
  // The key size goes through a variadic call that expects a `size_t`; a plain `int` literal would
  // be passed with the wrong type.
  EVPPKeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  expectExportError(rsa.get(), "");
}

TEST(X509SelfSignedBuilderErrors, APublicOnlyKeyCannotSign) {
  EVPPKeyPtr key(EVP_EC_gen("P-256"));
  const Bytes spki = X509SelfSignedBuilder::spkiDER(key.get());
  const unsigned char* at = spki.data();
  // Decoding the exported public key gives a key object without its private half. It is still a
  // valid P-256 key that can be exported, so the failure has to come from signing.
  EVPPKeyPtr publicOnly(d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size())));
  ASSERT_TRUE(publicOnly);
  try {
    X509SelfSignedBuilder::buildCertificateDER(publicOnly.get(), "Mac", 10);
    ADD_FAILURE() << "signed without a private key";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.kind(), IdentityError::Kind::signingFailed);
    EXPECT_FALSE(e.reason().empty());
  }
}

}  // namespace
}  // namespace zanvo
