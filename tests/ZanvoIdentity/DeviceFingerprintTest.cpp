/*
 * Pins the text forms of a device fingerprint and the values derived from a pair of them: the
 * static, channel-bound and nonce-exchanged pairing codes, and the host's commitment. Two devices
 * must compute the same code on their own, so fixed vectors catch a change of label, separator or
 * input order. Swapped and slightly altered inputs then show which positions matter and which do
 * not.
 */
#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/PairingNonces.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <unordered_set>

namespace zanvo {
namespace {

// 8 digits and 56 zeros make the 64 hex digits of a SHA-256. This text sorts before kHexB, since
// '3' comes before 'a'.
const std::string kHexA = "3fa9c0d1" + std::string(56, '0');
std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}
const std::string kHexB = repeated("ab", 32);

TEST(DeviceFingerprintTest, TextConstructorLowerCasesAndDecodedJSONKeepsCase) {
  const DeviceFingerprint built("3FA9C0D1" + std::string(56, '0'));
  EXPECT_EQ(built.sha256Hex(), kHexA);

  // The raw literal ends inside the JSON string value; the zeros and the closing quote and brace
  // are appended to it.
  const auto upper = nlohmann::json::parse(R"({"sha256Hex":"3FA9C0D1)" + std::string(56, '0') + "\"}");
  const auto decoded = DeviceFingerprint::fromJSON(upper);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->sha256Hex(), "3FA9C0D1" + std::string(56, '0'));
  // Equality compares the text exactly, so the same digest in another case is a different
  // fingerprint.
  EXPECT_NE(*decoded, built);
  // Equal fingerprints must hash alike, or unordered containers would miss them.
  EXPECT_EQ(std::hash<DeviceFingerprint>{}(built), std::hash<DeviceFingerprint>{}(DeviceFingerprint(kHexA)));
}

TEST(DeviceFingerprintTest, JSONFormRoundTripsAndRefusesOtherShapes) {
  const DeviceFingerprint f(kHexA);
  EXPECT_EQ(f.toJSON().dump(), R"({"sha256Hex":")" + kHexA + "\"}");
  EXPECT_EQ(DeviceFingerprint::fromJSON(f.toJSON()), f);
  // No check of length or digits, other keys ignored.
  EXPECT_EQ(DeviceFingerprint::fromJSON(nlohmann::json::parse(R"({"sha256Hex":"xyz","extra":1})"))->sha256Hex(), "xyz");
  // A bare string, a missing key, a number, a null value, an array and a top-level null each give
  // an empty result rather than an exception.
  for (const char* bad : {R"("abc")", R"({})", R"({"sha256Hex":5})", R"({"sha256Hex":null})", "[]", "null"}) {
    EXPECT_FALSE(DeviceFingerprint::fromJSON(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(DeviceFingerprintTest, FromSPKIDERIsLowerCaseSHA256) {
  // SHA-256("abc"), the FIPS 180-2 example.
  EXPECT_EQ(DeviceFingerprint::fromSPKIDER(bytesOf("abc")).sha256Hex(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DeviceFingerprintTest, ShortFormsOfFullAndShortTexts) {
  // The dash follows the first four digits, or however many there are, even when nothing comes
  // after it: "abc" becomes "ABC-" and the empty text "-". At most eight digits are shown.
  struct Case {
    std::string hex;
    std::string shortForm;
  } cases[] = {{kHexA, "3FA9-C0D1"}, {"abcdef", "ABCD-EF"}, {"abc", "ABC-"}, {"", "-"}, {"abcd", "ABCD-"}};
  for (const auto& c : cases) {
    const auto f = DeviceFingerprint::verbatim(c.hex);
    EXPECT_EQ(f.shortFingerprint(), c.shortForm) << c.hex;
    EXPECT_EQ(f.shortID(), c.shortForm);
    EXPECT_EQ(f.description(), c.shortForm);
  }
}

TEST(DeviceFingerprintTest, ColonHexTakesSixteenGroups) {
  const std::string colon = DeviceFingerprint(kHexA).formattedColonHex();
  EXPECT_EQ(colon, "3F:A9:C0:D1:00:00:00:00:00:00:00:00:00:00:00:00");
  // 16 pairs and 15 colons make 47 characters, so only the first 32 of the 64 digits appear.
  EXPECT_EQ(colon.size(), 47u);
  // An odd digit count leaves a single digit in the last group.
  EXPECT_EQ(DeviceFingerprint::verbatim("abcde").formattedColonHex(), "AB:CD:E");
  EXPECT_EQ(DeviceFingerprint::verbatim("").formattedColonHex(), "");
}

TEST(DeviceFingerprintTest, PairingCodeMatchesFixedVectorsAndIsSymmetric) {
  // Vectors computed independently from label "pellimor-pair-v1", smaller ":" larger.
  const DeviceFingerprint a(kHexA), b(kHexB);
  // The label has 16 characters; a terminating zero counted by mistake would make it 17 and change
  // the hashed bytes.
  EXPECT_EQ(DeviceFingerprint::pairingCodeLabel.size(), 16u);
  EXPECT_EQ(DeviceFingerprint::pairingCode(a, b), "651 432");
  // The two texts are sorted before hashing, so both sides get the same code whichever one they
  // pass first.
  EXPECT_EQ(DeviceFingerprint::pairingCode(b, a), "651 432");
  EXPECT_EQ(DeviceFingerprint::pairingCode(a, a), "565 008");
  // Two empty fingerprints still give a code, and this one shows that a leading zero is kept.
  EXPECT_EQ(DeviceFingerprint::pairingCode(DeviceFingerprint(), DeviceFingerprint()), "055 409");
}

TEST(DeviceFingerprintTest, ChannelBoundCodeMatchesFixedVectorsAndFollowsTheChannel) {
  // Vectors computed independently: label "pellimor-pair-v2", smaller ":"
  // larger ":" binding.
  const DeviceFingerprint a(kHexA), b(kHexB);
  Bytes binding(32);
  // The binding holds the bytes 0 to 31. The copy differs only in its last byte, 32 instead of 31,
  // which is enough to change the code.
  for (std::size_t i = 0; i < binding.size(); ++i) binding[i] = static_cast<uint8_t>(i);
  Bytes lastByteChanged = binding;
  lastByteChanged.back() = 32;
  EXPECT_EQ(DeviceFingerprint::pairingCode(a, b, binding), "692 948");
  EXPECT_EQ(DeviceFingerprint::pairingCode(b, a, binding), "692 948");
  EXPECT_EQ(DeviceFingerprint::pairingCode(a, b, lastByteChanged), "402 152");
  EXPECT_EQ(DeviceFingerprint::pairingCode(a, a, binding), "310 459");
  // Not the static code of the same pair.
  EXPECT_NE(DeviceFingerprint::pairingCode(a, b, binding), DeviceFingerprint::pairingCode(a, b));
}

TEST(DeviceFingerprintTest, ExchangedCodeMatchesFixedVectorsAndFollowsEachNonce) {
  // Vectors computed independently: label "pellimor-pair-v3", smaller ":"
  // larger ":" binding, the viewer's nonce, the host's nonce.
  const DeviceFingerprint a(kHexA), b(kHexB);
  Bytes binding(32);
  for (std::size_t i = 0; i < binding.size(); ++i) binding[i] = static_cast<uint8_t>(i);
  // Parentheses again mean count and fill: 32 bytes of 0x11 and 32 of 0x22.
  const Bytes viewerNonce(32, 0x11), hostNonce(32, 0x22);
  Bytes hostNonceChanged = hostNonce;
  hostNonceChanged.back() = 0x23;
  EXPECT_EQ(DeviceFingerprint::exchangedPairingCodeLabel.size(), 16u);
  EXPECT_EQ(DeviceFingerprint::pairingCode(a, b, binding, viewerNonce, hostNonce), "952 173");
  // Swapping the fingerprints changes nothing because they are sorted, while the nonces are taken
  // by position.
  EXPECT_EQ(DeviceFingerprint::pairingCode(b, a, binding, viewerNonce, hostNonce), "952 173");
  // The nonces have roles: swapping them is another code.
  EXPECT_EQ(DeviceFingerprint::pairingCode(a, b, binding, hostNonce, viewerNonce), "523 290");
  EXPECT_EQ(DeviceFingerprint::pairingCode(a, b, binding, viewerNonce, hostNonceChanged), "110 723");
  EXPECT_EQ(DeviceFingerprint::pairingCode(a, a, binding, viewerNonce, hostNonce), "505 048");
}

TEST(DeviceFingerprintTest, CommitmentMatchesFixedVectorsAndNamesTheRoles) {
  // SHA-256 of "pellimor-pair-commit-v1", the host's nonce, host ":" viewer
  // ":" binding, computed independently.
  const DeviceFingerprint a(kHexA), b(kHexB);
  Bytes binding(32);
  for (std::size_t i = 0; i < binding.size(); ++i) binding[i] = static_cast<uint8_t>(i);
  const Bytes hostNonce(32, 0x22);
  EXPECT_EQ(hexLowercase(PairingNonces::commitment(hostNonce, a, b, binding)),
            "3602cf359652e1d7727bd1bdcb9dab144a55beee99d2adf1ed39c784794dc22f");
  // Unlike the pairing codes, the commitment does not sort: the host comes first, so exchanging
  // the two roles gives another digest.
  EXPECT_EQ(hexLowercase(PairingNonces::commitment(hostNonce, b, a, binding)),
            "ea5b497f3d6af3010bb3288b2c5dbb0ed9e5d09429c28c5ed1bf54a0297a0e44");
  const Bytes first = PairingNonces::randomNonce(), second = PairingNonces::randomNonce();
  EXPECT_EQ(first.size(), PairingNonces::nonceBytes);
  // Each call must draw afresh; a fixed or cached nonce would fail here.
  EXPECT_NE(first, second);
}

TEST(DeviceFingerprintTest, PairingCodesAreAlwaysThreeSpaceThreeDigits) {
  std::unordered_set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    // The texts "0" to "1999" serve as fingerprints, which works because the constructor does not
    // insist on 64 digits. The inputs are fixed, so each run sees the same codes.
    const auto code = DeviceFingerprint::pairingCode(DeviceFingerprint(std::to_string(i)), DeviceFingerprint(kHexA));
    // This has to stop the test on failure, because the lines below index up to position 6.
    ASSERT_EQ(code.size(), 7u);
    EXPECT_EQ(code[3], ' ');
    for (int k : {0, 1, 2, 4, 5, 6}) EXPECT_TRUE(code[k] >= '0' && code[k] <= '9') << code;
    seen.insert(code);
  }
  // Leading zeros are kept: among 2000 codes some fall below 100000.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& c) { return c[0] == '0'; }));
  // There are a million possible codes, so 2000 evenly spread ones should collide about twice
  // (2000 × 1999 / 2 / 1,000,000). The bound leaves room for that but catches a poor spread.
  EXPECT_GT(seen.size(), 1990u);
}

}  // namespace
}  // namespace zanvo
