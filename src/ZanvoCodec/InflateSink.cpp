/*
 * Bounds and stores the output of an inflate loop. For each step the loop asks the budget for
 * room, has the sink turn that into a pointer, then reports the bytes written. The appending sink
 * grows its output before the step and cuts it back afterwards, so `next` must precede each
 * `produced`.
 */
#include "ZanvoCodec/InflateSink.hpp"

#include <algorithm>

#include "ZanvoCodec/CodecError.hpp"

namespace zanvo {

AppendingInflateSink::AppendingInflateSink(Bytes& output, size_t inputBytes, int64_t maxOutputBytes)
    : output_(output) {
  output_.clear();
  output_.reserve(size_t(std::clamp<int64_t>(4 * std::max<int64_t>(int64_t(inputBytes), 1024), 0,
                                             std::max<int64_t>(maxOutputBytes, 0))));
}

uint8_t* AppendingInflateSink::next(size_t& room) {
  start_ = output_.size();
  output_.resize(start_ + room);
  return output_.data() + start_;
}

void AppendingInflateSink::produced(size_t count) { output_.resize(start_ + count); }

DiscardingInflateSink::DiscardingInflateSink(Bytes& scratch, size_t stepBytes) : scratch_(scratch) {
  if (scratch_.size() < stepBytes) scratch_.resize(stepBytes);
}

uint8_t* DiscardingInflateSink::next(size_t& room) {
  room = std::min(room, scratch_.size());
  return scratch_.data();
}

InflateOutputBudget::InflateOutputBudget(int64_t maxOutputBytes, size_t stepBytes)
    : maxOutputBytes_(maxOutputBytes), limit_(std::max<int64_t>(maxOutputBytes, 0)), stepBytes_(stepBytes) {}

size_t InflateOutputBudget::room() const {
  // With a limit of 10 and 10 bytes counted, room is 1: output that ends at 10 passes, while an
  // eleventh byte makes `count` throw.
  return size_t(std::min<int64_t>(int64_t(stepBytes_), limit_ - total_ + 1));
}

void InflateOutputBudget::count(size_t produced) {
  total_ += int64_t(produced);
  if (produced > 0 && total_ > limit_) throw CodecError::decompressionLimitExceeded(maxOutputBytes_);
}

}  // namespace zanvo
