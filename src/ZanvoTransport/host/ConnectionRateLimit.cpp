#include "ZanvoTransport/host/ConnectionRateLimit.hpp"

#include "ZanvoTransport/RemoteAddress.hpp"

#include <algorithm>

namespace zanvo {

bool ConnectionRateLimit::allowAttempt(const std::string& key, Clock::time_point now) {
  const auto windowStart = now - window;
  auto found = recentAttempts_.find(key);
  std::vector<Clock::time_point> kept;
  if (found != recentAttempts_.end()) {
    std::copy_if(found->second.begin(), found->second.end(), std::back_inserter(kept),
                 [&](Clock::time_point t) { return t > windowStart; });
  }
  if (kept.size() >= limit) return false;
  kept.push_back(now);
  recentAttempts_[key] = std::move(kept);
  return true;
}

std::string ConnectionRateLimit::key(const boost::asio::ip::address& address) {
  return plainRemoteAddress(address).to_string();
}

}  // namespace zanvo
