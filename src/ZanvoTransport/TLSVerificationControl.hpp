#pragma once

#include "ZanvoTransport/FirstContactBudget.hpp"

#include <boost/uuid/uuid.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zanvo {

/// Ties the certificate verifications of one connection attempt (the viewer's
/// attempt, or one start of the host's listener) to their owner: the owner
/// cancels them all at once, and it bounds how many pairing prompts its
/// peers can put on screen. Shared between threads; every member is safe to
/// call from any thread, and no lock is held while calling out.
///
/// How an owner uses it: make one control per attempt (the host listener one
/// per start), hand the same control to `ZanvoTLSParameters::makeParameters`
/// and to every `ZanvoConnectionIO::startAndWaitReady` of that attempt, and
/// call `cancelAll()` when the attempt ends (the listener stops or restarts,
/// the viewer's attempt fails or its session ends). Everything else happens
/// inside the verification:
/// - a peer that is not trusted yet asks `beginApproval` with its remote
///   address before its prompt is shown (on the host, before the pairing
///   exchange reveals anything); at most one prompt per address and
///   `maximumPendingApprovals` in all are on screen at once, a control with
///   a `FirstContactBudget` shows no more new prompts than the budget allows
///   over time, and a refused peer's connection is closed without a prompt
///   (and logged);
/// - only the connection whose own prompt is on screen has its readiness
///   deadline paused, so one prompt never holds other half-open connections;
/// - a prompt is withdrawn (the approval handler is cancelled) as soon as its
///   connection closes, so it never stores a peer that has gone.
class TLSVerificationControl {
 public:
  using Canceller = std::function<void()>;

  /// What `beginApproval` decided.
  enum class Admission {
    /// Counted; the prompt may be shown. Call `endApproval` with the same address afterwards.
    admitted,
    /// The control is cancelled or its attempt no longer counts.
    cancelled,
    /// A prompt for the same remote address is on screen already.
    addressBusy,
    /// `maximumPendingApprovals` prompts are on screen already.
    full,
    /// The first-contact budget allows no new prompt within its window.
    budgetSpent,
  };

  /// Most pairing prompts one control lets be on screen at once.
  static constexpr int maximumPendingApprovals = 4;

  /// `isCurrentAttempt` tells whether the attempt that made the control still
  /// counts; it is called outside the lock.
  explicit TLSVerificationControl(std::function<bool()> isCurrentAttempt = [] { return true; },
                                  std::shared_ptr<FirstContactBudget> firstContactBudget = nullptr);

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
  /// Counts one more approval on screen for `remoteAddress` (the peer's IP
  /// address without port; empty when unknown, which only the overall cap
  /// limits), and one more prompt against the first-contact budget, which is
  /// asked last. Anything but `admitted` counts nothing.
  Admission beginApproval(std::string_view remoteAddress = {});
  /// Ends one approval counted for `remoteAddress`; never goes below zero.
  void endApproval(std::string_view remoteAddress = {});

  int activeApprovals() const;
  std::size_t registeredCount() const;

 private:
  struct State {
    bool isCancelled = false;
    int activeApprovals = 0;
    std::map<std::string, int, std::less<>> approvalsByAddress;
    std::map<boost::uuids::uuid, Canceller> tasks;
  };
  mutable std::mutex mutex_;
  State state_;
  std::function<bool()> isCurrentAttempt_;
  std::shared_ptr<FirstContactBudget> budget_;
};

}  // namespace zanvo
