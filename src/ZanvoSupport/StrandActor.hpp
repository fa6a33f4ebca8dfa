#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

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
    auto forward = co_await forwardCancellation();
    T result = co_await boost::asio::co_spawn(
        strand_, std::move(body), boost::asio::bind_cancellation_slot(forward->slot(), boost::asio::use_awaitable));
    co_return result;
  }

 private:
  // Asio's own forwarding of a caller's cancellation into a body spawned on
  // another executor keeps a plain pointer to a signal that dies when the
  // body ends, so a cancellation racing the body's end touched freed memory.
  // The caller's cancellation is passed on through a signal that every
  // pending hand-over keeps alive instead.
  boost::asio::awaitable<std::shared_ptr<boost::asio::cancellation_signal>> forwardCancellation() const {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto state = co_await boost::asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
      slot.assign([signal, strand = strand_](boost::asio::cancellation_type type) {
        boost::asio::post(strand, [signal, type] { signal->emit(type); });
      });
    }
    co_return signal;
  }

  Strand strand_;
};

template <>
inline boost::asio::awaitable<void> StrandActor::onStrand(boost::asio::awaitable<void> body) const {
  auto forward = co_await forwardCancellation();
  co_await boost::asio::co_spawn(strand_, std::move(body),
                                 boost::asio::bind_cancellation_slot(forward->slot(), boost::asio::use_awaitable));
}

}  // namespace zanvo
