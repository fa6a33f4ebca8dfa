#pragma once

#include <cstdint>
#include <string>

namespace pellimor {

/// A byte count as a file browser shows it: decimal multiples of 1000
/// ("1 KB" is 1,000 bytes), small counts in bytes ("1 byte", "999 bytes"),
/// zero as "Zero KB", kilobytes without a fraction, megabytes with one
/// digit, gigabytes and above with two, trailing zeros dropped ("1.5 MB",
/// "2 MB", "1.23 GB"). Negative counts keep their sign.
std::string formatFileByteCount(std::int64_t bytes);

}  // namespace pellimor
