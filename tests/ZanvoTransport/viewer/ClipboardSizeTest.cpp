// The size rule shared by both sessions' clipboard sends.
#include "ZanvoTransport/ClipboardSendResult.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zanvo {
namespace {

// An empty expected value means the text fits; otherwise the pair holds the measured size and then
// the limit.
struct SizeCase {
  const char* name;
  std::string text;
  RFBCutTextEncoding encoding;
  std::optional<std::pair<int64_t, int64_t>> expected;
};

// Each encoding is tried at exactly 1,048,576 and at one more, to fix that the limit itself is
// still allowed.
TEST(ClipboardSize, LimitIsInWireBytesOfTheEncoding) {
  const std::string euro = "\xe2\x82\xac";  // three UTF-8 bytes, one scalar
  std::string euros;
  // This is the smallest count that goes over in UTF-8: 349,525 signs would make 1,048,575 bytes
  // and fit. In Latin-1 each sign counts as one, although that encoding has no euro sign, so the
  // check measures length and not whether the text can be encoded.
  for (int i = 0; i < 349526; ++i) euros += euro;  // 1,048,578 bytes, 349,526 scalars
  const SizeCase cases[] = {
      {"exactly the limit in UTF-8", std::string(1048576, 'a'), RFBCutTextEncoding::utf8, std::nullopt},
      {"one byte over in UTF-8", std::string(1048577, 'a'), RFBCutTextEncoding::utf8,
       std::make_pair(int64_t(1048577), int64_t(1048576))},
      {"multi-byte text counts bytes in UTF-8", euros, RFBCutTextEncoding::utf8,
       std::make_pair(int64_t(1048578), int64_t(1048576))},
      {"the same text counts scalars in Latin-1", euros, RFBCutTextEncoding::isoLatin1, std::nullopt},
      {"exactly the limit in Latin-1", std::string(1048576, 'b'), RFBCutTextEncoding::isoLatin1, std::nullopt},
      {"one scalar over in Latin-1", std::string(1048577, 'b'), RFBCutTextEncoding::isoLatin1,
       std::make_pair(int64_t(1048577), int64_t(1048576))},
      {"empty", "", RFBCutTextEncoding::utf8, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkClipboardTextSize(c.text, c.encoding), c.expected) << c.name;
  }
}

// The second pair differs only in the measured size, the third only in the case.
TEST(ClipboardSize, ResultsAreEqualOnlyWithTheSameCaseAndPayload) {
  EXPECT_EQ(ClipboardSendResult::tooLarge(1048577, 1048576), ClipboardSendResult::tooLarge(1048577, 1048576));
  EXPECT_NE(ClipboardSendResult::tooLarge(1048577, 1048576), ClipboardSendResult::tooLarge(1048578, 1048576));
  EXPECT_NE(ClipboardSendResult::sent(), ClipboardSendResult::unavailable());
}

}  // namespace
}  // namespace zanvo
