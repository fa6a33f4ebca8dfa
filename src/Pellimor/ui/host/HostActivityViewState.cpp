/*
 * Derives display rows from connected clients and from the audit log, keeping the order of both.
 */
#include "Pellimor/ui/host/HostActivityViewState.hpp"

#include <algorithm>

namespace pellimor {

ViewersSectionState viewersSectionState(const std::vector<zanvo::ActiveClientInfo>& clients) {
  ViewersSectionState state;
  state.shown = !clients.empty();
  state.title = "Viewers (" + std::to_string(clients.size()) + ")";
  for (const auto& client : clients) state.rows.push_back({client.id, client.name, client.transportLabel});
  return state;
}

std::vector<AuditLogEntry> activityLogRows(const std::vector<AuditLogEntry>& auditLog) {
  // Clamping keeps the end iterator inside a short log: 4 entries give 4 rows, 20 give 15.
  const auto count = std::min(auditLog.size(), activityLogRowLimit);
  return {auditLog.begin(), auditLog.begin() + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace pellimor
