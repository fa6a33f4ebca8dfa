// tools/desktop-host on a real Xvfb: it shares the display through the host
// controller, lets a standard viewer in at once and says so, prints its audit
// lines, and stops with the kill switch on SIGTERM.
#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "RFBProbe.hpp"
#include "XvfbServer.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"
#include "support/TestEnvironment.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace pellimor {
namespace {

using namespace std::chrono_literals;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DesktopHostTool, SharesTheDisplayApprovesAStandardViewerAndStopsWithTheKillSwitch) {
  testing::XvfbServer xvfb(800, 600);
  ASSERT_TRUE(xvfb.ok());
  zanvo::testing::TemporaryDirectory dir;
  const auto log = dir.path() / "desktop-host.log";
  const auto cert = dir.path() / "host.pem";
  zanvo::testing::ChildProcess host({PELLIMOR_DESKTOP_HOST, "--display", xvfb.display(), "--native", "0", "--vencrypt",
                                     "0", "--bind", "127.0.0.1", "--cert-out", cert.string()},
                                    log.string(), false, {"HOME=" + dir.path().string()});
  uint16_t port = 0;
  const std::regex listening("vencrypt port=([0-9]+)");
  // The tool says when it listens; its output is a file, read until then.
  for (int i = 0; i < 400 && port == 0; ++i) {
    const std::string content = readAll(log);
    std::smatch match;
    if (std::regex_search(content, match, listening)) port = uint16_t(std::stoi(match[1]));
    if (port == 0) std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(port, 0) << readAll(log);
  EXPECT_NE(readAll(cert).find("BEGIN CERTIFICATE"), std::string::npos);

  zanvo::IoContextMainActor loop;
  const auto result = loop.run(zanvo::tools::probeVeNCrypt("127.0.0.1", port, [](const zanvo::PairingChallenge&) {}), 30s);
  EXPECT_EQ(result.width, 800);
  EXPECT_EQ(result.height, 600);
  host.stop();
  const std::string output = readAll(log);
  EXPECT_NE(output.find("native port="), std::string::npos) << output;
  EXPECT_NE(output.find("audit Server listening on TLS 1.3 port "), std::string::npos) << output;
  EXPECT_NE(output.find("audit VeNCrypt X509None interop listening on port " + std::to_string(port)),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("vencrypt-approve endpoint=127.0.0.1:"), std::string::npos) << output;
  EXPECT_NE(output.find("audit VeNCrypt viewer request from 127.0.0.1:"), std::string::npos) << output;
  EXPECT_NE(output.find("audit Connected [VeNCrypt X509]: "), std::string::npos) << output;
  const auto killSwitch = output.find("audit Kill Switch activated — all remote sessions terminated");
  ASSERT_NE(killSwitch, std::string::npos) << output;
  EXPECT_EQ(output.find("audit ", killSwitch + 1), std::string::npos) << "the kill switch is the last line\n" << output;
}

}  // namespace
}  // namespace pellimor
