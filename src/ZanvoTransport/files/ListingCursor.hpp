#pragma once

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zanvo {

/// Where the next page of a folder listing starts: the snapshot and the index
/// of its first entry. Its text, "<snapshot UUID upper-case>:<index>", is
/// opaque to the viewer, which sends it back unchanged.
struct ListingCursor {
  boost::uuids::uuid snapshotID{};
  std::size_t offset = 0;

  std::string text() const;

  /// Reads a cursor: exactly one ":", a UUID in either letter case before it
  /// and a decimal integer after it (a leading "+" or "-" allowed) that is not
  /// negative and fits 63 bits. Anything else yields nothing. Whether the
  /// snapshot exists and the offset is in range is the caller's test.
  static std::optional<ListingCursor> parse(std::string_view text);

  bool operator==(const ListingCursor&) const = default;
};

}  // namespace zanvo
