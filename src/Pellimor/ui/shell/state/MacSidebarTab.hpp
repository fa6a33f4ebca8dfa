#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace pellimor {

/// The main window's tabs, in sidebar order. The raw value is the title.
enum class MacSidebarTab { connect, host, trust };

inline constexpr std::array<MacSidebarTab, 3> allSidebarTabs{MacSidebarTab::connect, MacSidebarTab::host,
                                                             MacSidebarTab::trust};

constexpr std::string_view rawValue(MacSidebarTab tab) {
  switch (tab) {
    case MacSidebarTab::connect: return "Devices";
    case MacSidebarTab::host: return "Share This Mac";
    case MacSidebarTab::trust: return "Trusted";
  }
  return {};
}

constexpr std::string_view symbolName(MacSidebarTab tab) {
  switch (tab) {
    case MacSidebarTab::connect: return "display";
    case MacSidebarTab::host: return "antenna.radiowaves.left.and.right";
    case MacSidebarTab::trust: return "checkmark.shield";
  }
  return {};
}

/// The tab whose raw value is exactly `text`.
constexpr std::optional<MacSidebarTab> sidebarTab(std::string_view text) {
  for (auto tab : allSidebarTabs) {
    if (rawValue(tab) == text) return tab;
  }
  return std::nullopt;
}

}  // namespace pellimor
