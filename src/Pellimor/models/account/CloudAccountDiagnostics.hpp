#pragma once

#include "Pellimor/models/account/WebAuth.hpp"

#include <boost/url/url_view.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace zanvo {
class Logger;
}

namespace pellimor {

/// The account model's log (category "CloudAccount"). Its lines name the
/// failing stage with an item status or an error domain and code; tokens,
/// nonces, digests, proofs, query values and the fingerprint never reach it.
const zanvo::Logger& cloudAccountLogger();

/// A failure's error domain and code as the log names them: the error type
/// (or a system error's category) and its case or value.
struct ErrorDomainAndCode {
  std::string domain;
  int64_t code = 0;
};
ErrorDomainAndCode domainAndCodeOf(const std::exception_ptr& failure);

/// One error-level line: "Apple sign-in failed stage=<stage>
/// keychainStatus=<status>" for a `CloudDevicesError::keychain`, else
/// "… stage=<stage> domain=<domain> code=<code>".
void logSignInFailure(std::string_view stage, const std::exception_ptr& failure);
void logSignInFailure(std::string_view stage, const WebAuthFailure& failure);

/// One info line "Browser Apple callback scheme=… host=… path=… keys=…":
/// the scheme and host cut to 128 characters ("none" without them), the
/// path "/apple" or "unexpected", and the sorted names among "state",
/// "proof" and "error" of the query items, joined by ",".
void logBrowserCallback(const std::optional<boost::urls::url_view>& components);

/// The text of a failure as the user reads it (`what()`).
std::string describeFailure(const std::exception_ptr& failure);

}  // namespace pellimor
