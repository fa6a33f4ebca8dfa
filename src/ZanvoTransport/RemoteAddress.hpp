#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>

namespace zanvo {

/// A peer's address as people and limits should see it: an IPv4 peer reached
/// through a dual-stack socket arrives as "::ffff:a.b.c.d" and is given back
/// as the IPv4 address, so one machine has one address whichever socket it
/// came through.
inline boost::asio::ip::address plainRemoteAddress(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

/// The source that the host's admission limits count a peer under: an IPv4
/// address on its own ("192.0.2.7"), an IPv6 address by its /64
/// ("2001:db8:1:2::/64"). One IPv6 subscriber is handed a whole /64 and can
/// pick any address in it, so counting single IPv6 addresses would give it
/// limits without end.
inline std::string addressGroup(const boost::asio::ip::address& address) {
  const auto plain = plainRemoteAddress(address);
  if (!plain.is_v6()) return plain.to_string();
  auto bytes = plain.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace zanvo
