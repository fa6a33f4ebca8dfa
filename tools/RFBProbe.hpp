#pragma once

#include "ZanvoIdentity/PairingChallenge.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace zanvo::tools {

/// What a standard VNC server announced in its ServerInit.
struct ProbeResult {
  std::string name;
  uint16_t width = 0;
  uint16_t height = 0;
};

/// Connects to a VeNCrypt X509None server at `host`:`port` with a fresh
/// temporary identity, approves its certificate on first contact (telling
/// `onChallenge`), runs the RFB client handshake and returns the ServerInit.
/// Throws the error of whichever layer failed (`TransportError`, `RFBError`,
/// `IdentityError`).
boost::asio::awaitable<ProbeResult> probeVeNCrypt(std::string host, uint16_t port,
                                                  std::function<void(const PairingChallenge&)> onChallenge);

/// The one output line: "name=<desktop name> size=<W>x<H>".
std::string describe(const ProbeResult& result);

}  // namespace zanvo::tools
