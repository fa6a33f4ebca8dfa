/*
 * Watches a pasteboard through its change count and reports new text from a polling task. start
 * launches poll, which sleeps and then runs check; check and writeText share the last observed
 * count, which is how the bridge tells its own writes from others. The task holds only a weak
 * reference, so it does not keep the bridge alive.
 */
#include "Pellimor/models/host/MacClipboardBridge.hpp"

#include "ZanvoSupport/CancellationError.hpp"

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace pellimor {

MacClipboardBridge::MacClipboardBridge(asio::any_io_executor mainActor, std::shared_ptr<Pasteboard> pasteboard,
                                       std::chrono::steady_clock::duration pollInterval)
    : mainActor_(std::move(mainActor)),
      pasteboard_(std::move(pasteboard)),
      pollInterval_(pollInterval),
      alive_(std::make_shared<MacClipboardBridge*>(this)),
      lastObservedChangeCount_(pasteboard_->changeCount()) {}

// Expires poll's weak reference, so a task that wakes later returns without touching the bridge.
MacClipboardBridge::~MacClipboardBridge() { alive_.reset(); }

void MacClipboardBridge::start(std::function<void(const std::string&)> onChange) {
  pollTask_.cancel();
  lastObservedChangeCount_ = pasteboard_->changeCount();
  pollTask_ = zanvo::Task::start(mainActor_, poll(alive_, std::move(onChange), pollInterval_));
}

void MacClipboardBridge::stop() {
  pollTask_.cancel();
  pollTask_ = zanvo::Task();
}

void MacClipboardBridge::writeText(const std::string& text) {
  pasteboard_->writePlainText(text);
  // The recorded count includes this write, so it is not reported back.
  lastObservedChangeCount_ = pasteboard_->changeCount();
}

void MacClipboardBridge::check(const std::function<void(const std::string&)>& onChange) {
  const int64_t count = pasteboard_->changeCount();
  if (count == lastObservedChangeCount_) return;
  // Recorded before the callback runs, so a writeText made from inside it is not overwritten with
  // an older count.
  lastObservedChangeCount_ = count;
  const auto text = pasteboard_->plainText();
  if (text && !text->empty() && onChange) onChange(*text);
}

asio::awaitable<void> MacClipboardBridge::poll(std::weak_ptr<MacClipboardBridge*> bridge,
                                               std::function<void(const std::string&)> onChange,
                                               std::chrono::steady_clock::duration interval) {
  // Turns off asio's own throw at the next co_await after a cancellation; the loop tests the state
  // itself and returns.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  for (;;) {
    try {
      co_await zanvo::sleepFor(interval);
    } catch (const zanvo::CancellationError&) {
      // A sleep cut short still ends with this cycle's check.
    }
    // Locked only after the sleep. This keeps the pointer cell alive, not the bridge, and so
    // relies on the bridge being destroyed on the same executor.
    auto alive = bridge.lock();
    if (!alive) co_return;
    (*alive)->check(onChange);
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace pellimor
