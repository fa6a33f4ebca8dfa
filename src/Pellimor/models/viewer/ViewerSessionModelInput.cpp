// The input queue: pointer, keys and clipboard for the host, sent in order by
// one drain task, pointer moves coalesced while a send is in flight.
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"

#include "Pellimor/models/common/ByteCountFormatter.hpp"
#include "ZanvoRFB/KeysymTable.hpp"

#include <unicode/utf8.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace pellimor {

void ViewerSessionModel::enqueue(QueuedViewerInput input) {
  inputQueue_.push_back(std::move(input));
  observers_.notify(Field::inputQueue);
  scheduleInputDrain();
}

void ViewerSessionModel::enqueuePointer(uint8_t buttonMask, uint16_t x, uint16_t y) {
  if (!activeSession_) return;
  // Only the trailing entry may be replaced, and only by a move with the
  // same buttons: wheel ticks and button changes are never lost.
  if ((buttonMask & wheelButtonMask) == 0 && !inputQueue_.empty()) {
    if (const auto* last = inputQueue_.back().as<QueuedViewerInput::Pointer>(); last && last->buttonMask == buttonMask) {
      inputQueue_.back() = QueuedViewerInput::pointer(buttonMask, x, y);
      observers_.notify(Field::inputQueue);
      scheduleInputDrain();
      return;
    }
  }
  enqueue(QueuedViewerInput::pointer(buttonMask, x, y));
}

void ViewerSessionModel::enqueueKey(bool down, uint32_t keysym) {
  if (!activeSession_) return;
  enqueue(QueuedViewerInput::key(down, keysym));
}

void ViewerSessionModel::enqueueClipboard(std::string text) {
  if (!activeSession_ || effectiveClipboardPolicy_ == zanvo::ClipboardPolicy::off) return;
  enqueue(QueuedViewerInput::clipboard(std::move(text)));
}

void ViewerSessionModel::enqueueKeyPress(uint32_t keysym) {
  if (!activeSession_) return;
  enqueue(QueuedViewerInput::keySequence({{true, keysym}, {false, keysym}}));
}

void ViewerSessionModel::enqueueKeyCombination(const std::vector<uint32_t>& modifiers, uint32_t keysym) {
  if (!activeSession_) return;
  std::vector<ViewerKeyStroke> strokes;
  strokes.reserve(modifiers.size() * 2 + 2);
  for (uint32_t modifier : modifiers) strokes.push_back({true, modifier});
  strokes.push_back({true, keysym});
  strokes.push_back({false, keysym});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) strokes.push_back({false, *it});
  enqueue(QueuedViewerInput::keySequence(std::move(strokes)));
}

void ViewerSessionModel::enqueueText(const std::string& text) {
  if (!activeSession_ || text.empty()) return;
  std::vector<ViewerKeyStroke> strokes;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, i, length, scalar);
    if (scalar < 0) continue;  // not UTF-8: nothing to type
    const uint32_t keysym = zanvo::KeysymTable::keysym(static_cast<char32_t>(scalar));
    if (keysym == 0) continue;
    strokes.push_back({true, keysym});
    strokes.push_back({false, keysym});
  }
  if (strokes.empty()) return;
  enqueue(QueuedViewerInput::keySequence(std::move(strokes)));
}

void ViewerSessionModel::clearInputQueue() {
  ++inputDrainGeneration_;
  observers_.notify(Field::inputDrainGeneration);
  if (inputDrainTask_) {
    inputDrainTask_->cancel();
    inputDrainTask_.reset();
    observers_.notify(Field::inputDrainTask);
  }
  if (!inputQueue_.empty()) {
    inputQueue_.clear();
    observers_.notify(Field::inputQueue);
  }
}

void ViewerSessionModel::scheduleInputDrain() {
  if (inputDrainTask_) return;
  const uint64_t generation = ++inputDrainGeneration_;
  observers_.notify(Field::inputDrainGeneration);
  inputDrainTask_ = zanvo::Task::start(hop_->strand(), drainTask(alive_, generation, activeAttemptID_));
  observers_.notify(Field::inputDrainTask);
}

asio::awaitable<void> ViewerSessionModel::drainTask(Alive alive, uint64_t generation,
                                                    std::optional<boost::uuids::uuid> attemptID) {
  // A cleared queue or another connection stops the drain at its next check,
  // also in the middle of a send.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // Started from a handler already on the main actor, the strand runs this
  // body inline inside `Task::start`; sends that complete without waiting
  // would then empty the queue and end it before `scheduleInputDrain()`
  // stored the handle, which then stayed "running" for good. The body begins
  // on a turn of its own, after the handle is in place.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (;;) {
    ViewerSessionModel* model = lock(alive);
    if (!model) co_return;
    if (model->inputQueue_.empty() || cancellation.cancelled() != asio::cancellation_type::none ||
        model->inputDrainGeneration_ != generation || model->activeAttemptID_ != attemptID) {
      break;
    }
    std::shared_ptr<ViewerClientSession> session = model->activeSession_;
    if (!session) {
      model->inputQueue_.clear();
      model->observers_.notify(Field::inputQueue);
      break;
    }
    QueuedViewerInput input = std::move(model->inputQueue_.front());
    model->inputQueue_.pop_front();
    model->observers_.notify(Field::inputQueue);
    if (const auto* pointer = input.as<QueuedViewerInput::Pointer>()) {
      co_await session->sendPointer(pointer->buttonMask, pointer->x, pointer->y);
    } else if (const auto* key = input.as<QueuedViewerInput::Key>()) {
      co_await session->sendKey(key->down, key->keysym);
    } else if (const auto* sequence = input.as<QueuedViewerInput::KeySequence>()) {
      co_await session->sendKeySequence(sequence->strokes);
    } else if (const auto* clipboard = input.as<QueuedViewerInput::Clipboard>()) {
      const zanvo::ClipboardSendResult result = co_await session->sendClipboard(clipboard->text);
      model = lock(alive);
      if (model && result.kind == zanvo::ClipboardSendResult::Kind::tooLarge && model->activeAttemptID_ == attemptID) {
        model->assign(model->controlError_, "Clipboard exceeds " + formatFileByteCount(result.limit) + ".",
                      Field::controlError);
      }
    }
  }
  ViewerSessionModel* model = lock(alive);
  if (model && model->inputDrainGeneration_ == generation && model->inputDrainTask_) {
    // The handle runs this very body: kept until it has ended, not cancelled.
    model->keep(std::move(*model->inputDrainTask_));
    model->inputDrainTask_.reset();
    model->observers_.notify(Field::inputDrainTask);
  }
}

}  // namespace pellimor
