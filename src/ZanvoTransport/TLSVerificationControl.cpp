/*
 * Keeps the shared state of one attempt's verifications: a cancelled flag that is never reset,
 * cancellers by id, and prompt counts in total and by address. A canceller stays until unregister
 * or cancelAll removes it, and each admitted beginApproval is paired with an endApproval. The
 * mutex is not recursive, so the owner's callbacks run with it released and may call back in here.
 */
#include "ZanvoTransport/TLSVerificationControl.hpp"

#include <vector>

namespace zanvo {

TLSVerificationControl::TLSVerificationControl(std::function<bool()> isCurrentAttempt,
                                               std::shared_ptr<FirstContactBudget> firstContactBudget)
    : isCurrentAttempt_(std::move(isCurrentAttempt)), budget_(std::move(firstContactBudget)) {}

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
    // Emptying the map under the lock lets the cancellers run unlocked; one that calls unregister
    // finds its id gone, which erase ignores.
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
  // Reached only once cancelled: a canceller stored now would miss the sweep cancelAll already
  // made.
  if (cancel) cancel();
}

void TLSVerificationControl::unregister(const boost::uuids::uuid& id) {
  std::lock_guard lock(mutex_);
  state_.tasks.erase(id);
}

TLSVerificationControl::Admission TLSVerificationControl::beginApproval(std::string_view remoteAddress) {
  if (isCurrentAttempt_ && !isCurrentAttempt_()) return Admission::cancelled;
  std::lock_guard lock(mutex_);
  if (state_.isCancelled) return Admission::cancelled;
  if (!remoteAddress.empty() && state_.approvalsByAddress.find(remoteAddress) != state_.approvalsByAddress.end()) {
    return Admission::addressBusy;
  }
  // With four prompts counted, a fifth stops here before tryCount and uses up none of the budget.
  if (state_.activeApprovals >= maximumPendingApprovals) return Admission::full;
  // The budget has a lock of its own and never calls out.
  if (budget_ && !budget_->tryCount()) return Admission::budgetSpent;
  ++state_.activeApprovals;
  if (!remoteAddress.empty()) ++state_.approvalsByAddress[std::string(remoteAddress)];
  return Admission::admitted;
}

void TLSVerificationControl::endApproval(std::string_view remoteAddress) {
  std::lock_guard lock(mutex_);
  state_.activeApprovals = state_.activeApprovals > 0 ? state_.activeApprovals - 1 : 0;
  if (remoteAddress.empty()) return;
  const auto found = state_.approvalsByAddress.find(remoteAddress);
  if (found == state_.approvalsByAddress.end()) return;
  // The entry must go at zero, since beginApproval tests only for its presence; a leftover zero
  // would keep the address busy.
  if (--found->second <= 0) state_.approvalsByAddress.erase(found);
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
