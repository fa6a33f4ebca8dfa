#pragma once

#include <exception>

namespace zanvo {

/// Thrown when the task that waits is cancelled. It is never wrapped in a
/// module's error type nor turned into another error: callers let it pass.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled"; }
};

}  // namespace zanvo
