// The remote files sheet's commands against the host's real shared folder:
// paging, upload with the refreshed listing, downloads staged, saved and
// discarded, and a cancel before the first progress; then the Bonjour road
// against a real avahi-daemon.
#include "ViewerModelEndToEndSupport.hpp"

#include "support/relay/AvahiSandbox.hpp"

#include <fstream>
#include <set>
#include <sstream>

// g++ 12 takes the frame of this test's long coroutine for one freed by a
// mismatched operator delete; Asio allocates and frees it with its own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pellimor::testing {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class ViewerModelFiles : public ViewerModelEndToEnd {
 protected:
  ViewerModelFiles() {
    fs::create_directories(shared);
    // Long names, so that the host needs several pages for them.
    for (int i = 0; i < 900; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "page-%04d-", i);
      std::ofstream(shared / (std::string(name) + std::string(200, 'x') + ".txt")) << i;
    }
    std::ofstream(shared / "report.txt") << "the quarterly report";
    std::ofstream(shared / "notes.txt") << "some notes";
  }
  fs::path shared = scratch.path() / "shared";
};

TEST_F(ViewerModelFiles, PagesUploadsDownloadsAndCancels) {
  auto service = std::make_shared<zanvo::FileTransferService>(cpu.get_executor(), shared,
                                                              zanvo::FileTransferPolicy::readWrite);
  loop.run(
      [&]() -> asio::awaitable<void> {
        HostOptions options;
        options.files = service;
        options.filePolicy = zanvo::FileTransferPolicy::readWrite;
        const uint16_t port = co_await startHost(options);
        makeModel();
        co_await connect(port);
        RemoteFileBrowserState& browser = model->fileBrowser();
        EXPECT_EQ(browser.policy(), zanvo::FileTransferPolicy::readWrite);

        // The root, page after page.
        model->listRemoteDirectory("", std::nullopt);
        co_await waitUntil([&] { return browser.directoryState().is<DirectoryLoadState::Loaded>(); }, "the first page");
        CO_REQUIRE(browser.nextDirectoryCursor().has_value());
        const std::size_t firstPage = browser.entries().size();
        int pages = 1;
        while (browser.nextDirectoryCursor()) {
          model->loadMoreRemoteEntries();
          CO_REQUIRE(browser.isLoadingMoreEntries());
          co_await waitUntil([&] { return !browser.isLoadingMoreEntries(); }, "a further page");
          CO_REQUIRE(!browser.errorMessage());
          ++pages;
        }
        EXPECT_GT(pages, 1);
        EXPECT_EQ(browser.entries().size(), 902u);
        std::set<std::string> paths;
        for (const auto& e : browser.entries()) paths.insert(e.relativePath);
        EXPECT_EQ(paths.size(), 902u);

        // An upload; the folder is listed again from its first page.
        const fs::path local = scratch.path() / "a-upload.txt";
        std::ofstream(local) << "uploaded from the viewer";
        model->uploadFile(local, std::nullopt);
        EXPECT_EQ(browser.transferStatusText(), "Preparing a-upload.txt\u2026");
        co_await waitUntil([&] { return browser.completedStatus() == "Uploaded a-upload.txt"; }, "the upload");
        co_await waitUntil(
            [&] { return browser.directoryState().is<DirectoryLoadState::Loaded>() && !browser.activeListRequestID(); },
            "the refreshed listing");
        EXPECT_EQ(browser.entries().size(), firstPage);
        EXPECT_EQ(browser.entries().front().name, "a-upload.txt");
        EXPECT_EQ(readAll(shared / "a-upload.txt"), "uploaded from the viewer");

        // The same name again: a conflict the host never sees until answered.
        model->uploadFile(local, std::nullopt);
        CO_REQUIRE(browser.pendingUploadConflict().has_value());
        model->resolveUploadConflict(zanvo::UploadConflictPolicy::replace);
        co_await waitUntil([&] { return !browser.hasActiveTransfer() && browser.completedStatus(); }, "the replace");
        EXPECT_EQ(browser.completedStatus(), "Uploaded a-upload.txt");
        // The host runs one folder enumeration of a viewer at a time and
        // refuses another meanwhile: let the upload's refresh finish first.
        co_await waitUntil(
            [&] { return browser.directoryState().is<DirectoryLoadState::Loaded>() && !browser.activeListRequestID(); },
            "the listing refreshed after the replace");

        const auto find = [&](const std::string& name) {
          return *std::find_if(browser.entries().begin(), browser.entries().end(),
                               [&](const auto& e) { return e.name == name; });
        };
        model->listRemoteDirectory("", std::nullopt);
        co_await waitUntil([&] { return !browser.activeListRequestID(); }, "the listing");
        while (browser.nextDirectoryCursor()) {
          model->loadMoreRemoteEntries();
          co_await waitUntil([&] { return !browser.isLoadingMoreEntries(); }, "a further page");
        }

        // A cancel before the first progress: nothing of it is ever staged.
        model->downloadFile(find("notes.txt"));
        model->cancelFileTransfer();
        EXPECT_FALSE(browser.hasActiveTransfer());

        // A download, staged in this run's folder, then saved.
        model->downloadFile(find("report.txt"));
        co_await waitUntil([&] { return browser.downloadsAwaitingExport().size() == 1; }, "the staged download");
        const auto staged = browser.downloadsAwaitingExport().front();
        EXPECT_EQ(staged.fileName, "report.txt");
        EXPECT_EQ(browser.completedStatus(), "Downloaded report.txt");
        EXPECT_EQ(readAll(staged.fileURL), "the quarterly report");
        CO_REQUIRE(model->downloadStagingFolder().has_value());
        EXPECT_EQ(staged.fileURL.parent_path().parent_path(), *model->downloadStagingFolder());
        browser.markDownloadExported(staged.transferID);
        EXPECT_EQ(browser.completedStatus(), "Saved report.txt");
        EXPECT_FALSE(fs::exists(staged.fileURL));

        // Another, discarded.
        model->downloadFile(find("notes.txt"));
        co_await waitUntil([&] { return browser.downloadsAwaitingExport().size() == 1; }, "the second download");
        const auto second = browser.downloadsAwaitingExport().front();
        EXPECT_EQ(second.fileName, "notes.txt");
        browser.discardDownload(second.transferID);
        EXPECT_FALSE(fs::exists(second.fileURL));
        EXPECT_FALSE(browser.completedStatus());
      }(),
      120s);
}

/// A real avahi-daemon on a private bus inside a network namespace.
class ViewerModelDiscovery : public ViewerModelEndToEnd {
 protected:
  static void SetUpTestSuite() {
    if (zanvo::testing::requireProgram("avahi-daemon", "avahi-daemon").empty() ||
        zanvo::testing::requireProgram("dbus-daemon", "dbus").empty() ||
        zanvo::testing::requireProgram("ip", "iproute2").empty()) {
      return;
    }
    sandbox_ = new zanvo::testing::AvahiSandbox();
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    if (sandbox_ == nullptr) GTEST_SKIP() << "avahi tools missing";
    if (!sandbox_->ready()) GTEST_SKIP() << sandbox_->problem();
  }
  static zanvo::testing::AvahiSandbox* sandbox_;
};

zanvo::testing::AvahiSandbox* ViewerModelDiscovery::sandbox_ = nullptr;

TEST_F(ViewerModelDiscovery, AnAdvertisedHostIsFoundKeptAndReachedByItsEntry) {
  loop.run(
      [&]() -> asio::awaitable<void> {
        HostOptions options;
        options.advertise = true;
        co_await startHost(options);
        makeModel();
        model->startDiscovery();
        EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::searching());
        co_await waitUntil([&] { return !model->discoveredPeers().empty(); }, "the host in the list", 30s);
        const zanvo::DiscoveredPeer peer = model->discoveredPeers().front();
        EXPECT_EQ(peer.name, "E2E Host");
        EXPECT_EQ(peer.shortFingerprint, hostIdentity->fingerprint().shortFingerprint());
        model->stopDiscovery();
        EXPECT_EQ(model->discoveryState(), BonjourDiscoveryState::idle());
        EXPECT_EQ(model->discoveredPeers(), std::vector<zanvo::DiscoveredPeer>{peer});

        model->connectToPeer(peer);
        EXPECT_EQ(model->state(), ViewerConnectionState::connecting("E2E Host"));
        co_await waitUntil(
            [&] {
              if (model->pairingQueue().currentChallenge()) model->approvePairing(std::nullopt);
              return !model->state().is<ViewerConnectionState::Connecting>();
            },
            "the connection to the discovered host");
        EXPECT_EQ(model->state(), ViewerConnectionState::connected("E2E Host", zanvo::ZanvoPlatform::macOS, true));
      }(),
      60s);
}

}  // namespace
}  // namespace pellimor::testing
