#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "ZanvoCodec/CodecError.hpp"

namespace zanvo {

/// A mutex-guarded slot for the one result of a platform callback: the
/// callback stores a value or an error (possibly on another thread), and the
/// caller takes it out once the platform call has returned, which leaves the
/// slot empty again. A second store replaces the first.
template <class T>
class VideoOutputCollector {
 public:
  using Result = std::variant<T, CodecError>;

  void store(T value) {
    std::lock_guard lock(mutex_);
    state_.emplace(std::in_place_index<0>, std::move(value));
  }
  void store(CodecError error) {
    std::lock_guard lock(mutex_);
    state_.emplace(std::in_place_index<1>, std::move(error));
  }
  /// The stored result, or nothing when the callback never ran.
  std::optional<Result> take() {
    std::lock_guard lock(mutex_);
    std::optional<Result> out = std::move(state_);
    state_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<Result> state_;
};

}  // namespace zanvo
