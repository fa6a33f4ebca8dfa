#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace pellimor {

/// The "copied" mark of a copy button: on at each copy, off when the first
/// timer still running ends, 1.5 s after its copy. Every copy starts a timer
/// of its own, so two copies within 1.5 s end the mark 1.5 s after the first.
///
/// The timers come from `schedule` (a single-shot timer on the GUI thread in
/// the application, a hand-advanced clock in tests); `changed` hears every
/// change of the mark. Confined to one thread.
class CopyFeedback {
 public:
  using Schedule = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  static constexpr std::chrono::milliseconds duration{1500};

  CopyFeedback(Schedule schedule, std::function<void()> changed);
  ~CopyFeedback();
  CopyFeedback(const CopyFeedback&) = delete;
  CopyFeedback& operator=(const CopyFeedback&) = delete;

  bool isShowing() const { return showing_; }
  /// The copy happened: the mark goes on and a timer starts.
  void copied();

 private:
  void set(bool showing);

  Schedule schedule_;
  std::function<void()> changed_;
  bool showing_ = false;
  // Timers outlive the object in their scheduler: they reach it through this
  // token and go quiet once it is gone.
  std::shared_ptr<CopyFeedback*> alive_;
};

}  // namespace pellimor
