#include "ZanvoTransport/TLSVerificationControl.hpp"

#include <vector>

namespace zanvo {

TLSVerificationControl::TLSVerificationControl(std::function<bool()> isCurrentAttempt)
    : isCurrentAttempt_(std::move(isCurrentAttempt)) {}

bool TLSVerificationControl::isCancelled() const {
  {
    std::lock_guard lock(mutex_);
    if (state_.isCancelled) return true;
  }
  return isCurrentAttempt_ && !isCurrentAttempt_();
}

bool TLSVerificationControl::isAwaitingHumanApproval() const {
  std::lock_guard lock(mutex_);
  return state_.activeApprovals > 0;
}

void TLSVerificationControl::cancelAll() {
  std::map<boost::uuids::uuid, Canceller> taken;
  {
    std::lock_guard lock(mutex_);
    state_.isCancelled = true;
    taken.swap(state_.tasks);
  }
  for (auto& [id, cancel] : taken) {
    if (cancel) cancel();
  }
}

void TLSVerificationControl::registerVerification(Canceller cancel, const boost::uuids::uuid& id) {
  {
    std::lock_guard lock(mutex_);
    if (!state_.isCancelled) {
      state_.tasks[id] = std::move(cancel);
      return;
    }
  }
  if (cancel) cancel();
}

void TLSVerificationControl::unregister(const boost::uuids::uuid& id) {
  std::lock_guard lock(mutex_);
  state_.tasks.erase(id);
}

bool TLSVerificationControl::beginApproval() {
  if (isCurrentAttempt_ && !isCurrentAttempt_()) return false;
  std::lock_guard lock(mutex_);
  if (state_.isCancelled) return false;
  ++state_.activeApprovals;
  return true;
}

void TLSVerificationControl::endApproval() {
  std::lock_guard lock(mutex_);
  state_.activeApprovals = state_.activeApprovals > 0 ? state_.activeApprovals - 1 : 0;
}

int TLSVerificationControl::activeApprovals() const {
  std::lock_guard lock(mutex_);
  return state_.activeApprovals;
}

std::size_t TLSVerificationControl::registeredCount() const {
  std::lock_guard lock(mutex_);
  return state_.tasks.size();
}

}  // namespace zanvo
