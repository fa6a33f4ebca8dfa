/*
 * Builds stream helpers on the virtual send and close alone: joining pieces into one write,
 * closing after a delay unless cancelled, and closing without a waiting caller.
 */
#include "ZanvoTransport/ZanvoStreamIO.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <numeric>

namespace asio = boost::asio;

namespace zanvo {

asio::awaitable<void> ZanvoStreamIO::setHeartbeatSuspended(bool) { co_return; }

asio::awaitable<void> ZanvoStreamIO::sendBatch(std::vector<Bytes> pieces) {
  const std::size_t total = std::accumulate(pieces.begin(), pieces.end(), std::size_t{0},
                                            [](std::size_t sum, const Bytes& piece) { return sum + piece.size(); });
  if (pieces.empty() || total == 0) co_return;
  // Empty pieces count too: sizes 0 and 5 are joined into one 5-byte buffer, while a lone piece is
  // moved uncopied.
  if (pieces.size() == 1) {
    co_await send(std::move(pieces.front()));
    co_return;
  }
  Bytes joined;
  joined.reserve(total);
  for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  co_await send(std::move(joined));
}

asio::awaitable<void> closeStreamAfterTimeout(std::shared_ptr<ZanvoStreamIO> stream, double seconds,
                                              std::shared_ptr<SharedTimeoutFlag> timedOut) {
  try {
    co_await sleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0)));
  } catch (const CancellationError&) {
  }
  // A cancelled sleep also gets here, since the catch swallows it; without this check a cancelled
  // watchdog would still close the stream.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  // Set before the close, so an operation that fails because of the close already finds the flag
  // set.
  timedOut->set();
  co_await stream->close();
}

namespace {
asio::awaitable<void> closeStream(std::shared_ptr<ZanvoStreamIO> stream) { co_await stream->close(); }
}  // namespace

void closeInBackground(std::shared_ptr<ZanvoStreamIO> stream) {
  // Taken first because argument evaluation order is unspecified: the move below could empty the
  // pointer before executor() is called.
  auto executor = stream->executor();
  asio::co_spawn(executor, closeStream(std::move(stream)), asio::detached);
}

}  // namespace zanvo
