/*
 * Keeps the times of counted prompts in a deque. `tryCount` and `countInWindow` first drop the
 * expired ones under the mutex, so the deque's size is the current count.
 */
#include "ZanvoTransport/FirstContactBudget.hpp"

namespace zanvo {

FirstContactBudget::FirstContactBudget(int limit, Clock clock) : limit_(limit), clock_(std::move(clock)) {}

// Call with the mutex held. A prompt exactly 60 seconds old no longer counts.
void FirstContactBudget::forgetExpired(std::chrono::steady_clock::time_point now) const {
  while (!counted_.empty() && now - counted_.front() >= window) counted_.pop_front();
}

bool FirstContactBudget::tryCount() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  forgetExpired(now);
  if (static_cast<int>(counted_.size()) >= limit_) return false;
  counted_.push_back(now);
  ++total_;
  return true;
}

int FirstContactBudget::countInWindow() const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  forgetExpired(now);
  return static_cast<int>(counted_.size());
}

uint64_t FirstContactBudget::totalCounted() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace zanvo
