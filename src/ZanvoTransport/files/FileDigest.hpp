#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zanvo {

/// A running SHA-256 (OpenSSL EVP). Move-only.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(ByteView bytes) { update(bytes.data(), bytes.size()); }
  /// The digest of everything fed so far as 64 lower-case hex digits. The
  /// object is spent afterwards.
  std::string finishHex();

 private:
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

/// The ASCII lower-case form of a hex digest as received (digests from peers
/// are compared after this).
std::string lowercasedDigest(std::string text);

/// Asked between reads; true stops the digest with `CancellationError`.
using CancellationCheck = std::function<bool()>;

/// The SHA-256 of an open descriptor's content, read with positioned reads of
/// 64 KiB into one buffer (the descriptor's offset is left alone) and checked
/// against the size it had when it was examined. Throws `CancellationError`
/// when `cancelled` says so, and `FileTransferError::ioFailed` with the C
/// library's text for a read failure, "Source file truncated during
/// preparation (<read> / <expected> bytes)" when the content ends early, or
/// "Source file grew during download preparation" when there is more.
std::string sha256HexOfDescriptor(int fileDescriptor, int64_t expectedSize, const CancellationCheck& cancelled);

/// The SHA-256 of the whole file at `fileURL`, read 64 KiB at a time. Throws
/// `CancellationError` when `cancelled` says so and `FileTransferError::ioFailed`
/// with the C library's text when the file cannot be opened or read.
std::string sha256HexOfFile(const std::filesystem::path& fileURL, const CancellationCheck& cancelled);

}  // namespace zanvo
