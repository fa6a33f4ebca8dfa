#pragma once

#include <QLocale>
#include <QString>

#include <chrono>
#include <string>

namespace pellimor {

/// The locale's short time format with seconds added after the minutes, and
/// no time zone: "h:mm:ss AP" in US English, "HH:mm:ss" in German. (The long
/// format adds a zone, the short one drops the seconds.)
QString timeOfDayFormatWithSeconds(const QLocale& locale);

/// `time` in local time as a time of day with seconds in `locale`.
std::string localTimeOfDay(const QLocale& locale, std::chrono::system_clock::time_point time);

}  // namespace pellimor
