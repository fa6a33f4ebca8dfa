#pragma once

#include <string>
#include <string_view>

namespace pellimor {

/// `text` (UTF-8) in Unicode normalisation form C, so that canonically
/// equivalent texts ("é" as one scalar or as "e" and a combining accent)
/// become the same bytes. Text that is not valid UTF-8 is returned as it is.
std::string canonicalText(std::string_view text);

/// Whether two names, paths or cursors are the same text for a person: equal
/// under canonical equivalence, not byte for byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace pellimor
