/*
 * Checks the JSON trust file in both directions: encoded peers must decode to equal peers, and
 * fixed texts must decode to known values or to an exact error message. Dates are stored as
 * seconds counted from the start of 2001 UTC, so the conversion is tested on its own first.
 * Decoding is all or nothing: each refused text must also leave the peer list empty.
 */
#include "ZanvoIdentity/TrustFileFormat.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace zanvo {
namespace {

using std::chrono::microseconds;

const std::string kHex(64, 'c');

TrustedPeer::Date utcMidnight(int year, int month, int day) {
  // tm counts years from 1900 and months from 0, so 2026-01-01 becomes 126, 0, 1. timegm reads the
  // parts as UTC, which keeps the results independent of the machine's time zone.
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  return TrustedPeer::Date(std::chrono::seconds(timegm(&parts)));
}

TrustedPeer samplePeer() {
  // The name has a non-ASCII letter and a space, and the times have microsecond parts, so a loss
  // of encoding or precision would break equality.
  return {DeviceFingerprint(kHex), "Büro Mac", utcMidnight(2025, 3, 4) + microseconds(123456),
          utcMidnight(2026, 1, 1) + microseconds(999999), true};
}

TEST(TrustedPeerDateTest, ReferenceDateSeconds) {
  // From 2001 to 2026 there are 25 years with 6 leap days, which is 9131 days; times 86400 that
  // gives 788918400 seconds.
  EXPECT_EQ(secondsSinceReferenceDate(utcMidnight(2026, 1, 1)), 788'918'400.0);
  EXPECT_EQ(secondsSinceReferenceDate(utcMidnight(2001, 1, 1)), 0.0);
  EXPECT_EQ(dateFromReferenceSeconds(788'918'400.0), utcMidnight(2026, 1, 1));
  // Times before the reference date are valid and come out negative, here half a second earlier.
  EXPECT_EQ(dateFromReferenceSeconds(-0.5), utcMidnight(2001, 1, 1) - microseconds(500000));
  // Infinity and NaN have no date, and 1e300 seconds in either direction is far beyond what a date
  // can hold. Each must give an empty result.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300, -1e300}) {
    EXPECT_FALSE(dateFromReferenceSeconds(bad)) << bad;
  }
}

TEST(TrustFileFormatTest, EncodedRecordsDecodeToEqualRecords) {
  const std::vector<TrustedPeer> peers = {samplePeer(),
                                          {DeviceFingerprint(std::string(64, 'd')), "", TrustedPeer::now(),
                                           TrustedPeer::now(), false}};
  const Bytes file = TrustFileFormat::encode(peers);
  const auto decoded = TrustFileFormat::decode(file);
  ASSERT_FALSE(decoded.error) << *decoded.error;
  // Doubles near 8e8 are about 0.12 microseconds apart, fine enough for microsecond dates to
  // survive the trip through a number of seconds.
  EXPECT_EQ(decoded.peers, peers);

  // Compact: the only spaces are those inside the display name.
  const std::string text(file.begin(), file.end());
  // The single space is the one in "Büro Mac"; the second peer's name is empty.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 0);
  EXPECT_EQ(TrustFileFormat::encode({}), bytesOf("[]"));
}

TEST(TrustFileFormatTest, DecodesTheGoldenTextWithKeysInAnyOrderAndExtraKeys) {
  const std::string golden =
      R"([{"allowRemoteInput":false,"lastSeenAt":788918400.25,"extra":[1,2],"displayName":"Mac",)"
      R"("pairedAt":788918400,"fingerprint":{"sha256Hex":"ABCD","other":true}}])";
  const auto decoded = TrustFileFormat::decode(bytesOf(golden));
  ASSERT_FALSE(decoded.error) << *decoded.error;
  ASSERT_EQ(decoded.peers.size(), 1u);
  const TrustedPeer& peer = decoded.peers[0];
  EXPECT_EQ(peer.fingerprint.sha256Hex(), "ABCD");  // kept as found
  EXPECT_EQ(peer.displayName, "Mac");
  EXPECT_EQ(peer.pairedAt, utcMidnight(2026, 1, 1));
  // A fraction of .25 is exact in binary, so it must give 250000 microseconds with no rounding
  // allowance.
  EXPECT_EQ(peer.lastSeenAt, utcMidnight(2026, 1, 1) + microseconds(250000));
  EXPECT_FALSE(peer.allowRemoteInput);
}

TEST(TrustFileFormatTest, RefusesWhatIsNotAnArrayOfCompleteRecords) {
  // These pieces make one complete record, and each case below breaks a single part of it, so the
  // message can be tied to that part.
  const std::string fp = R"("fingerprint":{"sha256Hex":"ab"})";
  const std::string rest = R"("displayName":"M","pairedAt":1,"lastSeenAt":2,"allowRemoteInput":true)";
  const std::string good = "{" + fp + "," + rest + "}";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "The file is not valid JSON."},
      {"[" + good, "The file is not valid JSON."},
      {"{}", "The file is not an array of trusted devices."},
      {"null", "The file is not an array of trusted devices."},
      {"[" + good + ",3]", "Record 1 is not an object."},
      {"[{" + rest + "}]", "Record 0 has no key \"fingerprint\"."},
      {R"([{"fingerprint":"ab",)" + rest + "}]",
       "Record 0 has a \"fingerprint\" that is not an object with a string \"sha256Hex\"."},
      {"[{" + fp + R"(,"displayName":"M","pairedAt":"2026-01-01","lastSeenAt":2,"allowRemoteInput":true}])",
       "Record 0 has a \"pairedAt\" that is not a number."},
      {"[{" + fp + R"(,"displayName":"M","pairedAt":1,"lastSeenAt":null,"allowRemoteInput":true}])",
       "Record 0 has a \"lastSeenAt\" that is not a number."},
      {"[{" + fp + R"(,"displayName":"M","pairedAt":1,"lastSeenAt":1e300,"allowRemoteInput":true}])",
       "Record 0 has a \"lastSeenAt\" out of range."},
      {"[{" + fp + R"(,"displayName":7,"pairedAt":1,"lastSeenAt":2,"allowRemoteInput":true}])",
       "Record 0 has a \"displayName\" that is not a string."},
      {"[{" + fp + R"(,"displayName":"M","pairedAt":1,"lastSeenAt":2,"allowRemoteInput":1}])",
       "Record 0 has an \"allowRemoteInput\" that is not a boolean."},
      {"[{" + fp + R"(,"displayName":"M","pairedAt":1,"lastSeenAt":2}])",
       "Record 0 has no key \"allowRemoteInput\"."},
      {std::string(100, '[') + std::string(100, ']'), "The file nests more than 64 levels."},
  };
  for (const auto& c : cases) {
    const auto decoded = TrustFileFormat::decode(bytesOf(c.text));
    EXPECT_EQ(decoded.error, c.error) << c.text;
    // In the case with a good record followed by 3, record 0 is valid, yet it must not be returned
    // once record 1 fails. Records are counted from 0.
    EXPECT_TRUE(decoded.peers.empty());
  }
  // The same record twice is accepted, so duplicates are not an error at this level.
  EXPECT_FALSE(TrustFileFormat::decode(bytesOf("[" + good + "," + good + "]")).error);
  EXPECT_FALSE(TrustFileFormat::decode(bytesOf(" [ ] ")).error);
}

TEST(TrustFileFormatTest, RefusesAFileOverTheSizeLimitBeforeParsing) {
  // One byte over the limit, and still valid JSON: an array holding only spaces. Parsed, it would
  // be accepted like the " [ ] " case, so the error can come only from the size check.
  Bytes huge(TrustFileFormat::maximumFileSize + 1, ' ');
  huge.front() = '[';
  huge.back() = ']';
  EXPECT_EQ(TrustFileFormat::decode(huge).error, "The file is larger than 4194304 bytes.");
}

}  // namespace
}  // namespace zanvo
