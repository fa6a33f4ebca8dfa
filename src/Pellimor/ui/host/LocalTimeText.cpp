/*
 * Formats a time point as a local time of day with seconds, by taking the locale's short time
 * pattern and inserting a seconds field when the pattern has none.
 */
#include "Pellimor/ui/host/LocalTimeText.hpp"

#include <QDateTime>

namespace pellimor {

QString timeOfDayFormatWithSeconds(const QLocale& locale) {
  QString format = locale.timeFormat(QLocale::ShortFormat);
  if (format.contains(QLatin1Char('s'))) return format;
  // The minutes field, outside quoted literal text; the seconds follow it
  // with the separator that stands between hours and minutes.
  bool quoted = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format.at(i);
    if (c == QLatin1Char('\'')) quoted = !quoted;
    if (quoted || c != QLatin1Char('m')) continue;
    qsizetype end = i;
    while (end < format.size() && format.at(end) == QLatin1Char('m')) ++end;
    QString separator = QStringLiteral(":");
    qsizetype hours = i - 1;
    while (hours >= 0 && format.at(hours) != QLatin1Char('h') && format.at(hours) != QLatin1Char('H')) --hours;
    // For "h:mm AP", i is 2 and hours is 0, so the separator is ":" and the insertion at 4 gives
    // "h:mm:ss AP". With no hour field before the minutes, or nothing between the two, the colon
    // stays.
    if (hours >= 0 && hours + 1 < i) separator = format.mid(hours + 1, i - hours - 1);
    format.insert(end, separator + QStringLiteral("ss"));
    return format;
  }
  return format;
}

std::string localTimeOfDay(const QLocale& locale, std::chrono::system_clock::time_point time) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
  return locale.toString(local.time(), timeOfDayFormatWithSeconds(locale)).toStdString();
}

}  // namespace pellimor
