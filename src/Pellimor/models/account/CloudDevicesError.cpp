/*
 * Builds the account layer's exceptions and the texts their `what()` returns. The factories pair
 * each kind with its payload and go through one private constructor, which fixes the text at once
 * through describe. CloudDataError stays a separate type, so handlers can tell a conversion
 * failure from an account failure.
 */
#include "Pellimor/models/account/CloudDevicesError.hpp"

namespace pellimor {

namespace {

std::string describe(CloudDevicesError::Kind kind, const std::string& message) {
  switch (kind) {
    case CloudDevicesError::Kind::denied:
      return message;
    case CloudDevicesError::Kind::keychain:
      return "Pellimor couldn\u2019t save your sign-in on this device.";
    case CloudDevicesError::Kind::signInRequired:
      return "Sign in with Apple to continue.";
    case CloudDevicesError::Kind::unavailable:
      return "Couldn\u2019t reach your devices. Try again in a moment.";
    case CloudDevicesError::Kind::connectionTimedOut:
      return "This Mac couldn\u2019t answer in time. Check that it\u2019s awake and try again.";
  }
  return {};
}

}  // namespace

// describe reads the members, not the parameter, which has been moved from by then. This relies on
// description_ being declared after kind_ and message_, since members are initialised in
// declaration order.
CloudDevicesError::CloudDevicesError(Kind kind, std::string message, int32_t status)
    : kind_(kind), message_(std::move(message)), status_(status), description_(describe(kind_, message_)) {}

CloudDevicesError CloudDevicesError::denied(std::string message) { return {Kind::denied, std::move(message), 0}; }
CloudDevicesError CloudDevicesError::keychain(int32_t status) { return {Kind::keychain, {}, status}; }
CloudDevicesError CloudDevicesError::signInRequired() { return {Kind::signInRequired, {}, 0}; }
CloudDevicesError CloudDevicesError::unavailable() { return {Kind::unavailable, {}, 0}; }
CloudDevicesError CloudDevicesError::connectionTimedOut() { return {Kind::connectionTimedOut, {}, 0}; }

// Rethrowing is the way to inspect the type behind an exception_ptr. `failure` must not be null,
// as rethrowing a null pointer is undefined.
bool isSignInRequired(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CloudDevicesError& e) {
    return e.kind() == CloudDevicesError::Kind::signInRequired;
  } catch (...) {
    return false;
  }
}

CloudDataError::CloudDataError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

// Chosen by kind alone, so detail_ does not reach the text; the literals need no storage in the
// object.
const char* CloudDataError::what() const noexcept {
  return kind_ == Kind::decoding ? "The data couldn\u2019t be read because it isn\u2019t in the correct format."
                                 : "The data couldn\u2019t be written because it isn\u2019t in the correct format.";
}

}  // namespace pellimor
