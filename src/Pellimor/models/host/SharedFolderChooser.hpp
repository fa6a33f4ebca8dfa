#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pellimor {

/// Lets the host's person pick one folder without blocking the main actor:
/// `choose` opens the chooser and returns at once; `done` runs later on the
/// main actor with the chosen folder, or none when the person cancelled.
class SharedFolderChooser {
 public:
  virtual ~SharedFolderChooser() = default;
  /// `startFolder` is shown first; `acceptLabel` is the confirm button's text.
  virtual void choose(const std::filesystem::path& startFolder, const std::string& acceptLabel,
                      std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace pellimor
