/*
 * Converts whole-second UTC times to a fixed 20-character text and back. Neither direction throws
 * for a value it cannot represent; it returns nothing instead. Parsing checks the length and
 * separators first, then the digits, then the calendar and clock ranges, and builds a time only
 * after all of them pass.
 */
#include "ZanvoRelayProtocol/InternetDate.hpp"

#include <cstdio>

namespace zanvo {

namespace {

using namespace std::chrono;

constexpr year_month_day firstWritable{year{0}, January, day{1}};
constexpr year_month_day lastWritable{year{9999}, December, day{31}};

// The caller must ensure that `offset + count` lies within `text`. On failure `value` may hold the
// digits read so far.
bool readDigits(std::string_view text, std::size_t offset, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = offset; i < offset + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<std::string> formatInternetDate(WholeSecondDate date) {
  // Rounds down, not towards zero: one second before 1970 must become 1969-12-31 with 23:59:59
  // left over, not a negative time of day.
  const sys_days days = floor<std::chrono::days>(date);
  if (days < sys_days(firstWritable) || days > sys_days(lastWritable)) return std::nullopt;
  const year_month_day ymd(days);
  const hh_mm_ss<seconds> time(date - days);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return std::string(buffer);
}

std::optional<WholeSecondDate> parseInternetDate(std::string_view text) {
  // 0123456789012345678 9
  // YYYY-MM-DDTHH:MM:SS Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!readDigits(text, 0, 4, y) || !readDigits(text, 5, 2, mo) || !readDigits(text, 8, 2, d) ||
      !readDigits(text, 11, 2, h) || !readDigits(text, 14, 2, mi) || !readDigits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // `ok` refuses dates such as 2023-02-29; a leap second written as 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days(ymd) + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace zanvo
