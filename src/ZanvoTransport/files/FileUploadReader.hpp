#pragma once

#include "ZanvoSupport/Bytes.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/StrandActor.hpp"
#include "ZanvoTransport/files/UniqueFd.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace zanvo {

/// Reads the viewer's local upload source sequentially, chunk by chunk.
/// An actor (give it a blocking pool's executor: reads block). Logs under the
/// category "FileUploadReader".
class FileUploadReader : public StrandActor {
 public:
  /// Opens `url` for reading; the open failure is thrown unchanged as
  /// `std::system_error` (the caller turns it into
  /// `FileTransferError::ioFailed` with its description).
  FileUploadReader(const boost::asio::any_io_executor& executor, const std::filesystem::path& url);

  /// Up to `count` bytes from the current position: fewer at the end of the
  /// file, nothing once the end is reached. A read failure is thrown as
  /// `std::system_error`.
  boost::asio::awaitable<std::optional<Bytes>> readChunk(std::size_t count);

  /// Closes the file; a failure to close is logged at error level as "Failed
  /// to close upload source: <description>", never thrown. Later reads fail.
  boost::asio::awaitable<void> close();

 private:
  boost::asio::awaitable<std::optional<Bytes>> readChunkBody(std::size_t count);
  boost::asio::awaitable<void> closeBody();

  UniqueFd handle_;
  Logger logger_;
};

}  // namespace zanvo
