// The AVX2 loops of StrictBase64 held to the scalar ones, on every length
// around their block sizes, with a foreign character at every position, and
// decoding in place.
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/StrictBase64Kernels.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zanvo {
namespace {

using namespace base64kernels;

Bytes randomBytes(std::size_t length, std::mt19937& random) {
  Bytes bytes(length);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

std::string encoded(const Kernels& kernels, const Bytes& bytes) {
  std::string text(StrictBase64::encodedLength(bytes.size()), '?');
  encodeWith(kernels, bytes.data(), bytes.size(), text.data());
  return text;
}

std::optional<Bytes> decoded(const Kernels& kernels, const std::string& text) {
  Bytes out(text.size() / 4 * 3);
  std::size_t written = 0;
  if (!decodeWith(kernels, text.data(), text.size(), out.data(), written)) return std::nullopt;
  out.resize(written);
  return out;
}

class StrictBase64Kernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (avx2() == nullptr) GTEST_SKIP() << "this processor has no AVX2";
  }
  const Kernels& vector() const { return *avx2(); }
  std::mt19937 random{11};
};

TEST_F(StrictBase64Kernels, EncodeAndDecodeAgreeWithTheScalarLoopsAtEveryLength) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n < 400; ++n) lengths.push_back(n);
  for (std::size_t n : {65533, 65534, 65535, 65536, 65537}) lengths.push_back(n);
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const Bytes bytes = randomBytes(length, random);
    const std::string text = encoded(baseline(), bytes);
    ASSERT_EQ(encoded(vector(), bytes), text);
    ASSERT_EQ(decoded(vector(), text), bytes);
    ASSERT_EQ(decoded(baseline(), text), bytes);
    ASSERT_EQ(alphabetPrefixWith(vector(), reinterpret_cast<const uint8_t*>(text.data()), text.size()),
              alphabetPrefixWith(baseline(), reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
}

TEST_F(StrictBase64Kernels, AForeignCharacterAnywhereIsFoundByBoth) {
  // Characters next to the alphabet's ranges, the JSON string's own
  // delimiters, and bytes past ASCII.
  const char foreign[] = {'=', '"', '\\', '-', '_', ' ', '\n', '*', ',', '.', ':', '@', '[', '`', '{', '\x7f', '\x80',
                          '\xab', '\xff', '\0'};
  const std::string clean = encoded(baseline(), randomBytes(150, random));  // 200 digits, no padding
  for (std::size_t at = 0; at < clean.size(); ++at) {
    for (char c : foreign) {
      std::string text = clean;
      text[at] = c;
      SCOPED_TRACE(testing::Message() << "at " << at << " char " << int(static_cast<unsigned char>(c)));
      const auto* in = reinterpret_cast<const uint8_t*>(text.data());
      ASSERT_EQ(alphabetPrefixWith(vector(), in, text.size()), at);
      ASSERT_EQ(alphabetPrefixWith(baseline(), in, text.size()), at);
      // A "=" in the last place is padding, which may well be canonical.
      if (c == '=' && at + 1 == text.size()) continue;
      ASSERT_EQ(decoded(vector(), text), std::nullopt);
      ASSERT_EQ(decoded(baseline(), text), std::nullopt);
    }
  }
}

TEST_F(StrictBase64Kernels, DecodingInPlaceGivesTheSameBytes) {
  for (std::size_t length : {0, 1, 2, 3, 47, 48, 95, 96, 97, 1000, 65536}) {
    for (std::size_t offset : {0, 1, 40}) {
      SCOPED_TRACE(testing::Message() << length << " bytes at offset " << offset);
      const Bytes bytes = randomBytes(length, random);
      const std::string text = encoded(baseline(), bytes);
      for (const Kernels* kernels : {&baseline(), &vector()}) {
        // The text sits `offset` bytes into the buffer; the bytes go to its front.
        Bytes buffer(offset, 'x');
        buffer.insert(buffer.end(), text.begin(), text.end());
        std::size_t written = 0;
        ASSERT_TRUE(decodeWith(*kernels, reinterpret_cast<const char*>(buffer.data() + offset), text.size(),
                               buffer.data(), written));
        buffer.resize(written);
        ASSERT_EQ(buffer, bytes);
      }
    }
  }
}

}  // namespace
}  // namespace zanvo
