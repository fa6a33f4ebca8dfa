#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <utility>

namespace zanvo {

/// The `Error` that `body` throws. Throwing nothing or anything else is a
/// test failure, and `fallback` is returned then.
template <class Error, class F>
Error errorOf(F&& body, Error fallback) {
  try {
    std::forward<F>(body)();
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected failure: " << e.what();
    return fallback;
  }
  ADD_FAILURE() << "nothing was thrown";
  return fallback;
}

}  // namespace zanvo
