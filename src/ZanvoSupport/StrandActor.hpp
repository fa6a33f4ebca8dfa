#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zanvo {

/// Base of every actor: the object's state is touched only on its strand.
///
/// A public async member runs its body with `onStrand(body(args...))`, where
/// `body` is a private member coroutine taking its arguments by value: the
/// caller awaits, the body runs serialized with every other body of the actor,
/// and the caller's cancellation reaches the body.
class StrandActor {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  const Strand& strand() const { return strand_; }

 protected:
  explicit StrandActor(const boost::asio::any_io_executor& executor) : strand_(boost::asio::make_strand(executor)) {}
  ~StrandActor() = default;

  template <class T>
  boost::asio::awaitable<T> onStrand(boost::asio::awaitable<T> body) const {
    co_return co_await boost::asio::co_spawn(strand_, std::move(body), boost::asio::use_awaitable);
  }

 private:
  Strand strand_;
};

template <>
inline boost::asio::awaitable<void> StrandActor::onStrand(boost::asio::awaitable<void> body) const {
  co_await boost::asio::co_spawn(strand_, std::move(body), boost::asio::use_awaitable);
}

}  // namespace zanvo
