/*
 * Fixes the exact text that control values take on the wire: canonical Base64, whole-second UTC
 * dates, UUID text and JSON numbers. The tests pair accepted values with near misses that a
 * lenient parser might let through. The Base64, date and UUID readers report a refusal as an empty
 * optional, whereas JSON decoding throws ControlEnvelopeError, which readNumber turns into an
 * empty optional so that its cases read the same way. The tests share no state.
 */
#include "ZanvoRelayProtocol/ControlJson.hpp"
#include "ZanvoRelayProtocol/InternetDate.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/UUIDText.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace zanvo {
namespace {

using namespace std::chrono;

TEST(StrictBase64Test, StandardVectorsEncodeAndDecode) {
  // The lengths cover no padding as well as one and two padding characters. The last pair reaches
  // the two digits that are not alphanumeric: FB FF splits into the six-bit groups 62, 63 and 60,
  // which are '+', '/' and '8'.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StrictBase64::encode(bytesOf(plain)), text);
    EXPECT_EQ(StrictBase64::decode(text), bytesOf(plain));
    EXPECT_TRUE(StrictBase64::isCanonical(text));
    EXPECT_EQ(StrictBase64::encodedLength(plain.size()), text.size());
  }
}

TEST(StrictBase64Test, EveryLengthAndByteValueRoundTrips) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 300; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    const std::string text = StrictBase64::encode(bytes);
    ASSERT_EQ(StrictBase64::decode(text), bytes) << length;
  }
}

TEST(StrictBase64Test, NonCanonicalTextsAreRefused) {
  // Canonical means one text per byte string. In "Zh==" the second digit is 33, binary 100001,
  // whose low four bits belong to no byte; accepting it would let both it and "Zg==" decode to
  // "f".
  const std::string refused[] = {
      "Zg",         // padding missing
      "Zg=",        // padding short
      "Zg===",      // length not a multiple of four
      "Z===",       // a lone digit cannot hold a byte
      "====",       // padding only
      "Zm9v\nYmFy", // line break
      "Zm9v YmFy",  // space
      " Zm9v",      // leading whitespace
      "Zm9v\r\n",   // trailing line break
      "Zg==Zm9v",   // padding in the middle
      "Zm=v",       // padding inside a group
      "Zh==",       // low bits of the last digit set
      "Zm9=",       // low bits of the last digit set
      "Zm9v-_==",   // URL-safe alphabet
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StrictBase64::decode(text), std::nullopt);
    EXPECT_FALSE(StrictBase64::isCanonical(text));
  }
  // The explicit length matters: without it the view would end at the first zero byte and test the
  // valid text "Zm9v".
  EXPECT_EQ(StrictBase64::decode(std::string_view("Zm9v\0\0\0\0", 8)), std::nullopt);
  EXPECT_FALSE(StrictBase64::isCanonical(std::string_view("Zm9v\0\0\0\0", 8)));
}

TEST(InternetDateTest, WritesWholeSecondsInUTCWithZ) {
  const sys_seconds date = sys_days(year{2025} / March / 1) + hours{9} + minutes{30};
  EXPECT_EQ(formatInternetDate(date), "2025-03-01T09:30:00Z");
  EXPECT_EQ(formatInternetDate(sys_seconds{}), "1970-01-01T00:00:00Z");
  // One second before the epoch is a count of -1, so the day has to be found by rounding down, not
  // towards zero.
  EXPECT_EQ(formatInternetDate(sys_days(year{1969} / December / 31) + hours{23} + minutes{59} + seconds{59}),
            "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatInternetDate(sys_days(year{9999} / December / 31) + hours{23}), "9999-12-31T23:00:00Z");
  EXPECT_EQ(formatInternetDate(sys_days(year{10000} / January / 1)), std::nullopt);
  EXPECT_EQ(formatInternetDate(sys_days(year{-1} / December / 31)), std::nullopt);
}

TEST(InternetDateTest, ReadsWhatItWritesAcrossTheCalendar) {
  // 3653 days is about ten years; the added 7 hours and 13 seconds move the time of day at each
  // step, so the thousand or so dates also vary in hour, minute and second.
  for (sys_seconds date = sys_days(year{1} / January / 1); date < sys_days(year{9999} / January / 1);
       date += days{3653} + hours{7} + seconds{13}) {
    const auto text = formatInternetDate(date);
    ASSERT_TRUE(text);
    ASSERT_EQ(parseInternetDate(*text), date) << *text;
  }
  EXPECT_EQ(parseInternetDate("2024-02-29T12:00:00Z"), sys_days(year{2024} / February / 29) + hours{12});
}

TEST(InternetDateTest, RefusesOtherForms) {
  // Hour 24 and second 60 are refused although some date formats allow them, and days are checked
  // against the month and the leap year: 2023 has no 29 February.
  const std::string refused[] = {
      "2025-03-01T09:30:00",        "2025-03-01T09:30:00z",       "2025-03-01 09:30:00Z",
      "2025-03-01T09:30:00.5Z",     "2025-03-01T09:30:00+00:00",  "2025-3-01T09:30:00Z",
      "2025-02-30T09:30:00Z",       "2023-02-29T09:30:00Z",       "2025-13-01T09:30:00Z",
      "2025-00-01T09:30:00Z",       "2025-03-00T09:30:00Z",       "2025-03-01T24:00:00Z",
      "2025-03-01T09:60:00Z",       "2025-03-01T09:30:60Z",       "+025-03-01T09:30:00Z",
      "2025-03-01T09:30:0aZ",       "",                           "2025-03-01T09:30:00ZZ",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseInternetDate(text), std::nullopt);
  }
}

TEST(UUIDTextTest, WritesUpperCaseAndReadsEitherCase) {
  const auto uuid = parseUUIDText("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuidText(*uuid), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(parseUUIDText("3F2504E0-4F89-11D3-9A0C-0305E82C3301"), uuid);
  EXPECT_EQ(uuid->data[0], 0x3F);
  EXPECT_EQ(uuid->data[15], 0x01);
}

TEST(UUIDTextTest, RefusesOtherForms) {
  const std::string refused[] = {
      "3F2504E04F8911D39A0C0305E82C3301",       "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}",
      "3F2504E0-4F89-11D3-9A0C-0305E82C330",    "3F2504E0-4F89-11D3-9A0C-0305E82C33011",
      "3F2504E0-4F89-11D3-9A0C+0305E82C3301",   "3F2504E0-4F89-11D3-9A0C-0305E82C330G",
      "3F2504E04-F89-11D3-9A0C-0305E82C3301",   "",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseUUIDText(text), std::nullopt);
  }
}

// Only ControlEnvelopeError counts as a refusal. Text that is not JSON makes parse throw its own
// error, which escapes and fails the test instead of passing as a refused value.
template <class T>
std::optional<T> readNumber(const std::string& text) {
  try {
    return controljson::decodeValue<T>(nlohmann::json::parse(text));
  } catch (const ControlEnvelopeError&) {
    return std::nullopt;
  }
}

TEST(ControlJsonTest, IntegersMustBeIntegralAndInRange) {
  EXPECT_EQ(readNumber<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(readNumber<uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(readNumber<uint32_t>("-1"), std::nullopt);
  EXPECT_EQ(readNumber<uint32_t>("2.0"), 2u);
  EXPECT_EQ(readNumber<uint32_t>("1e2"), 100u);
  EXPECT_EQ(readNumber<uint32_t>("-0.0"), 0u);
  EXPECT_EQ(readNumber<uint32_t>("2.5"), std::nullopt);
  EXPECT_EQ(readNumber<uint32_t>("true"), std::nullopt);
  EXPECT_EQ(readNumber<uint32_t>("\"7\""), std::nullopt);
  EXPECT_EQ(readNumber<int64_t>("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(readNumber<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  // One past the largest int64_t. It still fits uint64_t, so a plain cast would wrap to a negative
  // number.
  EXPECT_EQ(readNumber<int64_t>("9223372036854775808"), std::nullopt);
  // Beyond 2^63, about 9.22e18. Converting such a double to int64_t is undefined in C++, so the
  // range must be checked first.
  EXPECT_EQ(readNumber<int64_t>("9.3e18"), std::nullopt);
  EXPECT_EQ(readNumber<int64_t>("-9.3e18"), std::nullopt);
  EXPECT_EQ(readNumber<double>("3"), 3.0);
  EXPECT_EQ(readNumber<double>("-1.25e-3"), -1.25e-3);
  EXPECT_EQ(readNumber<double>("null"), std::nullopt);
  EXPECT_EQ(readNumber<bool>("1"), std::nullopt);
  EXPECT_EQ(readNumber<bool>("false"), false);
}

}  // namespace
}  // namespace zanvo
