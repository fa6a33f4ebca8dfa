#include "ZanvoRFB/RFBReceiveBuffer.hpp"

#include "ZanvoRFB/RFBError.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <limits>

namespace zanvo {

void RFBReceiveBuffer::append(ByteView data) {
  const std::size_t held = unconsumedCount();
  const bool overflows = data.size() > std::numeric_limits<std::size_t>::max() - held;
  const std::size_t total = overflows ? std::numeric_limits<std::size_t>::max() : held + data.size();
  if (overflows || total > maxBytes_) {
    const auto clamp = [](std::size_t v) {
      return static_cast<int64_t>(std::min<std::size_t>(v, std::numeric_limits<int64_t>::max()));
    };
    throw RFBError::payloadLimitExceeded("receiveBuffer", clamp(total), clamp(maxBytes_));
  }
  if (head_ >= 1 && 2 * head_ >= storage_.size()) dropConsumedPrefix();
  storage_.insert(storage_.end(), data.begin(), data.end());
}

void RFBReceiveBuffer::consume(std::size_t count) {
  if (count > unconsumedCount()) std::abort();  // a parser reported more than it read
  head_ += count;
  if (head_ == storage_.size()) {
    storage_.clear();
    head_ = 0;
  } else if (head_ >= 65536 && 2 * head_ >= storage_.size()) {
    dropConsumedPrefix();
  }
}

void RFBReceiveBuffer::clear() noexcept {
  storage_.clear();
  head_ = 0;
}

void RFBReceiveBuffer::dropConsumedPrefix() {
  storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

}  // namespace zanvo
