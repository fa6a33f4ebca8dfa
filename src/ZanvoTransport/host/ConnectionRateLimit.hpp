#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace zanvo {

/// At most 20 admitted connection attempts per key in any 60 s. Refused
/// attempts are not recorded, so they never extend a block. A value; its
/// owner serialises access.
class ConnectionRateLimit {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds window{60};
  static constexpr std::size_t limit = 20;

  /// True admits the attempt at `now` and records it; false refuses it and
  /// leaves the record as it was.
  bool allowAttempt(const std::string& key, Clock::time_point now);

  /// The key of a connection from `address` on the native port: the address
  /// alone, because every connection has a fresh source port (an IPv4
  /// address mapped into IPv6 is written as IPv4).
  static std::string key(const boost::asio::ip::address& address);
  /// The key on the VeNCrypt port, counted apart from the native one.
  static std::string vencryptKey(const boost::asio::ip::address& address) { return "vencrypt:" + key(address); }

  std::size_t keyCount() const { return recentAttempts_.size(); }

 private:
  std::unordered_map<std::string, std::vector<Clock::time_point>> recentAttempts_;
};

}  // namespace zanvo
