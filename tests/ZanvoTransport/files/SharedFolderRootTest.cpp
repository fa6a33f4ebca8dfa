/*
 * Checks how a path received as text is mapped onto a shared folder: which spellings resolve,
 * which are refused and with what error, and that symbolic links are refused below the root yet
 * accepted on the way to it. The folder tests build a real tree and put a SharedFolderRoot over
 * it; resolve() checks a path, and openFolder() walks one to a descriptor. One test changes the
 * tree between those two steps. The last tests cover path parsing and the errors' texts and wire
 * codes, and need no folder.
 */
#include "SharedFolderFixture.hpp"

#include "ZanvoRelayProtocol/UUIDText.hpp"
#include "ZanvoTransport/files/SharedFolderRoot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace fs = std::filesystem;

namespace zanvo::testing {
namespace {

class SharedFolderRootTest : public SharedFolderFixture {
 protected:
  SharedFolderRootTest() {
    fs::create_directories(root() / "docs" / "x");
    write("docs/report.pdf", "pdf");
    // Begins with two dots but is not the parent entry, so a refusal based on the prefix alone
    // would fail the table below.
    write("..hidden", "h");
    write(".profile", "p");
    write("a b~c:d", "odd");
  }
};

struct ResolutionCase {
  std::string path;
  /// Where it must lead, relative to the canonical root; none: refused.
  std::optional<std::string> leadsTo;
  // Read only when leadsTo holds no value; rows that leave it out expect a traversal refusal.
  FileTransferError::Kind refusal = FileTransferError::Kind::pathTraversalBlocked;
};

TEST_F(SharedFolderRootTest, ResolvesOrRefusesEachPathAsSent) {
  using K = FileTransferError::Kind;
  // The explicit length 6 keeps the NUL and the x after it; as a plain literal the string would
  // end at "docs", which resolves. "docs/../x" is refused although it would stay inside the root,
  // so dot pieces are rejected rather than folded. A path that continues past a regular file
  // counts as not found.
  const ResolutionCase cases[] = {
      {"", ""},
      {"docs", "docs"},
      {"docs/", "docs"},
      {"docs//report.pdf", "docs/report.pdf"},
      {"docs//x", "docs/x"},
      {"..hidden", "..hidden"},
      {".profile", ".profile"},
      {"a b~c:d", "a b~c:d"},
      {"/", std::nullopt},
      {"/docs", std::nullopt},
      {"./docs", std::nullopt},
      {"docs/.", std::nullopt},
      {"docs/../x", std::nullopt},
      {"..", std::nullopt},
      {"docs\\report.pdf", std::nullopt},
      {std::string("docs\0x", 6), std::nullopt},
      {"missing.txt", std::nullopt, K::fileNotFound},
      {"missing/deeper/file", std::nullopt, K::fileNotFound},
      {"docs/report.pdf/inside", std::nullopt, K::fileNotFound},
  };
  SharedFolderRoot folder(root());
  for (const auto& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    if (c.leadsTo) {
      auto resolved = folder.resolve(c.path, true);
      fs::path expected = folder.canonicalRootURL();
      // Appending an empty path would add a trailing separator, and the two paths would no longer
      // compare equal.
      if (!c.leadsTo->empty()) expected /= *c.leadsTo;
      EXPECT_EQ(resolved.url, expected);
      EXPECT_TRUE(resolved.exists);
    } else {
      try {
        folder.resolve(c.path, true);
        ADD_FAILURE() << "resolved";
      } catch (const FileTransferError& error) {
        EXPECT_EQ(error.kind(), c.refusal) << error.what();
        // The error carries the path exactly as it was sent, not a tidied form.
        EXPECT_EQ(error.text(), c.path);
      }
    }
  }
}

TEST_F(SharedFolderRootTest, MissingItemsResolveWhenTheyNeedNotExist) {
  SharedFolderRoot folder(root());
  auto resolved = folder.resolve("docs/new.txt", false);
  EXPECT_FALSE(resolved.exists);
  EXPECT_EQ(resolved.url, folder.canonicalRootURL() / "docs" / "new.txt");
  // The parent folder may be missing as well, not just the last piece.
  EXPECT_EQ(folder.resolve("nowhere/new.txt", false).path.standardized(), "nowhere/new.txt");
  // Passing false relaxes only the existence check; a badly formed path is still refused.
  EXPECT_THROW(folder.resolve("/new.txt", false), FileTransferError);
}

TEST_F(SharedFolderRootTest, RefusesALinkAnywhereOnThePathEvenOneThatPointsInside) {
  fs::create_directory_symlink(root() / "docs", root() / "inner-link");
  // Since the root is outside()/shared, "escape/shared" leads back to the root itself and must
  // still be refused.
  fs::create_directory_symlink(outside(), root() / "escape");
  fs::create_symlink(root() / "docs" / "report.pdf", root() / "docs" / "file-link");
  fs::create_symlink(root() / "nothing-here", root() / "dangling");
  SharedFolderRoot folder(root());
  for (std::string path :
       {"inner-link", "inner-link/report.pdf", "escape", "escape/shared", "docs/file-link", "dangling", "dangling/x"}) {
    SCOPED_TRACE(path);
    // With mustExist true, the dangling link must still be reported as a link and not as a missing
    // file, so the link check has to win over the existence check.
    for (bool mustExist : {true, false}) {
      try {
        folder.resolve(path, mustExist);
        ADD_FAILURE() << "resolved";
      } catch (const FileTransferError& error) {
        // The error names the whole requested path, not the piece that is the link:
        // "inner-link/report.pdf", not "inner-link".
        EXPECT_EQ(error, FileTransferError::symlinkBlocked(path));
      }
    }
  }
}

TEST_F(SharedFolderRootTest, ARootReachedThroughALinkWorks) {
  fs::create_directory_symlink(root(), outside() / "linked-root");
  // The trailing dot makes the root's spelling differ from its canonical form in a second way
  // besides the link.
  SharedFolderRoot folder(outside() / "linked-root" / ".");
  EXPECT_EQ(folder.canonicalRootURL(), fs::canonical(root()));
  EXPECT_TRUE(folder.resolve("docs/report.pdf", true).exists);
  // The second argument is how many leading pieces to walk, and the third is the text an error
  // would carry.
  UniqueFd docs = folder.openFolder(SharedFolderPath::parse("docs"), 1, "docs");
  struct stat st {};
  // Looking the file up relative to the descriptor proves that it refers to the real docs folder.
  EXPECT_EQ(::fstatat(docs.get(), "report.pdf", &st, 0), 0);
}

TEST_F(SharedFolderRootTest, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
  // The path is checked while "docs" is a folder; then a local process swaps
  // it for a link to a folder outside the root before it is used.
  SharedFolderRoot folder(root());
  auto resolved = folder.resolve("docs/report.pdf", true);
  fs::create_directories(outside() / "secret");
  // A file of the same name waits behind the link, so a walk that followed it would find what it
  // expects and go unnoticed.
  std::ofstream(outside() / "secret" / "report.pdf") << "secret";
  // The rename has to come first, because a link cannot be created under a name still in use.
  fs::rename(root() / "docs", root() / "docs-moved");
  fs::create_directory_symlink(outside() / "secret", root() / "docs");
  try {
    // Walks one of the two pieces, the swapped "docs". The earlier successful resolve() must not
    // count here; the walk has to notice the link itself.
    folder.openFolder(resolved.path, 1, "docs/report.pdf");
    ADD_FAILURE() << "walked through the link";
  } catch (const FileTransferError& error) {
    EXPECT_EQ(error, FileTransferError::symlinkBlocked("docs/report.pdf"));
  }
}

TEST_F(SharedFolderRootTest, OpeningAFolderThatIsAFileOrMissingIsNotFound) {
  SharedFolderRoot folder(root());
  for (std::string path : {"docs/report.pdf", "docs/none"}) {
    SCOPED_TRACE(path);
    auto parsed = SharedFolderPath::parse(path);
    try {
      // Walking all the pieces makes the last one count as a folder too, which a regular file and
      // a missing name both fail.
      folder.openFolder(parsed, parsed.pieces.size(), path);
      ADD_FAILURE() << "opened";
    } catch (const FileTransferError& error) {
      EXPECT_EQ(error, FileTransferError::fileNotFound(path));
    }
  }
}

TEST(SharedFolderPathTest, StandardizedSpellingDropsEmptyPieces) {
  EXPECT_EQ(SharedFolderPath::parse("docs//a.txt").standardized(), "docs/a.txt");
  // The trailing slash is dropped as well, so this spelling equals that of the file without it.
  EXPECT_EQ(SharedFolderPath::parse("docs/a.txt/").standardized(), "docs/a.txt");
  EXPECT_TRUE(SharedFolderPath::parse("").pieces.empty());
}

TEST(FileTransferErrorTest, DescribesEachCaseAndGivesItsWireCode) {
  using C = TransferErrorCode;
  // Given in lower case, while the transferNotFound text below prints it in upper case.
  auto id = *parseUUIDText("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  const std::string digestA(64, 'a');
  // 12 + 52 characters make a full 64-digit digest. The checksum message shows just the first 12
  // of each, hence the distinct opening here.
  const std::string digestB = "0123456789ab" + std::string(52, 'f');
  // Several errors share a wire code: a policy denial, a traversal attempt and a link all give
  // policyDenied, so the code alone does not tell them apart. Argument order matters too:
  // fileTooLarge takes the size and then the limit, invalidChunkSequence the expected index and
  // then the received one.
  const struct {
    FileTransferError error;
    std::string text;
    TransferErrorCode code;
  } cases[] = {
      {FileTransferError::policyDenied("x"), "File transfer blocked by policy: x", C::policyDenied},
      {FileTransferError::pathTraversalBlocked("/"), "Blocked path traversal attempt: /", C::policyDenied},
      {FileTransferError::symlinkBlocked("l"), "Symbolic links are prohibited inside file transfer root: l",
       C::policyDenied},
      {FileTransferError::fileNotFound("f"), "File not found: f", C::notFound},
      {FileTransferError::fileAlreadyExists("f"), "Remote file already exists: f", C::alreadyExists},
      {FileTransferError::concurrentUploadConflict("f"), "Another upload to f is already in progress",
       C::alreadyExists},
      {FileTransferError::directoryNotSupportedAsFile("d"), "Target is a directory, not a regular file: d",
       C::notFound},
      {FileTransferError::fileTooLarge(5, 4), "File size 5 bytes exceeds limit of 4 bytes", C::payloadTooLarge},
      {FileTransferError::invalidChunkSequence(3, 5), "Unexpected upload chunk index 5 (expected 3)",
       C::integrityMismatch},
      {FileTransferError::checksumMismatch(digestA, digestB),
       "SHA-256 verification failed (expected aaaaaaaaaaaa, got 0123456789ab)", C::integrityMismatch},
      {FileTransferError::transferNotFound(id), "No active file transfer with ID 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
       C::notFound},
      {FileTransferError::ioFailed("disk"), "File I/O error: disk", C::ioFailure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.transferErrorCode(), c.code) << c.text;
  }
  EXPECT_EQ(FileTransferError::ioFailed("t"), FileTransferError::ioFailed("t"));
  // Equality needs both the kind and the details to match: here the text is the same but the kind
  // differs, and in the next two checks only a limit or an ID does.
  EXPECT_FALSE(FileTransferError::ioFailed("t") == FileTransferError::policyDenied("t"));
  EXPECT_FALSE(FileTransferError::fileTooLarge(1, 2) == FileTransferError::fileTooLarge(1, 3));
  EXPECT_FALSE(FileTransferError::transferNotFound(id) == FileTransferError::transferNotFound({}));
}

}  // namespace
}  // namespace zanvo::testing
