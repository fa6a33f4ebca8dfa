#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zanvo {

/// A point in time as the control channel carries it: whole seconds, UTC.
using WholeSecondDate = std::chrono::sys_seconds;

/// "YYYY-MM-DDTHH:MM:SSZ" for the given time. Years outside 0000...9999 have
/// no such form: nothing is returned for them.
std::optional<std::string> formatInternetDate(WholeSecondDate date);

/// Reads exactly the form `formatInternetDate` writes (a real calendar date,
/// hours 00-23, minutes and seconds 00-59, the "Z" suffix). Anything else,
/// fractional seconds and numeric offsets included, yields nothing.
std::optional<WholeSecondDate> parseInternetDate(std::string_view text);

}  // namespace zanvo
