#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace zanvo {

/// The string raw values of an enumeration, in declaration order. Each
/// enumeration of the control channel specialises it with
/// `static constexpr std::array<std::pair<E, std::string_view>, N> entries`.
template <class E>
struct RawValueTable;

/// The raw value of `value`.
template <class E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, text] : RawValueTable<E>::entries) {
    if (candidate == value) return text;
  }
  return {};
}

/// The case whose raw value is exactly `text` (case-sensitive), or nothing.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& [candidate, raw] : RawValueTable<E>::entries) {
    if (raw == text) return candidate;
  }
  return std::nullopt;
}

/// Every case, in declaration order.
template <class E>
constexpr auto allCases() {
  constexpr auto& entries = RawValueTable<E>::entries;
  std::array<E, entries.size()> cases{};
  for (std::size_t i = 0; i < entries.size(); ++i) cases[i] = entries[i].first;
  return cases;
}

}  // namespace zanvo
