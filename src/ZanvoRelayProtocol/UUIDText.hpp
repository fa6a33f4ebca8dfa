#pragma once

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zanvo {

/// The wire form of a request or transfer identifier: 36 characters,
/// 8-4-4-4-12 hexadecimal digits in upper case joined by hyphens.
std::string uuidText(const boost::uuids::uuid& uuid);

/// Reads the 36-character hyphenated form, digits in either case. Anything
/// else (braces, missing hyphens, other lengths) yields nothing.
std::optional<boost::uuids::uuid> parseUUIDText(std::string_view text);

}  // namespace zanvo
