#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <stdexcept>
#include <utility>

namespace zanvo::testing {

/// What a memory stream throws: the peer closed, this end closed, or a fault
/// that the test injected.
class MemoryStreamError : public std::runtime_error {
 public:
  enum class Kind { closed, injectedFault };
  explicit MemoryStreamError(Kind kind)
      : std::runtime_error(kind == Kind::closed ? "memory stream closed" : "injected memory stream fault"),
        kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// One end of an in-memory, ordered, reliable byte stream, for tests of code
/// that reads and writes a peer. Both ends live on one executor (the test's
/// main loop). Faults can be injected: the Nth read or write (counting from 0)
/// fails with `injectedFault`, and the stream is closed from then on.
class MemoryByteStream {
 public:
  using Ptr = std::shared_ptr<MemoryByteStream>;

  /// Two connected ends: what one writes, the other reads.
  static std::pair<Ptr, Ptr> makePair(const boost::asio::any_io_executor& executor);

  explicit MemoryByteStream(const boost::asio::any_io_executor& executor);
  ~MemoryByteStream();
  MemoryByteStream(const MemoryByteStream&) = delete;
  MemoryByteStream& operator=(const MemoryByteStream&) = delete;

  /// Returns between 1 and `maxBytes` bytes; throws `closed` once this end is
  /// closed, or once the peer has closed and every byte it wrote was read.
  /// A cancelled read throws `CancellationError`.
  boost::asio::awaitable<Bytes> readSome(std::size_t maxBytes);

  /// Reads exactly `count` bytes (see `readSome`).
  boost::asio::awaitable<Bytes> readExact(std::size_t count);

  /// Delivers all of `data` to the peer, or throws `closed`.
  boost::asio::awaitable<void> write(ByteView data);

  /// Ends both directions: the peer still reads what was already written.
  void close();
  bool isClosed() const { return closed_; }

  void failNthRead(int n) { failReadAt_ = n; }
  void failNthWrite(int n) { failWriteAt_ = n; }

  std::size_t bytesWritten() const { return bytesWritten_; }

 private:
  struct Pipe {
    std::deque<uint8_t> data;
    bool writerClosed = false;
    MemoryByteStream* reader = nullptr;
  };
  void wakeReader();

  boost::asio::steady_timer wake_;
  std::shared_ptr<Pipe> inbound_;
  std::shared_ptr<Pipe> outbound_;
  bool closed_ = false;
  int reads_ = 0;
  int writes_ = 0;
  int failReadAt_ = -1;
  int failWriteAt_ = -1;
  std::size_t bytesWritten_ = 0;
};

}  // namespace zanvo::testing
