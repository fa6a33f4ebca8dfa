#pragma once

#include "Pellimor/models/viewer/ValidatedConnectionTarget.hpp"

#include <boost/url/url.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pellimor {

/// The text that names a direct transport mode, its picker label and its
/// default port (the host's default listening port of that road).
std::string_view rawValue(DirectTransportMode mode);
std::string_view shortName(DirectTransportMode mode);
uint16_t defaultPort(DirectTransportMode mode);
/// The mode whose raw value is exactly `text`, else none.
std::optional<DirectTransportMode> directTransportMode(std::string_view text);

/// The two forms of the connection sheet; the raw value is its title.
enum class ConnectionOption { code, advanced };
std::string_view rawValue(ConnectionOption option);

/// What the person typed in the connection sheet, exactly as typed.
struct ConnectionDraft {
  DirectTransportMode mode = DirectTransportMode::zanvoTLS;
  std::string host;
  /// Empty: the mode's default port.
  std::string port;
  std::string code;
  std::string relayURL;
  bool operator==(const ConnectionDraft&) const = default;
};

/// What the connection sheet hands on.
using ManualConnectionTarget = std::variant<ValidatedDirectTarget, ValidatedRelayTarget>;

/// Why typed input is not a target. `payload` is the text the error carries
/// (trimmed host, port or address; the code as typed; empty for `emptyHost`).
struct ConnectionTargetValidationError {
  enum class Kind { invalidHost, invalidPort, invalidRelayURL, invalidSessionCode, emptyHost };
  Kind kind = Kind::emptyHost;
  std::string payload;

  /// The text shown to the person.
  std::string errorDescription() const;
  bool operator==(const ConnectionTargetValidationError&) const = default;
};

/// A value or the one error that stopped it.
template <class T>
class ValidationResult {
 public:
  ValidationResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  ValidationResult(ConnectionTargetValidationError error) : value_(std::move(error)) {}  // NOLINT
  bool ok() const { return std::holds_alternative<T>(value_); }
  const T& value() const { return std::get<T>(value_); }
  const ConnectionTargetValidationError& error() const { return std::get<ConnectionTargetValidationError>(value_); }
  bool operator==(const ValidationResult&) const = default;

 private:
  std::variant<T, ConnectionTargetValidationError> value_;
};

/// Checks hand-typed targets. Pure and stateless; safe on any thread.
///
/// White space is the Unicode white space and line breaks (Zs, Zl, Zp, tab,
/// U+000A…U+000D, U+0085); control characters are the categories Cc and Cf.
/// Trimming removes white space at both ends. Text that is not valid UTF-8
/// is read with each bad byte as a control character, so it never passes as
/// a host or code.
struct ConnectionTargetValidator {
  ConnectionTargetValidator() = delete;

  /// The 32 symbols of one-time codes: A–Z without I and O, 2–9.
  static constexpr std::string_view sessionCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

  /// Host trimmed, not empty (`emptyHost`), with no white space or control
  /// character inside (`invalidHost`); port trimmed: empty gives the mode's
  /// default, else an optional sign and ASCII digits of value 1…65535
  /// (`invalidPort`). The host error wins over the port's.
  static ValidationResult<ValidatedDirectTarget> validateDirectTarget(DirectTransportMode mode, std::string_view host,
                                                                      std::string_view port);
  /// An RFC 3986 URI, trimmed, whose scheme is http or https in any case and
  /// whose host is not empty; kept as typed (`invalidRelayURL`).
  static ValidationResult<boost::urls::url> validateRelayURL(std::string_view text);
  /// Trimmed, upper-cased (full Unicode: "ß" becomes "SS"), every "-" and
  /// U+0020 removed: six alphabet symbols give "ABC-234"; anything else is
  /// `invalidSessionCode` carrying `text` as passed in.
  static ValidationResult<std::string> normalizeSessionCode(std::string_view text);
  /// The address first, then the code: the address error wins.
  static ValidationResult<ValidatedRelayTarget> validateRelayTarget(std::string_view relayURL, std::string_view code);
};

}  // namespace pellimor
