/*
 * Merges a format with its already rendered values into one message and delivers it to a test sink
 * or to syslog, with an optional copy on the terminal. One process-wide mutex covers the sink and
 * each write, so lines from different threads do not interleave and a sink is not swapped in
 * mid-call.
 */
#include "ZanvoSupport/Log.hpp"

#include <syslog.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

namespace zanvo {
namespace {

// Built on first use, so a logger called while other globals are still being constructed finds the
// mutex ready.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
Logger::Sink& sink() {
  static Logger::Sink s;
  return s;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::defaultLevel: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
  }
  return LOG_NOTICE;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::defaultLevel: return "default";
    case LogLevel::error: return "error";
  }
  return "default";
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::setSinkForTesting(Sink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

std::string Logger::substitute(std::string_view format, const std::string* values, std::size_t count) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Inserted values are not scanned again. With the single value "x", "{} {}" becomes "x {}";
    // surplus values are dropped.
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' && next < count) {
      out += values[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

void Logger::write(LogLevel level, const std::string& message) const {
  // The mutex is not recursive, so a sink must not log.
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(Line{level, subsystem_, category_, message});
    return;
  }
  // Passed as an argument, the message may hold percent signs.
  syslog(syslogPriority(level), "[%s:%s] %s", subsystem_.c_str(), category_.c_str(), message.c_str());
  // PELLIMOR_LOG_STDERR=1 mirrors the log to the terminal while developing.
  static const bool mirror = [] {
    const char* v = std::getenv("PELLIMOR_LOG_STDERR");
    return v != nullptr && *v == '1';
  }();
  if (mirror) {
    std::clog << '[' << subsystem_ << ':' << category_ << "] " << levelName(level) << ": " << message << '\n';
  }
}

}  // namespace zanvo
