/*
 * Computes SHA-256 digests as hex text, either from bytes fed in pieces or by reading a file to
 * its end. Both file functions run the same loop: ask for cancellation, read one buffer, feed the
 * hasher, and finish when a read returns zero. The descriptor variant also tracks its position, so
 * that a file whose length differs from the expected one gives an error instead of a digest.
 */
#include "ZanvoTransport/files/FileDigest.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"
#include "ZanvoTransport/files/SharedFolderRoot.hpp"
#include "ZanvoTransport/files/UniqueFd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace zanvo {

namespace {

constexpr std::size_t digestBufferBytes = 65536;

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // The null test comes first, so a failed allocation never reaches the initialisation; both
  // failures surface as bad_alloc.
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(context_.get(), data, size);
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "af".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

std::string lowercasedDigest(std::string text) {
  for (char& c : text) {
    // A plain range test keeps the result independent of the locale; other characters pass
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string sha256HexOfDescriptor(int fileDescriptor, int64_t expectedSize, const CancellationCheck& cancelled) {
  Sha256 hasher;
  std::vector<unsigned char> buffer(digestBufferBytes);
  int64_t position = 0;
  for (;;) {
    if (cancelled && cancelled()) throw CancellationError();
    // Position moves only after a successful read, so an interrupted call is retried at the same
    // offset.
    ssize_t count = ::pread(fileDescriptor, buffer.data(), buffer.size(), static_cast<off_t>(position));
    if (count < 0) {
      if (errno == EINTR) continue;
      throw FileTransferError::ioFailed(errorText(errno));
    }
    // Even a file of exactly the expected size needs this last empty read: only it proves that
    // nothing follows.
    if (count == 0) {
      if (position == expectedSize) return hasher.finishHex();
      throw FileTransferError::ioFailed("Source file truncated during preparation (" + std::to_string(position) +
                                        " / " + std::to_string(expectedSize) + " bytes)");
    }
    hasher.update(buffer.data(), static_cast<std::size_t>(count));
    // With 10 bytes expected, a first read of 12 fails here, without reading on to the end of a
    // growing file.
    if (position + count > expectedSize)
      throw FileTransferError::ioFailed("Source file grew during download preparation");
    position += count;
  }
}

std::string sha256HexOfFile(const std::filesystem::path& fileURL, const CancellationCheck& cancelled) {
  UniqueFd file(::open(fileURL.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw FileTransferError::ioFailed(errorText(errno));
  Sha256 hasher;
  std::vector<unsigned char> buffer(digestBufferBytes);
  for (;;) {
    if (cancelled && cancelled()) throw CancellationError();
    ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw FileTransferError::ioFailed(errorText(errno));
    }
    if (count == 0) return hasher.finishHex();
    hasher.update(buffer.data(), static_cast<std::size_t>(count));
  }
}

}  // namespace zanvo
