#pragma once

#include <boost/uuid/uuid.hpp>

namespace pellimor {

/// The host's life cycle. Equality compares the payloads: the operation ID
/// of `starting` and `captureActive` of `running`.
struct MacHostLifecycleState {
  enum class Kind { stopped, starting, running, stopping };

  Kind kind = Kind::stopped;
  /// `starting`: the operation ID of that start.
  boost::uuids::uuid operationID{};
  /// `running`: screen capture runs (false before it started, while paused
  /// and during a display switch).
  bool captureActive = false;

  static MacHostLifecycleState stopped() { return {}; }
  static MacHostLifecycleState starting(const boost::uuids::uuid& id) { return {Kind::starting, id, false}; }
  static MacHostLifecycleState running(bool captureActive) { return {Kind::running, {}, captureActive}; }
  static MacHostLifecycleState stopping() { return {Kind::stopping, {}, false}; }

  bool isRunning() const { return kind == Kind::running; }
  bool isRunningWithCapture() const { return kind == Kind::running && captureActive; }

  bool operator==(const MacHostLifecycleState&) const = default;
};

}  // namespace pellimor
