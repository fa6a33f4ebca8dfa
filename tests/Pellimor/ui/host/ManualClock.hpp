#pragma once
// A hand-advanced clock for the copy feedback's timers.
#include "Pellimor/ui/host/CopyFeedback.hpp"

#include <chrono>
#include <functional>
#include <map>

namespace pellimor::testing {

class ManualClock {
 public:
  CopyFeedback::Schedule schedule() {
    return [this](std::chrono::milliseconds delay, std::function<void()> done) {
      timers_.emplace(now_ + delay, std::move(done));
    };
  }
  /// Runs every timer due by `time`, in order.
  void advanceTo(std::chrono::milliseconds time) {
    while (!timers_.empty() && timers_.begin()->first <= time) {
      auto node = timers_.extract(timers_.begin());
      now_ = node.key();
      node.mapped()();
    }
    now_ = time;
  }
  std::size_t pending() const { return timers_.size(); }

 private:
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers_;
};

}  // namespace pellimor::testing
