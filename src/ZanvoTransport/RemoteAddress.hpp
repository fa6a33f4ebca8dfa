#pragma once

#include <boost/asio/ip/address.hpp>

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

}  // namespace zanvo
