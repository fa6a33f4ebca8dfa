/*
 * Decides whether a key may make one more connection attempt inside the sliding window. Each call
 * first drops expired keys, then trims the key's own times, and only an admission adds a time. The
 * map and the list hold the same keys, so an entry must enter or leave both together.
 */
#include "ZanvoTransport/host/ConnectionRateLimit.hpp"

#include "ZanvoTransport/RemoteAddress.hpp"

#include <iterator>

namespace zanvo {

void ConnectionRateLimit::forgetExpired(Clock::time_point windowStart) {
  while (!byNewestAttempt_.empty()) {
    const auto found = records_.find(byNewestAttempt_.front());
    if (found != records_.end() && !found->second.attempts.empty() && found->second.attempts.back() > windowStart) {
      return;
    }
    if (found != records_.end()) records_.erase(found);
    byNewestAttempt_.pop_front();
  }
}

bool ConnectionRateLimit::allowAttempt(const std::string& key, Clock::time_point now) {
  const auto windowStart = now - window;
  forgetExpired(windowStart);
  auto found = records_.find(key);
  if (found != records_.end()) {
    auto& attempts = found->second.attempts;
    // An attempt exactly 60 s old no longer counts.
    std::erase_if(attempts, [&](Clock::time_point t) { return t <= windowStart; });
    if (attempts.size() >= limit) return false;
    attempts.push_back(now);
    byNewestAttempt_.splice(byNewestAttempt_.end(), byNewestAttempt_, found->second.order);
    return true;
  }
  if (records_.size() >= maximumKeys) {
    // The map entry goes first, because its key is read from the list node that the pop destroys.
    records_.erase(byNewestAttempt_.front());
    byNewestAttempt_.pop_front();
  }
  byNewestAttempt_.push_back(key);
  records_.emplace(key, Record{{now}, std::prev(byNewestAttempt_.end())});
  return true;
}

std::string ConnectionRateLimit::key(const boost::asio::ip::address& address) { return addressGroup(address); }

}  // namespace zanvo
