/*
 * Finds the folders and programs that tests depend on, and gives them temporary folders that clean
 * up after themselves.
 */
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace fs = std::filesystem;

namespace zanvo::testing {

fs::path sourceDir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("PELLIMOR_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return PELLIMOR_TEST_SOURCE_DIR;
}

fs::path framesDir() { return sourceDir() / "tests" / "data" / "frames"; }

std::string requireProgram(const std::string& program, const std::string& package) {
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // An empty PATH entry, even after a trailing colon, yields a bare relative name and so means the
  // current folder.
  while (start <= all.size()) {
    const std::size_t end = all.find(':', start);
    const fs::path candidate = fs::path(all.substr(start, end - start)) / program;
    std::error_code ec;
    if (fs::exists(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The failure does not stop the test, so callers must check for the empty result.
  ADD_FAILURE() << program << " is not installed: apt-get install " << package
                << " (or run scripts/setup.sh)";
  return {};
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (fs::temp_directory_path() / "pellimor-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

}  // namespace zanvo::testing
