/*
 * Gives file transfer tests a scratch folder on the real disk, helpers that set up and inspect it,
 * and a way to run coroutines from a synchronous test body. service() builds the service on first
 * use, and call() spawns an operation on the pool and blocks the test thread until it ends. The
 * file helpers go straight to the disk, so they work whatever policy the service was given.
 */
#pragma once

#include "ZanvoTransport/files/FileDigest.hpp"
#include "ZanvoTransport/files/FileTransferService.hpp"
#include "support/TestEnvironment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace zanvo::testing {

/// A real shared folder in a fresh temporary directory, a blocking pool and
/// a service over it.
class SharedFolderFixture : public ::testing::Test {
 protected:
  // The root is a child of the temporary directory, so that outside() can name a real place beyond
  // it.
  SharedFolderFixture() : root_(temp_.path() / "shared") { std::filesystem::create_directories(root_); }
  // The service goes while the pool it was given still runs; join() then waits for outstanding
  // work before the other members are destroyed.
  ~SharedFolderFixture() override {
    service_.reset();
    pool_.join();
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& outside() const { return temp_.path(); }
  std::filesystem::path canonicalRoot() const { return std::filesystem::canonical(root_); }

  FileTransferService& service(FileTransferPolicy policy = FileTransferPolicy::readWrite,
                               int64_t maxFileSize = FileTransferService::defaultMaxFileSizeBytes,
                               int64_t chunkSize = FileTransferService::defaultChunkSizeBytes) {
    // The arguments count only on the call that builds the service. Later calls return the
    // existing one with its old settings until resetService() has run.
    if (!service_)
      service_ = std::make_unique<FileTransferService>(pool_.get_executor(), root_, policy, maxFileSize, chunkSize);
    return *service_;
  }
  // References obtained from service() dangle after this.
  void resetService() { service_.reset(); }

  /// Runs one operation of the service to its end and returns its result or
  /// rethrows its error.
  template <class T>
  T call(boost::asio::awaitable<T> operation) {
    // Meant for the test thread: on a pool thread, get() would hold one of the three threads while
    // it waits.
    return boost::asio::co_spawn(pool_, std::move(operation), boost::asio::use_future).get();
  }

  void write(const std::filesystem::path& relative, const std::string& content) const {
    auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string read(const std::filesystem::path& relative) const {
    // A file that cannot be opened reads as an empty string, just like an empty file; exists()
    // tells them apart.
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::filesystem::path& relative) const {
    // symlink_status does not follow a final link, so a dangling link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(root_ / relative));
  }
  /// Names in the folder (hidden ones too), sorted.
  std::vector<std::string> namesIn(const std::filesystem::path& relative = {}) const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(root_ / relative)) {
      names.push_back(item.path().filename().string());
    }
    // directory_iterator promises no order, and callers need a stable list to compare.
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string sha256Of(const std::string& content) {
    Sha256 hasher;
    hasher.update(content.data(), content.size());
    return hasher.finishHex();
  }

  boost::uuids::uuid newID() { return random_(); }

  boost::asio::thread_pool pool_{3};

 private:
  // Must stay declared before root_, whose initializer reads its path.
  TemporaryDirectory temp_;
  std::filesystem::path root_;
  std::unique_ptr<FileTransferService> service_;
  boost::uuids::random_generator random_;
};

/// Expects `body` to throw exactly `expected`.
template <class Body>
void expectFileError(Body&& body, const FileTransferError& expected) {
  // Only FileTransferError is caught; another exception type leaves this function and fails the
  // test through the framework.
  try {
    body();
    ADD_FAILURE() << "expected: " << expected.what();
  } catch (const FileTransferError& error) {
    EXPECT_EQ(error, expected) << "got: " << error.what() << "\nexpected: " << expected.what();
  }
}

}  // namespace zanvo::testing
