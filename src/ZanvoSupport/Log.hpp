#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace zanvo {

enum class LogLevel { debug, info, defaultLevel, error };

/// A dynamic log value that is printed as it is.
template <class T>
struct PublicValue {
  const T& value;
};
/// A dynamic log value that is printed as "<private>": codes, tokens, keys and
/// anything else that identifies a person never reach the log.
template <class T>
struct PrivateValue {
  const T& value;
};

template <class T>
PublicValue<T> logPublic(const T& value) { return {value}; }
template <class T>
PrivateValue<T> logPrivate(const T& value) { return {value}; }

/// Writes to the system log (syslog, so journald where it runs) with the
/// subsystem and category in every line. Each "{}" in a format is replaced by
/// the next argument; every argument must be marked with `logPublic` or
/// `logPrivate`, so that no value reaches the log unmarked.
class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  template <class... Args>
  void debug(std::string_view format, const Args&... args) const { log(LogLevel::debug, format, args...); }
  template <class... Args>
  void info(std::string_view format, const Args&... args) const { log(LogLevel::info, format, args...); }
  template <class... Args>
  void notice(std::string_view format, const Args&... args) const { log(LogLevel::defaultLevel, format, args...); }
  template <class... Args>
  void error(std::string_view format, const Args&... args) const { log(LogLevel::error, format, args...); }

  template <class... Args>
  void log(LogLevel level, std::string_view format, const Args&... args) const {
    std::string values[sizeof...(Args) + 1];
    std::size_t i = 0;
    ((values[i++] = render(args)), ...);
    write(level, substitute(format, values, sizeof...(Args)));
  }

  /// One written line as a sink sees it.
  struct Line {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
  };
  using Sink = std::function<void(const Line&)>;

  /// Replaces where lines go (nullptr restores syslog). For tests; the sink is
  /// called on the logging thread under a lock.
  static void setSinkForTesting(Sink sink);

 private:
  template <class T>
  static std::string render(const PublicValue<T>& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v.value));
    } else {
      std::ostringstream out;
      out << v.value;
      return out.str();
    }
  }
  template <class T>
  static std::string render(const PrivateValue<T>&) { return "<private>"; }

  static std::string substitute(std::string_view format, const std::string* values, std::size_t count);
  void write(LogLevel level, const std::string& message) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace zanvo
