#pragma once

#include <filesystem>
#include <string>

namespace zanvo::testing {

/// The project's source folder: PELLIMOR_SOURCE_DIR when set, else the
/// folder the tests were built from.
std::filesystem::path sourceDir();

/// The repository's desktop frame corpus (tests/data/frames).
std::filesystem::path framesDir();

/// The full path of `program`, or a failed assertion naming the Debian package
/// that brings it (scripts/setup.sh installs every one the suite needs).
/// Use as: `auto path = requireProgram("Xvfb", "xvfb"); if (path.empty()) return;`
std::string requireProgram(const std::string& program, const std::string& package);

/// A fresh folder under the system temporary folder, removed with its content
/// when the object goes away.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zanvo::testing
