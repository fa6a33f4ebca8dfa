#pragma once

#include "ZanvoIdentity/PairingChallenge.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zanvo {
class FrameBuffer;
}

namespace zanvo::tools {

/// What a server announced in its ServerInit, and what the probe measured.
struct ProbeResult {
  std::string name;
  uint16_t width = 0;
  uint16_t height = 0;
  /// Native road: CRC-32 of the first full framebuffer's B, G, R bytes in
  /// row order.
  std::optional<uint32_t> pixelsCRC32;
  /// With a measuring time: completed framebuffer updates, their rate, and
  /// the bytes received, all after the first full framebuffer.
  struct Throughput {
    int64_t updates = 0;
    double fps = 0;
    int64_t bytes = 0;
  };
  std::optional<Throughput> throughput;
};

/// Connects to a VeNCrypt X509None server at `host`:`port` with a fresh
/// temporary identity, approves its certificate on first contact (telling
/// `onChallenge`), runs the RFB client handshake and returns the ServerInit.
/// Throws the error of whichever layer failed (`TransportError`, `RFBError`,
/// `IdentityError`).
/// With `seconds` above 0 it then keeps asking for updates that long and
/// measures the throughput.
boost::asio::awaitable<ProbeResult> probeVeNCrypt(std::string host, uint16_t port,
                                                  std::function<void(const PairingChallenge&)> onChallenge,
                                                  double seconds = 0);

/// Connects to a Pellimor host on the native road with a fresh temporary
/// identity, approves a first contact (telling `onChallenge`), runs the hello
/// exchange and RFB, and returns the ServerInit with the checksum of the
/// first full framebuffer; with `seconds` above 0 it then keeps the session
/// running that long and measures the throughput. `cpuExecutor` decodes.
/// Throws the error of whichever layer failed, or a `TransportError` with the
/// session's disconnect reason.
boost::asio::awaitable<ProbeResult> probeNative(std::string host, uint16_t port,
                                                std::function<void(const PairingChallenge&)> onChallenge,
                                                double seconds, boost::asio::any_io_executor cpuExecutor);

/// "name=<desktop name> size=<W>x<H>", then " crc32=<8 hex digits>" when
/// measured; a second line "updates=<n> fps=<rate> bytes=<n>" after a
/// measuring time.
std::string describe(const ProbeResult& result);

/// CRC-32 (zlib's) of a picture's B, G, R bytes in row order.
uint32_t pixelsCRC32(const FrameBuffer& frame);

}  // namespace zanvo::tools
