#pragma once

#include <type_traits>
#include <variant>

namespace zanvo {

/// True when T is one of the alternatives of the variant V. The message types
/// convert implicitly from their cases only: a looser rule would also accept a
/// JSON value (which converts to anything) and confuse the JSON readers.
template <class T, class V>
inline constexpr bool isAlternativeOf = false;

template <class T, class... Alternatives>
inline constexpr bool isAlternativeOf<T, std::variant<Alternatives...>> = (std::is_same_v<T, Alternatives> || ...);

}  // namespace zanvo
