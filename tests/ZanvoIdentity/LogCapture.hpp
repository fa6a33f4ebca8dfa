/*
 * Installs a logger sink for its own lifetime and hands out locked copies of what it received, so
 * lines can be read while other threads still log.
 */
#pragma once

#include "ZanvoSupport/Log.hpp"

#include <mutex>
#include <vector>

namespace zanvo::testing {

/// Collects every log line written while it exists.
class LogCapture {
 public:
  LogCapture() {
    // The sink captures this, so a copied or moved object would leave the logger pointing at the
    // wrong one.
    Logger::setSinkForTesting([this](const Logger::Line& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { Logger::setSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Logger::Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Logger::Line> lines_;
};

}  // namespace zanvo::testing
