// frame-host with --vencrypt serves its frames to a standard VeNCrypt
// X509None client (rfb-probe's), approving it at once.
#include "../ChildProcess.hpp"
#include "HostTestSupport.hpp"
#include "RFBProbe.hpp"

#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace zanvo {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened yet gives an empty string, so the polling below simply tries again.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FrameHostVeNCrypt, ServesItsFramesOnTheInteropPortAndApprovesEachViewer) {
  testing::TemporaryDirectory folder;
  // The folder holds this one picture, so the size reported to the client below must come from it.
  std::filesystem::copy_file(testing::framesDir() / "typing-00.png", folder.path() / "typing-00.png");
  const std::string logPath = (folder.path() / "frame-host.log").string();
  testing::ChildProcess host({PELLIMOR_FRAME_HOST, folder.path().string(), "--native", "0", "--vencrypt", "0"},
                             logPath);
  uint16_t port = 0;
  const std::regex listening("vencrypt port=([0-9]+)");
  // Both ports are given as 0, so the number has to be read from the log. Two hundred tries 25 ms
  // apart allow the child about five seconds to write it.
  for (int i = 0; i < 200 && port == 0; ++i) {
    const std::string content = readAll(logPath);
    std::smatch match;
    if (std::regex_search(content, match, listening)) port = uint16_t(std::stoi(match[1]));
    if (port == 0) std::this_thread::sleep_for(25ms);
  }
  // A child that never listened leaves the port at 0; its log is printed to show why.
  ASSERT_NE(port, 0) << readAll(logPath);

  IoContextMainActor loop;
  int challenges = 0;
  const auto result =
      loop.run(tools::probeVeNCrypt("127.0.0.1", port, [&](const PairingChallenge&) { ++challenges; }, 1), 30s);
  EXPECT_EQ(result.name, "Pellimor Frame Host");
  EXPECT_EQ(result.width, 1920);
  EXPECT_EQ(result.height, 1080);
  ASSERT_TRUE(result.throughput);
  EXPECT_EQ(challenges, 1);
  // Read again, because the approval is logged only once a viewer has connected, after the polling
  // above ended.
  const std::string log = readAll(logPath);
  EXPECT_NE(log.find("vencrypt-approve endpoint=127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("transport=\"VeNCrypt X509\""), std::string::npos) << log;
}

}  // namespace
}  // namespace zanvo
