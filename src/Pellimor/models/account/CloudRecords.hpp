#pragma once

#include <boost/uuid/uuid.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellimor {

/// A request body: a JSON object whose members are all strings.
using CloudRequestBody = std::map<std::string, std::string>;

/// A device of the account: `id` is its fingerprint as the service keeps it,
/// used verbatim in paths and as the list row's identity.
struct CloudDevice {
  std::string id;
  std::string name;
  bool online = false;
  bool operator==(const CloudDevice&) const = default;
};

/// A viewer's pending connect request, as the host collects it.
struct CloudConnectRequest {
  boost::uuids::uuid id{};
  std::string viewerFingerprint;
  bool isPrepared = false;
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::optional<std::string> state;
  bool operator==(const CloudConnectRequest&) const = default;
};

/// A connect request's progress, as the viewer polls it.
struct CloudRequestState {
  std::optional<std::string> state;
  std::optional<std::string> code;
  std::optional<std::string> error;
  bool operator==(const CloudRequestState&) const = default;
};

/// The account session of this device.
struct CloudAccountSession {
  std::string token;
  /// Seconds since 1970 (UTC); expired when not later than now.
  double expiresAt = 0;
  std::optional<std::string> appleUserID;
  bool operator==(const CloudAccountSession&) const = default;

  /// {"token", "expiresAt", "appleUserID" (left out when none)}.
  std::string toJSON() const;
  /// Throws `CloudDataError::decoding` for a missing or mistyped member.
  static CloudAccountSession fromJSON(std::string_view text);
};

// Answers only the client and its direct callers read.
struct TokenResponse {
  std::string token;
  double expiresAt = 0;
};
struct Acknowledgment {
  bool ok = false;
};
struct ErrorResponse {
  std::string message;
};
struct ConnectionResponse {
  boost::uuids::uuid id{};
};

/// Decodes an answer body as `T` (one of the records above, or a list of
/// `CloudDevice` or `CloudConnectRequest`): members the record does not name
/// are ignored, a JSON null counts as an absent optional member, and a
/// missing or mistyped required member throws `CloudDataError::decoding`.
template <class T>
T decodeCloudAnswer(std::string_view body);

/// A UUID in the 36-character hyphenated form, in any letter case.
std::optional<boost::uuids::uuid> parseCloudUUID(std::string_view text);
/// The lower-case hyphenated form.
std::string lowercaseUUID(const boost::uuids::uuid& id);

/// The body as a JSON object of strings; throws `CloudDataError::encoding`
/// for text that is not UTF-8.
std::string encodeCloudBody(const CloudRequestBody& body);

}  // namespace pellimor
