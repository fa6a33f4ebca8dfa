#include "Pellimor/ui/shell/state/LaunchArguments.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <cctype>

namespace pellimor {

std::optional<std::string> callbackURLArgument(const std::vector<std::string>& arguments) {
  // arguments[0] is the program.
  if (arguments.size() < 2) return std::nullopt;
  const std::string& candidate = arguments[1];
  const std::string_view scheme = zanvo::ZanvoCoreConstants::bundleIdentifier;
  if (candidate.size() <= scheme.size() || candidate[scheme.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(candidate[i])) != std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return std::nullopt;
    }
  }
  // A URL never holds control characters or spaces; such text is not one.
  for (unsigned char c : candidate) {
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  return candidate;
}

}  // namespace pellimor
