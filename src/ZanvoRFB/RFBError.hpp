#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

namespace zanvo {

/// The one error of the RFB engine. Every failing operation of the engine
/// throws only this type. `what()` is the fixed English description; two
/// errors are equal when their kinds and payloads are equal.
///
/// A state machine that must tell its peer why it gives up (a failed
/// SecurityResult, a VeNCrypt failure status) attaches those frames to the
/// error it throws: `outgoing()` lists, in order, every frame the failing call
/// produced, the failure status last. The owner writes them before it closes
/// the connection. They take no part in equality.
class RFBError : public std::exception {
 public:
  enum class Kind {
    invalidVersionString,
    unsupportedVersion,
    unsupportedSecurityType,
    authenticationFailed,
    invalidPixelFormat,
    dimensionLimitExceeded,
    payloadLimitExceeded,
    integerOverflow,
    unsupportedMessageType,
    unsupportedEncoding,
    invalidStateTransition,
    protocolViolation,
    unexpectedEOF,
    noSupportedSecurityTypes,
  };

  static RFBError invalidVersionString(std::string text);
  static RFBError unsupportedVersion(int major, int minor);
  static RFBError unsupportedSecurityType(uint8_t type);
  static RFBError authenticationFailed(std::string reason);
  static RFBError invalidPixelFormat(std::string text);
  static RFBError dimensionLimitExceeded(uint16_t width, uint16_t height, uint16_t limit);
  static RFBError payloadLimitExceeded(std::string field, int64_t actual, int64_t limit);
  static RFBError integerOverflow(std::string context);
  static RFBError unsupportedMessageType(uint8_t type);
  static RFBError unsupportedEncoding(int32_t encoding);
  static RFBError invalidStateTransition(std::string expected, std::string actual);
  static RFBError protocolViolation(std::string text);
  static RFBError unexpectedEOF();
  static RFBError noSupportedSecurityTypes();

  Kind kind() const noexcept { return kind_; }

  /// The text payload: the version string, reason, pixel-format text, limit
  /// field, overflow context, expected state or violation text; empty for
  /// kinds without one.
  const std::string& text() const noexcept { return text_; }
  /// The actual state of `invalidStateTransition`; empty otherwise.
  const std::string& actualState() const noexcept { return text2_; }
  /// Numeric payloads, by kind: major/minor (unsupportedVersion); the type
  /// (unsupportedSecurityType, unsupportedMessageType); the encoding
  /// (unsupportedEncoding); width/height/limit (dimensionLimitExceeded);
  /// actual/limit (payloadLimitExceeded). Zero where the kind has none.
  int64_t major() const noexcept { return a_; }
  int64_t minor() const noexcept { return b_; }
  int64_t number() const noexcept { return a_; }
  int64_t width() const noexcept { return a_; }
  int64_t height() const noexcept { return b_; }
  int64_t actual() const noexcept { return a_; }
  int64_t limit() const noexcept { return kind_ == Kind::dimensionLimitExceeded ? c_ : b_; }

  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const noexcept { return description_; }

  const std::vector<Bytes>& outgoing() const noexcept { return outgoing_; }
  /// The same error carrying `frames` as its outgoing frames.
  RFBError withOutgoing(std::vector<Bytes> frames) const;
  /// The same error with `frames` placed before its outgoing frames.
  RFBError withEarlierOutgoing(std::vector<Bytes> frames) const;

  bool operator==(const RFBError& other) const noexcept {
    return kind_ == other.kind_ && text_ == other.text_ && text2_ == other.text2_ && a_ == other.a_ &&
           b_ == other.b_ && c_ == other.c_;
  }

 private:
  RFBError(Kind kind, std::string text, std::string text2, int64_t a, int64_t b, int64_t c);

  Kind kind_;
  std::string text_;
  std::string text2_;
  int64_t a_ = 0;
  int64_t b_ = 0;
  int64_t c_ = 0;
  std::string description_;
  std::vector<Bytes> outgoing_;
};

inline std::ostream& operator<<(std::ostream& out, const RFBError& error) { return out << error.description(); }

}  // namespace zanvo
