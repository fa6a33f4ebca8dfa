/*
 * Converts between a peer's dates and the fractional seconds that the trust file stores, in both
 * directions.
 */
#include "ZanvoIdentity/TrustedPeer.hpp"

#include <cmath>

namespace zanvo {

namespace {

// 2001-01-01 00:00:00 UTC in Unix time.
constexpr std::chrono::seconds kReferenceDate{978'307'200};
// 100,000 years are about 3.16e12 seconds, or 3.16e18 microseconds, which still fits a signed
// 64-bit count.
constexpr double kLimitSeconds = 100'000.0 * 365.25 * 86'400.0;

}  // namespace

double secondsSinceReferenceDate(TrustedPeer::Date date) {
  const auto micros = (date.time_since_epoch() - kReferenceDate).count();
  return static_cast<double>(micros) / 1e6;
}

std::optional<TrustedPeer::Date> dateFromReferenceSeconds(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > kLimitSeconds) return std::nullopt;
  const auto micros = std::chrono::microseconds(std::llround(seconds * 1e6));
  return TrustedPeer::Date(kReferenceDate + micros);
}

}  // namespace zanvo
