#pragma once

#include "ZanvoRelayProtocol/ControlJson.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

namespace zanvo::controljson {

/// The JSON form shared by both control-message enumerations: one object
/// whose single key is the case name and whose value is the payload object.
/// Each alternative of `Variant` provides `static constexpr std::string_view
/// caseName`, `void write(nlohmann::json& payload) const` and
/// `static Alternative read(const ObjectReader& payload)`.
template <class Variant>
nlohmann::json encodeCase(const Variant& message) {
  return std::visit(
      [](const auto& value) {
        nlohmann::json payload = nlohmann::json::object();
        value.write(payload);
        nlohmann::json outer = nlohmann::json::object();
        outer[std::string(value.caseName)] = std::move(payload);
        return outer;
      },
      message);
}

namespace detail {

template <class Variant, std::size_t... I>
Variant decodeCase(const nlohmann::json& json, std::index_sequence<I...>) {
  if (!json.is_object()) throw ControlEnvelopeError::decodingFailed();
  constexpr std::array<std::string_view, sizeof...(I)> names{std::variant_alternative_t<I, Variant>::caseName...};
  std::size_t found = 0;
  std::size_t index = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (json.contains(names[i])) {
      ++found;
      index = i;
    }
  }
  // Exactly one case name; foreign keys beside it are ignored.
  if (found != 1) throw ControlEnvelopeError::decodingFailed();
  const ObjectReader payload(json.find(names[index]).value());
  using Reader = Variant (*)(const ObjectReader&);
  constexpr Reader readers[] = {[](const ObjectReader& reader) -> Variant {
    return std::variant_alternative_t<I, Variant>::read(reader);
  }...};
  return readers[index](payload);
}

}  // namespace detail

/// The message of a JSON value in the form of `encodeCase`. Throws
/// `decodingFailed` unless the value is an object with exactly one case name
/// among its keys whose payload reads.
template <class Variant>
Variant decodeCase(const nlohmann::json& json) {
  return detail::decodeCase<Variant>(json, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace zanvo::controljson
