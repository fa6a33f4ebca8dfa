#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zanvo {

/// An owned byte array; the one form in which modules pass binary data.
using Bytes = std::vector<uint8_t>;

/// A view of bytes owned by someone else.
using ByteView = std::span<const uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace zanvo
