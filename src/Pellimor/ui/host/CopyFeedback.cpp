/*
 * Holds a flag that a copy turns on and a scheduled callback turns off.
 */
#include "Pellimor/ui/host/CopyFeedback.hpp"

#include <memory>

namespace pellimor {

CopyFeedback::CopyFeedback(Schedule schedule, std::function<void()> changed)
    : schedule_(std::move(schedule)), changed_(std::move(changed)), alive_(std::make_shared<CopyFeedback*>(this)) {}

CopyFeedback::~CopyFeedback() { alive_.reset(); }

void CopyFeedback::copied() {
  set(true);
  schedule_(duration, [weak = std::weak_ptr<CopyFeedback*>(alive_)] {
    if (auto alive = weak.lock()) (*alive)->set(false);
  });
}

void CopyFeedback::set(bool showing) {
  // A copy made while the mark is on stops here, so `changed_` stays quiet, though its timer still
  // starts.
  if (showing_ == showing) return;
  showing_ = showing;
  if (changed_) changed_();
}

}  // namespace pellimor
