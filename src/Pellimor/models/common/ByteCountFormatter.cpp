#include "Pellimor/models/common/ByteCountFormatter.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace pellimor {

namespace {

struct Unit {
  std::string_view name;
  int fractionDigits;
};

constexpr std::array<Unit, 6> kUnits{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

// Rounds half away from zero to `digits` places and drops trailing zeros.
std::string formatNumber(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  std::string out(text);
  if (out.find('.') != std::string::npos) {
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
  }
  return out;
}

}  // namespace

std::string formatFileByteCount(std::int64_t bytes) {
  if (bytes == 0) return "Zero KB";
  const bool negative = bytes < 0;
  // The magnitude as unsigned, so that INT64_MIN has one too.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  const std::string sign = negative ? "-" : "";
  if (magnitude < 1000) {
    return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");
  }
  double value = static_cast<double>(magnitude) / 1000.0;
  std::size_t unit = 0;
  // Move up a unit when the value would round to 1000 in the current one
  // ("999,999 bytes" reads "1 MB", never "1000 KB").
  while (unit + 1 < kUnits.size()) {
    const double scale = std::pow(10.0, kUnits[unit].fractionDigits);
    if (std::round(value * scale) / scale < 1000.0) break;
    value /= 1000.0;
    ++unit;
  }
  return sign + formatNumber(value, kUnits[unit].fractionDigits) + " " + std::string(kUnits[unit].name);
}

}  // namespace pellimor
