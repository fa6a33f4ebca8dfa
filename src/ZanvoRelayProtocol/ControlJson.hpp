#pragma once

#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoRelayProtocol/InternetDate.hpp"
#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zanvo {

/// The JSON text and value rules the control channel shares: how a body is
/// parsed and written, and how the fields of one object are read with their
/// presence rules. Every failure is a `ControlEnvelopeError`.
namespace controljson {

/// Parses one complete JSON text (UTF-8, no comments, nothing after the
/// value). Throws `decodingFailed` for anything else.
nlohmann::json parse(ByteView text);

/// The compact UTF-8 text of `value`. Throws `encodingFailed` when a string in
/// it is not valid UTF-8.
std::string dump(const nlohmann::json& value);

/// A JSON number for a Double field. Throws `encodingFailed` for NaN and the
/// infinities, which JSON cannot carry.
nlohmann::json number(double value);

/// The internet date text of `date`. Throws `encodingFailed` outside the
/// years 0000-9999.
nlohmann::json date(WholeSecondDate date);

/// `value` as a T, by the control channel's rules: booleans only from JSON
/// booleans; integers from JSON integers (or integral JSON numbers such as 2.0)
/// inside T's range; doubles from any finite JSON number; strings from strings; UUIDs
/// from their 36-character text in either case; dates from internet date text;
/// anything else through its own JSON reader. Throws `decodingFailed`.
template <class T>
T decodeValue(const nlohmann::json& value);

/// `value` as a list of T, each element read as `decodeValue<T>`; throws
/// `decodingFailed` unless `value` is an array whose every element reads.
template <class T>
std::vector<T> decodeList(const nlohmann::json& value);

/// Reads the fields of one JSON object. Keys that are not asked for are
/// ignored; a key present with the value null counts as absent.
class ObjectReader {
 public:
  /// Throws `decodingFailed` unless `value` is a JSON object.
  explicit ObjectReader(const nlohmann::json& value);

  /// The value under `key`, or nullptr when the key is absent or null.
  const nlohmann::json* find(std::string_view key) const;

  /// A required field: throws `decodingFailed` when absent or unreadable.
  template <class T>
  T required(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) throw ControlEnvelopeError::decodingFailed();
    return decodeValue<T>(*value);
  }

  /// An optional field: nothing when absent; throws `decodingFailed` when
  /// present but unreadable.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return std::nullopt;
    return decodeValue<T>(*value);
  }

  /// A field with a default for when it is absent.
  template <class T>
  T optional(std::string_view key, T fallback) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return fallback;
    return decodeValue<T>(*value);
  }

  /// A required list field.
  template <class T>
  std::vector<T> requiredList(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) throw ControlEnvelopeError::decodingFailed();
    return decodeList<T>(*value);
  }

  /// A list field that is empty when absent.
  template <class T>
  std::vector<T> optionalList(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return {};
    return decodeList<T>(*value);
  }

 private:
  const nlohmann::json& object_;
};

/// Reads a JSON integer (or an integral JSON float) into `int64_t` or
/// `uint64_t` bounds; throws `decodingFailed` for anything else.
template <std::integral T>
T decodeInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto raw = value.get<uint64_t>();
    if (!std::in_range<T>(raw)) throw ControlEnvelopeError::decodingFailed();
    return static_cast<T>(raw);
  }
  if (value.is_number_integer()) {
    const auto raw = value.get<int64_t>();
    if (!std::in_range<T>(raw)) throw ControlEnvelopeError::decodingFailed();
    return static_cast<T>(raw);
  }
  if (value.is_number_float()) {
    const double raw = value.get<double>();
    // Within ±2^63 the double converts without undefined behaviour; the
    // round trip then tells whether it was integral and in range.
    if (!(raw > -9223372036854775808.0 && raw < 9223372036854775808.0) || std::trunc(raw) != raw) {
      throw ControlEnvelopeError::decodingFailed();
    }
    const auto whole = static_cast<int64_t>(raw);
    if (!std::in_range<T>(whole)) throw ControlEnvelopeError::decodingFailed();
    return static_cast<T>(whole);
  }
  throw ControlEnvelopeError::decodingFailed();
}

template <class T>
T decodeValue(const nlohmann::json& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) throw ControlEnvelopeError::decodingFailed();
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return decodeInteger<T>(value);
  } else if constexpr (std::is_same_v<T, double>) {
    // A number too large for a double parses as infinity, which no writer
    // could send back; it is refused like any value outside its type.
    if (!value.is_number() || !std::isfinite(value.get<double>())) throw ControlEnvelopeError::decodingFailed();
    return value.get<double>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) throw ControlEnvelopeError::decodingFailed();
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, boost::uuids::uuid>) {
    if (!value.is_string()) throw ControlEnvelopeError::decodingFailed();
    auto uuid = parseUUIDText(value.get_ref<const std::string&>());
    if (!uuid) throw ControlEnvelopeError::decodingFailed();
    return *uuid;
  } else if constexpr (std::is_same_v<T, WholeSecondDate>) {
    if (!value.is_string()) throw ControlEnvelopeError::decodingFailed();
    auto date = parseInternetDate(value.get_ref<const std::string&>());
    if (!date) throw ControlEnvelopeError::decodingFailed();
    return *date;
  } else {
    return value.get<T>();
  }
}

template <class T>
std::vector<T> decodeList(const nlohmann::json& value) {
  if (!value.is_array()) throw ControlEnvelopeError::decodingFailed();
  std::vector<T> items;
  items.reserve(value.size());  // bounded by the elements already parsed
  for (const auto& element : value) items.push_back(decodeValue<T>(element));
  return items;
}

/// The JSON string of a UUID (upper-case hyphenated form).
inline nlohmann::json uuid(const boost::uuids::uuid& value) { return uuidText(value); }

/// The enumeration behind a raw-value string, or `decodingFailed`.
template <class E, class Parse>
E decodeRawValue(const nlohmann::json& value, Parse parse) {
  if (!value.is_string()) throw ControlEnvelopeError::decodingFailed();
  std::optional<E> parsed = parse(value.get_ref<const std::string&>());
  if (!parsed) throw ControlEnvelopeError::decodingFailed();
  return *parsed;
}

}  // namespace controljson

}  // namespace zanvo
