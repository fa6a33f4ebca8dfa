#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pellimor {

/// The one command-line argument the application reads: a sign-in callback
/// URL that the browser hands to a second launch, in the scheme of the
/// bundle identifier (compared without regard to case, as URL schemes are).
/// Only the first argument is looked at; anything else is never read.
std::optional<std::string> callbackURLArgument(const std::vector<std::string>& arguments);

}  // namespace pellimor
