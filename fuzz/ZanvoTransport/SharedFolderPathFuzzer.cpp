// Resolves arbitrary text as a viewer's path inside a real shared folder
// holding links that lead inside and outside it, and reads arbitrary text as
// a listing cursor. Whatever the resolver accepts must name a place inside
// the root reached without following a link; whatever cursor is accepted must
// round-trip and lead to a page inside its snapshot.
#include "ZanvoTransport/files/DirectoryListing.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"
#include "ZanvoTransport/files/ListingCursor.hpp"
#include "ZanvoTransport/files/SharedFolderRoot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Sandbox {
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "pellimor-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    fs::create_directories(base / "outside");
    fs::create_directories(base / "root" / "docs" / "x");
    std::ofstream(base / "root" / "docs" / "report.pdf") << "r";
    std::ofstream(base / "outside" / "secret") << "s";
    fs::create_directory_symlink(base / "outside", base / "root" / "escape");
    fs::create_directory_symlink(base / "root" / "docs", base / "root" / "inner");
    fs::create_symlink(base / "outside" / "secret", base / "root" / "docs" / "secret");
    root.emplace(base / "root");
    canonical = fs::canonical(base / "root").string();
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path base;
  std::optional<zanvo::SharedFolderRoot> root;
  std::string canonical;
};

Sandbox& sandbox() {
  static Sandbox instance;
  return instance;
}

void check(bool condition) {
  if (!condition) std::abort();
}

void resolve(std::string_view text, bool mustExist) {
  Sandbox& box = sandbox();
  zanvo::SharedFolderRoot::Resolved resolved;
  try {
    resolved = box.root->resolve(text, mustExist);
  } catch (const zanvo::FileTransferError&) {
    return;
  }
  const std::string url = resolved.url.string();
  check(url == box.canonical || url.starts_with(box.canonical + "/"));
  check(resolved.url.lexically_normal() == resolved.url);
  for (const auto& piece : resolved.path.pieces) {
    check(!piece.empty() && piece != "." && piece != "..");
    check(piece.find_first_of(std::string("/\\\0", 3)) == std::string::npos);
  }
  // No prefix of an accepted path is a link, so nothing was followed.
  fs::path at = box.canonical;
  for (const auto& piece : resolved.path.pieces) {
    at /= piece;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) break;
    check(!S_ISLNK(st.st_mode));
  }
  if (mustExist) check(resolved.exists);
}

void cursor(std::string_view text) {
  auto parsed = zanvo::ListingCursor::parse(text);
  if (!parsed) return;
  check(zanvo::ListingCursor::parse(parsed->text()) == parsed);
  zanvo::DirectorySnapshotStore store;
  const auto now = std::chrono::system_clock::now();
  std::vector<zanvo::RemoteFileEntry> entries(5);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = entries[i].relativePath = "f" + std::to_string(i);
  store.store(parsed->snapshotID, "p", std::nullopt, now, entries);
  auto found = store.find(text, "p", std::nullopt);
  check(found.has_value() == (parsed->offset <= entries.size()));
  if (!found) return;
  auto page = zanvo::cutListingPage({}, "p", parsed->snapshotID, found->second->entries, found->first.offset, 2, 4096);
  check(page.entries.size() <= 2);
  check(found->first.offset + page.entries.size() <= entries.size());
  if (page.nextCursor) check(zanvo::ListingCursor::parse(*page.nextCursor).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      resolve(text, false);
      break;
    case 1:
      resolve(text, true);
      break;
    default:
      cursor(text);
      break;
  }
  return 0;
}
