// The small rules beside the host controller, as tables: the system-log
// escaping of peer text, the host name, the per-user shared folder and what
// makes a folder safe to share.
#include "Pellimor/models/host/AuditLogEntry.hpp"
#include "Pellimor/models/host/HostDeviceName.hpp"
#include "Pellimor/models/host/SharedFolderLocation.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace pellimor {
namespace {

// Besides line breaks this covers bytes that are not valid UTF-8, while valid text beyond ASCII
// must come through unchanged.
TEST(EscapeForSystemLog, KeepsTextOnOneLineWithoutTerminalEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A backslash is doubled, so peer text cannot imitate an escape. Control bytes become \xNN, and
  // the separators U+0085, U+2028 and U+2029 are written by code point. Stray and overlong bytes
  // are escaped one at a time. The NUL case passes its length, as the literal would otherwise end
  // at the NUL.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"cr\rlf", "cr\\rlf"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7F"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"sep\xe2\x80\xa8" "para\xe2\x80\xa9", "sep\\u2028para\\u2029"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad\xff\xc3", "bad\\xFF\\xC3"},
      {"overlong\xc0\xaf", "overlong\\xC0\\xAF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForSystemLog(c.in), c.out) << c.in;
}

TEST(PrettyHostname, ReadsTheShellStyleAssignment) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // Leading blanks and a trailing carriage return are ignored, and the last assignment wins. An
  // empty value, an unclosed quote or a commented line counts as no name.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Ana's Laptop\"\n", "Ana's Laptop"},
      {"PRETTY_HOSTNAME='Büro PC'\nCHASSIS=laptop\n", "Büro PC"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=Workstation\n", "Workstation"},
      {"  PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\r\n", "Say \"hi\""},
      {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
      {"PRETTY_HOSTNAME=\"unterminated\n", std::nullopt},
      {"# PRETTY_HOSTNAME=Commented\n", std::nullopt},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyHostname(c.text), c.name) << c.text;
}

// The file does not exist at first, so the machine name decides; an empty machine name is treated
// like a missing one.
TEST(HostDeviceName, FallsBackToTheMachineNameThenMac) {
  zanvo::testing::TemporaryDirectory dir;
  const auto info = dir.path() / "machine-info";
  EXPECT_EQ(hostDeviceName(info, std::string("box")), "box");
  EXPECT_EQ(hostDeviceName(info, std::nullopt), "Mac");
  EXPECT_EQ(hostDeviceName(info, std::string()), "Mac");
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the next call reads it.
  std::ofstream(info) << "PRETTY_HOSTNAME=\"Front Desk\"\n";
  EXPECT_EQ(hostDeviceName(info, std::string("box")), "Front Desk");
}

TEST(SharedFolderLocation, IsInTheUsersDownloadFolderOrHome) {
  zanvo::testing::TemporaryDirectory dir;
  const std::string home = (dir.path() / "home").string();
  // The second field is the home folder, and the third replaces it when the second is missing, as
  // the last check shows.
  SharedFolderEnvironment environment{std::nullopt, home, std::nullopt};
  EXPECT_EQ(defaultSharedFolderURL(environment), std::filesystem::path(home) / "Pellimor Shared");
  // A file stream does not create folders, so this one must exist first.
  std::filesystem::create_directories(dir.path() / "home" / ".config");
  std::ofstream(dir.path() / "home" / ".config" / "user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
  // The download folder itself was never created: its name is taken from the file without looking
  // for it on disk.
  EXPECT_EQ(defaultSharedFolderURL(environment), std::filesystem::path(home) / "Téléchargements" / "Pellimor Shared");
  // Without an absolute home folder there is no default at all, never a
  // folder other users share.
  EXPECT_TRUE(defaultSharedFolderURL(SharedFolderEnvironment{std::nullopt, "relative", std::nullopt}).empty());
  EXPECT_EQ(defaultSharedFolderURL(SharedFolderEnvironment{std::nullopt, std::nullopt, home}),
            std::filesystem::path(home) / "Téléchargements" / "Pellimor Shared");
}

TEST(SharedFolderLocation, ReadsTheDownloadEntryOfUserDirs) {
  struct Case {
    const char* text;
    std::optional<std::string> folder;
  };
  // $HOME is replaced when it stands as a whole name, so "$HOMEX/dl" gives nothing. The value must
  // be quoted and must lead to an absolute path.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = xdgDownloadFolder(c.text, "/home/u");
    // Turned into text so that a missing folder and a path can be compared and printed alike.
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.folder) << c.text;
  }
}

// An empty result means the folder can be shared; otherwise the result is the message for the
// user.
TEST(PrepareSharedFolder, CreatesPrivateFoldersAndRefusesLinksAndStrangers) {
  zanvo::testing::TemporaryDirectory dir;
  // Neither level exists yet, so the parent has to be created too.
  const auto fresh = dir.path() / "x" / "y";
  EXPECT_EQ(prepareSharedFolder(fresh), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: full access for the owner and none
  // for others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // An existing folder of the user's is shared as it is.
  std::filesystem::permissions(fresh, std::filesystem::perms(0755));
  EXPECT_EQ(prepareSharedFolder(fresh), std::nullopt);

  // The target was accepted just above, so the refusal is due to the link itself.
  std::filesystem::create_directory_symlink(fresh, dir.path() / "link");
  EXPECT_EQ(prepareSharedFolder(dir.path() / "link"),
            "The shared folder " + (dir.path() / "link").string() + " is a symbolic link. Choose a real folder.");
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(prepareSharedFolder(dir.path() / "file"),
            "The shared folder " + (dir.path() / "file").string() + " is not a folder.");
  EXPECT_EQ(prepareSharedFolder(""), "No shared folder is set. Choose a folder to share.");
  // Lies below a plain file, so creating it fails for root as well.
  const auto blocked = dir.path() / "file" / "below";
  // Stops the test here if there is no message, because the next line dereferences it.
  ASSERT_TRUE(prepareSharedFolder(blocked));
  EXPECT_EQ(prepareSharedFolder(blocked)->rfind("Could not create the shared folder ", 0), 0u);
  // Giving a folder to another owner needs root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    const auto foreign = dir.path() / "foreign";
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(prepareSharedFolder(foreign), "The shared folder " + foreign.string() + " belongs to another user.");
  }
}

}  // namespace
}  // namespace pellimor
