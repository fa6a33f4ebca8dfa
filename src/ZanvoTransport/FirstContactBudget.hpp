#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace zanvo {

/// How many new first-contact prompts a host shows over time, for one road.
/// Every prompt costs a party in the middle one guess at a verification
/// code, and a prompt is withdrawn as soon as its peer leaves, so without a
/// budget a guess could flash a prompt and vanish thousands of times within
/// the two minutes a person takes to compare one code. Safe from any thread.
class FirstContactBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr int defaultLimit = 10;
  static constexpr std::chrono::seconds window{60};

  explicit FirstContactBudget(int limit = defaultLimit, Clock clock = [] { return std::chrono::steady_clock::now(); });

  /// Counts one more prompt and returns true, unless `limit` prompts were
  /// counted within the last `window`: then counts nothing and returns false.
  bool tryCount();
  /// Prompts counted within the last `window`.
  int countInWindow() const;
  /// Every prompt ever counted.
  uint64_t totalCounted() const;
  int limit() const { return limit_; }

 private:
  void forgetExpired(std::chrono::steady_clock::time_point now) const;

  const int limit_;
  Clock clock_;
  mutable std::mutex mutex_;
  mutable std::deque<std::chrono::steady_clock::time_point> counted_;
  uint64_t total_ = 0;
};

}  // namespace zanvo
