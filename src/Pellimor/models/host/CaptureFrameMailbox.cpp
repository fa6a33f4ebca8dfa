#include "Pellimor/models/host/CaptureFrameMailbox.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace pellimor {

std::shared_ptr<CaptureFrameMailbox> CaptureFrameMailbox::make(asio::any_io_executor executor, Deliver onDeliver) {
  return std::shared_ptr<CaptureFrameMailbox>(new CaptureFrameMailbox(std::move(executor), std::move(onDeliver)));
}

CaptureFrameMailbox::CaptureFrameMailbox(asio::any_io_executor executor, Deliver onDeliver)
    : executor_(std::move(executor)), onDeliver_(std::move(onDeliver)) {}

void CaptureFrameMailbox::submit(Frame frame, const std::optional<std::vector<zanvo::FrameRect>>& dirtyRects) {
  submit(std::move(frame), zanvo::FrameDamageHints::fromLegacyRects(dirtyRects));
}

void CaptureFrameMailbox::submit(Frame frame, const zanvo::FrameDamageHints& damage) {
  if (!frame) return;
  {
    std::lock_guard lock(stateMutex_);
    if (state_.isStopped) return;
    // Rectangles collected for the old size say nothing about the new one.
    if (state_.frame && (state_.frame->width() != frame->width() || state_.frame->height() != frame->height())) {
      state_.damageAccumulator.forceFullComparison();
    }
    state_.frame = std::move(frame);
    state_.damageAccumulator.accumulate(damage);
    if (state_.isDraining) return;
    state_.isDraining = true;
  }
  // Each drain runs on a strand of its own, so that its cancellation is
  // signalled in step with it.
  DrainHandle handle{asio::make_strand(executor_), std::make_shared<asio::cancellation_signal>()};
  // Posted, not spawned in place: co_spawn would start the drain, and so the
  // delivery, inside this call when the caller runs on the same pool.
  asio::post(handle.strand, [strand = handle.strand, signal = handle.signal, weak = weak_from_this()] {
    asio::co_spawn(strand, drain(weak), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  });
  // The task may already have run, or even ended; stop() cancels whatever
  // handle it finds, and a task it misses still sees isStopped.
  std::lock_guard lock(consumerTaskMutex_);
  consumerTask_ = std::move(handle);
}

void CaptureFrameMailbox::stop() {
  {
    std::lock_guard lock(stateMutex_);
    state_.isStopped = true;
    state_.frame.reset();
    state_.damageAccumulator.reset();
  }
  std::optional<DrainHandle> task;
  {
    std::lock_guard lock(consumerTaskMutex_);
    task.swap(consumerTask_);
  }
  if (task) task->cancel();
}

void CaptureFrameMailbox::DrainHandle::cancel() const {
  asio::post(strand, [signal = signal] { signal->emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> CaptureFrameMailbox::drain(std::weak_ptr<CaptureFrameMailbox> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  const Deliver& deliver = self->onDeliver_;
  for (;;) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    Frame frame;
    zanvo::FrameDamageHints hints = zanvo::FrameDamageHints::unknown();
    {
      std::lock_guard lock(self->stateMutex_);
      if (cancellation.cancelled() != asio::cancellation_type::none || self->state_.isStopped ||
          !self->state_.frame) {
        self->state_.isDraining = false;
        co_return;
      }
      frame = std::move(self->state_.frame);
      self->state_.frame.reset();
      hints = self->state_.damageAccumulator.take();
    }
    try {
      co_await deliver(std::move(frame), std::move(hints));
    } catch (...) {
      // A delivery that fails (or notices the cancellation) ends only itself;
      // the checks above decide whether another one follows.
    }
  }
}

}  // namespace pellimor
