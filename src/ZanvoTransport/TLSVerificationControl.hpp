#pragma once

#include <boost/uuid/uuid.hpp>

#include <functional>
#include <map>
#include <mutex>

namespace zanvo {

/// Ties the certificate verifications of one connection attempt (the viewer's
/// attempt, or one start of the host's listener) to their owner: the owner
/// cancels them all at once, and the readiness wait asks whether a human
/// approval is on screen. Shared between threads; every member is safe to
/// call from any thread, and no lock is held while calling out.
class TLSVerificationControl {
 public:
  using Canceller = std::function<void()>;

  /// `isCurrentAttempt` tells whether the attempt that made the control still
  /// counts; it is called outside the lock.
  explicit TLSVerificationControl(std::function<bool()> isCurrentAttempt = [] { return true; });

  /// True once `cancelAll()` ran, or when the attempt no longer counts.
  bool isCancelled() const;
  /// True while at least one verification waits for a human answer.
  bool isAwaitingHumanApproval() const;
  /// Final: marks the control cancelled and cancels every registered
  /// verification.
  void cancelAll();
  /// Registers a running verification under `id`; on a cancelled control it
  /// is cancelled at once instead.
  void registerVerification(Canceller cancel, const boost::uuids::uuid& id);
  void unregister(const boost::uuids::uuid& id);
  /// Counts one more approval on screen; false (and nothing counted) when the
  /// control is cancelled or the attempt no longer counts.
  bool beginApproval();
  void endApproval();

  int activeApprovals() const;
  std::size_t registeredCount() const;

 private:
  struct State {
    bool isCancelled = false;
    int activeApprovals = 0;
    std::map<boost::uuids::uuid, Canceller> tasks;
  };
  mutable std::mutex mutex_;
  State state_;
  std::function<bool()> isCurrentAttempt_;
};

}  // namespace zanvo
