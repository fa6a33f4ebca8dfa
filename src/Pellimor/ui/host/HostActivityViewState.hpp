#pragma once

#include "Pellimor/models/host/AuditLogEntry.hpp"
#include "ZanvoTransport/host/ZanvoServerEvent.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace pellimor {

/// The viewers section: shown while any viewer is connected.
struct ViewersSectionState {
  struct Row {
    boost::uuids::uuid id{};
    /// The name the viewer chose: plain text, wrapped, never cut.
    std::string name;
    std::string transportBadge;
    bool operator==(const Row&) const = default;
  };
  bool shown = false;
  /// "Viewers (2)".
  std::string title;
  std::vector<Row> rows;
  bool operator==(const ViewersSectionState&) const = default;
};
ViewersSectionState viewersSectionState(const std::vector<zanvo::ActiveClientInfo>& clients);

/// How many audit lines the activity log shows.
constexpr std::size_t activityLogRowLimit = 15;

/// The activity log's rows: the newest `activityLogRowLimit` entries of a
/// newest-first log, in its order; empty shows "No events".
std::vector<AuditLogEntry> activityLogRows(const std::vector<AuditLogEntry>& auditLog);

}  // namespace pellimor
