/*
 * Pins the text of file-style byte counts: decimal units, rounding, singular and plural, and both
 * ends of the 64-bit range.
 */
#include "Pellimor/models/common/ByteCountFormatter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace pellimor {
namespace {

TEST(ByteCountFormatter, FileStyleTable) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // The precision grows with the unit: none for KB, one decimal for MB, two for GB. Rounding can
  // carry into the next unit: 999'500 is 999.5 KB, which rounds to 1000 and so reads 1 MB.
  const Case cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {1'048'576, "1 MB"},
      {1'048'577, "1 MB"},
      {1'500'000, "1.5 MB"},
      {2'000'000, "2 MB"},
      {2'097'152, "2.1 MB"},
      {999'950'000, "1 GB"},
      {1'234'567'890, "1.23 GB"},
      {1'000'000'000'000, "1 TB"},
      {-1500, "-2 KB"},
      {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
      {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFileByteCount(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace pellimor
