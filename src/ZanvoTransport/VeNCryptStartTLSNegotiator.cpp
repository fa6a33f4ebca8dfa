/*
 * Runs the clear-text exchange that precedes TLS on a TCP socket, as either client or server. Both
 * sides share one loop, which reads a piece, feeds it to the side's driver, writes the driver's
 * answer and stops on failure or upgrade. The server sends its version line before entering the
 * loop, because the client's driver only reacts to input.
 */
#include "ZanvoTransport/VeNCryptStartTLSNegotiator.hpp"

#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/VeNCryptStartTLSDriver.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <system_error>

namespace asio = boost::asio;

namespace zanvo {

namespace {

TransportError protocolFailure() {
  return TransportError::connectionFailed(std::generic_category().message(EPROTO));
}

// Ends by throwing on every path, so code after a call to it does not run. Cancellation is tested
// first because a cancelled read or write also arrives here as an error code.
asio::awaitable<void> throwSocketError(const boost::system::error_code& ec) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
  if (ec == asio::error::eof) throw TransportError::connectionFailed("VeNCrypt negotiation ended early: " + ec.message());
  throw TransportError::connectionFailed(ec.message());
}

asio::awaitable<void> writeAll(asio::ip::tcp::socket& socket, const std::vector<Bytes>& frames) {
  for (const Bytes& frame : frames) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_await throwSocketError(ec);
  }
}

template <class Driver>
asio::awaitable<Bytes> run(asio::ip::tcp::socket& socket, Driver& driver) {
  std::array<uint8_t, Driver::maximumPiece> piece{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_await throwSocketError(ec);
    VeNCryptInputStep step = driver.input(ByteView(piece.data(), n));
    // Answers go out before the failure test, so a peer that is being refused still receives its
    // last bytes.
    co_await writeAll(socket, step.outgoing);
    if (step.failed) throw protocolFailure();
    if (step.upgraded) co_return std::move(step.surplus);
  }
}

}  // namespace

asio::awaitable<Bytes> VeNCryptStartTLSNegotiator::negotiate(asio::ip::tcp::socket& socket) {
  if (side_ == Side::client) {
    VeNCryptClientStartTLSDriver client;
    co_return co_await run(socket, client);
  }
  VeNCryptServerStartTLSDriver driver;
  Bytes versionLine;
  try {
    versionLine = driver.handshake().start();
  } catch (const RFBError&) {
    throw protocolFailure();
  }
  std::vector<Bytes> first;
  first.push_back(std::move(versionLine));
  co_await writeAll(socket, first);
  // Holds any exception back until clientVersion_ is stored, so the version is recorded even when
  // negotiation fails. The lock spans no suspension.
  std::exception_ptr failure;
  Bytes surplus;
  try {
    surplus = co_await run(socket, driver);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    clientVersion_ = driver.handshake().clientVersion();
  }
  if (failure) std::rethrow_exception(failure);
  co_return surplus;
}

}  // namespace zanvo
