#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace pellimor {

/// The account's failures, shared by the service client, the account model
/// and the host's presence loop. `what()` is the text the user sees.
///
/// | kind                 | payload          | text                                                                  |
/// |----------------------|------------------|-----------------------------------------------------------------------|
/// | `denied`             | service message  | the message, unchanged                                                |
/// | `keychain`           | item status      | "Pellimor couldn’t save your sign-in on this device."                 |
/// | `signInRequired`     | none             | "Sign in with Apple to continue."                                     |
/// | `unavailable`        | none             | "Couldn’t reach your devices. Try again in a moment."                 |
/// | `connectionTimedOut` | none             | "This Mac couldn’t answer in time. Check that it’s awake and try again." |
///
/// The keychain text is the same for every item operation; the status is
/// only logged. Two values are equal when kind and payload are.
class CloudDevicesError : public std::exception {
 public:
  enum class Kind { denied, keychain, signInRequired, unavailable, connectionTimedOut };

  static CloudDevicesError denied(std::string message);
  static CloudDevicesError keychain(int32_t status);
  static CloudDevicesError signInRequired();
  static CloudDevicesError unavailable();
  static CloudDevicesError connectionTimedOut();

  Kind kind() const { return kind_; }
  /// The service's message of `denied` (empty otherwise).
  const std::string& message() const { return message_; }
  /// The item status of `keychain` (0 otherwise).
  int32_t status() const { return status_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const CloudDevicesError& other) const {
    return kind_ == other.kind_ && message_ == other.message_ && status_ == other.status_;
  }

 private:
  CloudDevicesError(Kind kind, std::string message, int32_t status);
  Kind kind_;
  std::string message_;
  int32_t status_ = 0;
  std::string description_;
};

/// Whether `failure` is `CloudDevicesError::signInRequired` (the service answered 401).
bool isSignInRequired(const std::exception_ptr& failure);

/// A record that could not be written as JSON, or an answer that does not
/// decode as the record asked for. Passes through the account layer as it is
/// (it is not a `CloudDevicesError`).
class CloudDataError : public std::exception {
 public:
  enum class Kind { encoding, decoding };
  explicit CloudDataError(Kind kind, std::string detail = {});
  Kind kind() const { return kind_; }
  /// What was wrong, for tests; never shown or logged (it may quote the answer).
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace pellimor
