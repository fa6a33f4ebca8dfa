// rfb-probe HOST PORT --vencrypt
// Connects to a standard VNC server over VeNCrypt X509None, approves its
// certificate on first contact (printing the verification code on stderr),
// completes the RFB handshake and prints "name=<desktop name> size=<W>x<H>".
// Exits 0 on success; on any failure prints the error's text and exits 1.
#include "RFBProbe.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[3], "--vencrypt") != 0) {
    std::cerr << "usage: rfb-probe HOST PORT --vencrypt\n";
    return 2;
  }
  unsigned port = 0;
  const char* end = argv[2] + std::strlen(argv[2]);
  if (auto [ptr, ec] = std::from_chars(argv[2], end, port); ec != std::errc() || ptr != end || port == 0 || port > 65535) {
    std::cerr << "Invalid TCP port " << argv[2] << "\n";
    return 1;
  }
  try {
    zanvo::IoContextMainActor loop;
    auto result = loop.run(zanvo::tools::probeVeNCrypt(argv[1], static_cast<uint16_t>(port),
                                                      [](const zanvo::PairingChallenge& challenge) {
                                                        std::cerr << "verification code " << challenge.verificationCode
                                                                  << " for " << challenge.peerDisplayName << "\n";
                                                      }),
                           std::chrono::seconds(30));
    std::cout << zanvo::tools::describe(result) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    return 1;
  }
}
