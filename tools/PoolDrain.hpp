#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace zanvo::tools {

/// Joins `pool` while `loop` keeps running on the calling thread, so that
/// the last work of the pool (decoding, encoding, hashing) that posts back to
/// the loop finds it alive. For the end of a test or benchmark, before the
/// loop goes.
inline void joinPoolWhileRunning(boost::asio::thread_pool& pool, boost::asio::io_context& loop) {
  std::atomic<bool> joined = false;
  std::thread joiner([&] {
    pool.join();
    joined = true;
  });
  while (!joined) {
    loop.restart();
    loop.run_for(std::chrono::milliseconds(5));
  }
  joiner.join();
}

}  // namespace zanvo::tools
