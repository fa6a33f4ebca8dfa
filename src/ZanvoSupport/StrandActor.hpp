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

#include <exception>
#include <memory>
#include <optional>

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

  // Asio's own forwarding of a caller's cancellation into a body spawned on
  // another executor keeps a plain pointer to a signal that dies when the
  // body ends, so a cancellation racing the body's end touched freed memory.
  // Here the caller's cancellation goes through a signal that every pending
  // hand-over keeps alive, and the forwarding ends with the body.
  template <class T>
  boost::asio::awaitable<T> onStrand(boost::asio::awaitable<T> body) const {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    auto slot = state.slot();
    auto forward = forwardingSignal(slot);
    std::optional<T> result;
    std::exception_ptr failure;
    try {
      result.emplace(co_await boost::asio::co_spawn(
          strand_, std::move(body), boost::asio::bind_cancellation_slot(forward->slot(), boost::asio::use_awaitable)));
    } catch (...) {
      failure = std::current_exception();
    }
    if (slot.is_connected()) slot.clear();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }

 private:
  std::shared_ptr<boost::asio::cancellation_signal> forwardingSignal(boost::asio::cancellation_slot& slot) const {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    if (slot.is_connected()) {
      slot.assign([signal, strand = strand_](boost::asio::cancellation_type type) {
        boost::asio::post(strand, [signal, type] { signal->emit(type); });
      });
    }
    return signal;
  }

  Strand strand_;
};

template <>
inline boost::asio::awaitable<void> StrandActor::onStrand(boost::asio::awaitable<void> body) const {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  auto slot = state.slot();
  auto forward = forwardingSignal(slot);
  std::exception_ptr failure;
  try {
    co_await boost::asio::co_spawn(strand_, std::move(body),
                                   boost::asio::bind_cancellation_slot(forward->slot(), boost::asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zanvo
