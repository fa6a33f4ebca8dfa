#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace zanvo {

/// At most 20 admitted connection attempts per key in any 60 s. Refused
/// attempts are not recorded, so they never extend a block. A key whose
/// newest attempt has left the window counts nothing and is forgotten, and
/// the table keeps at most `maximumKeys` keys (the one whose newest attempt
/// is oldest goes first), so a stream of new source addresses cannot grow it
/// without end. A value; its owner serialises access.
class ConnectionRateLimit {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::seconds window{60};
  static constexpr std::size_t limit = 20;
  static constexpr std::size_t maximumKeys = 4096;

  /// True admits the attempt at `now` and records it; false refuses it and
  /// leaves the record as it was.
  bool allowAttempt(const std::string& key, Clock::time_point now);

  /// The key of a connection from `address` on the native port: its source
  /// as `addressGroup` names it (the IPv4 address, or the IPv6 /64), without
  /// the port, because every connection has a fresh source port.
  static std::string key(const boost::asio::ip::address& address);
  /// The key on the VeNCrypt port, counted apart from the native one.
  static std::string vencryptKey(const boost::asio::ip::address& address) { return "vencrypt:" + key(address); }

  std::size_t keyCount() const { return records_.size(); }

 private:
  struct Record {
    std::vector<Clock::time_point> attempts;
    /// This key's place in `byNewestAttempt_`.
    std::list<std::string>::iterator order;
  };
  void forgetExpired(Clock::time_point windowStart);

  std::unordered_map<std::string, Record> records_;
  /// Every key, the one admitted longest ago first.
  std::list<std::string> byNewestAttempt_;
};

}  // namespace zanvo
