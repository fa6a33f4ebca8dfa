// rfb-probe HOST PORT --vencrypt|--native [--seconds N]
// --vencrypt: connects to a standard VNC server over VeNCrypt X509None,
// approves its certificate on first contact (printing the verification code
// on stderr), completes the RFB handshake and prints
// "name=<desktop name> size=<W>x<H>".
// --native: connects to a Pellimor host over TLS, approves a first contact
// the same way, completes the hello exchange and RFB, receives the first full
// framebuffer and prints "name=<desktop name> size=<W>x<H> crc32=<CRC-32 of
// the pixels' B, G, R bytes in row order>".
// --seconds N (both roads): then goes on requesting updates for N seconds and
// prints "updates=<completed updates> fps=<their rate> bytes=<received>".
// Exits 0 on success; on any failure prints the error's text and exits 1.
#include "RFBProbe.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"

#include <boost/asio/thread_pool.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int usage() {
  std::cerr << "usage: rfb-probe HOST PORT --vencrypt|--native [--seconds N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) return usage();
  const std::string road = argv[3];
  if (road != "--vencrypt" && road != "--native") return usage();
  double seconds = 0;
  if (argc == 6) {
    if (std::strcmp(argv[4], "--seconds") != 0) return usage();
    const char* end = argv[5] + std::strlen(argv[5]);
    unsigned value = 0;
    if (auto [ptr, ec] = std::from_chars(argv[5], end, value); ec != std::errc() || ptr != end || value == 0 ||
                                                               value > 3600) {
      std::cout << "Invalid measuring time " << argv[5] << std::endl;
      return 1;
    }
    seconds = value;
  }
  unsigned port = 0;
  const char* end = argv[2] + std::strlen(argv[2]);
  if (auto [ptr, ec] = std::from_chars(argv[2], end, port); ec != std::errc() || ptr != end || port == 0 || port > 65535) {
    std::cout << "Invalid TCP port " << argv[2] << std::endl;
    return 1;
  }
  auto onChallenge = [](const zanvo::PairingChallenge& challenge) {
    std::cerr << "verification code " << challenge.verificationCode << " for " << challenge.peerDisplayName << "\n";
  };
  try {
    boost::asio::thread_pool decoders(2);
    zanvo::tools::ProbeResult result;
    {
      zanvo::IoContextMainActor loop;
      const auto limit = std::chrono::seconds(40) + std::chrono::seconds(int64_t(seconds));
      if (road == "--native") {
        result = loop.run(zanvo::tools::probeNative(argv[1], static_cast<uint16_t>(port), onChallenge, seconds,
                                                    decoders.get_executor()),
                          limit);
      } else {
        result = loop.run(zanvo::tools::probeVeNCrypt(argv[1], static_cast<uint16_t>(port), onChallenge, seconds),
                          limit);
      }
      // Decode work still running hands its results back to the loop's
      // strands: finish it while the loop is still there to receive them.
      decoders.join();
    }
    std::cout << zanvo::tools::describe(result) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    return 1;
  }
}
