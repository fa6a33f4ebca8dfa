#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zanvo {

/// What one transfer's sender does for each chunk, in the order the chunks go.
struct ChunkSendSteps {
  /// Reads chunk `index` and frames it as the message that carries it.
  std::function<boost::asio::awaitable<Bytes>(uint32_t index)> prepare;
  /// Runs right before chunk `index` is handed to `send`: the transfer's
  /// checks and its credit. A throw ends the transfer with that error.
  std::function<boost::asio::awaitable<void>(uint32_t index)> admit;
  /// Writes one framed chunk and returns once it is written.
  std::function<boost::asio::awaitable<void>(Bytes message)> send;
  /// Runs once chunk `index` has been written (progress); may be empty.
  std::function<boost::asio::awaitable<void>(uint32_t index)> sent;
};

/// Chunk writes a sender keeps started at once: one in the stream, the next
/// queued behind it.
inline constexpr std::size_t maxChunkWritesInFlight = 2;

/// Sends chunks 0..count-1 in order, each admitted before it is handed to
/// `send`, while the next one is read and framed and the one before may
/// still be in the stream: a chunk's disk read, its Base64 and the hops
/// between strands no longer wait behind the stream's write, nor the write
/// behind them. At most one chunk is read ahead and
/// `maxChunkWritesInFlight` are being written; `sent` follows each write in
/// order.
///
/// Each write runs as a task on the caller's executor, which must be a
/// strand; the caller's cancellation reaches `prepare` and `admit`, and
/// every write started is awaited before this returns or throws (a write
/// ends with the stream at the latest). Throws the first failure met.
boost::asio::awaitable<void> sendChunksOverlapped(uint32_t count, const ChunkSendSteps& steps);

}  // namespace zanvo
