// rfb-probe on the native road against frame-host: the desktop name, its
// size and the checksum of one of the served frames; the throughput line
// after a measuring time; a clean failure when nobody answers.
#include "ChildProcess.hpp"
#include "FrameLoader.hpp"
#include "RFBProbe.hpp"
#include "TestIdentities.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace zanvo::testing {
namespace {

class RFBProbeNative : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"typing-00.png", "scroll-02.png"}) {
      std::filesystem::copy_file(framesDir() / name, folder.path() / name);
      auto loaded = tools::loadPNG(folder.path() / name);
      ASSERT_TRUE(loaded);
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x",
                    tools::pixelsCRC32(FrameBuffer(loaded->width, loaded->height, std::move(loaded->bgrx))));
      servedChecksums.insert(hex);
    }
    logPath = (folder.path() / "frame-host.log").string();
    host.emplace(std::vector<std::string>{PELLIMOR_FRAME_HOST, folder.path().string(), "--native", "0", "--fps", "20"},
                 logPath);
    // frame-host prints its port once it listens.
    const std::regex listening("native port=([0-9]+)");
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::ifstream log(logPath);
      std::stringstream text;
      text << log.rdbuf();
      std::smatch match;
      const std::string content = text.str();
      if (std::regex_search(content, match, listening)) port = uint16_t(std::stoi(match[1]));
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(port, 0) << "frame-host did not start listening";
  }

  std::pair<int, std::string> probe(std::vector<std::string> extra) {
    std::vector<std::string> argv{PELLIMOR_RFB_PROBE, "127.0.0.1", std::to_string(port), "--native"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto result = runProgram(argv, std::chrono::seconds(40));
    if (!result) return {-1, "rfb-probe did not finish"};
    return *result;
  }

  TemporaryDirectory folder;
  std::string logPath;
  std::optional<ChildProcess> host;
  uint16_t port = 0;
  std::set<std::string> servedChecksums;
};

TEST_F(RFBProbeNative, PrintsTheDesktopAndTheChecksumOfAServedFrame) {
  const auto [status, output] = probe({});
  EXPECT_EQ(status, 0) << output;
  // The verification code goes to stderr, which the log holds as well.
  const std::regex line("(^|\n)name=Pellimor Frame Host size=1920x1080 crc32=([0-9a-f]{8})\n$");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match, line)) << output;
  EXPECT_NE(output.find("verification code "), std::string::npos) << "a first contact shows its code";
  EXPECT_TRUE(servedChecksums.count(match[2])) << "crc32 " << match[2] << " is none of the served frames";
}

TEST_F(RFBProbeNative, MeasuresTheThroughputAfterTheFirstFrame) {
  // Long enough that a machine busy with other tests still completes updates.
  const auto [status, output] = probe({"--seconds", "3"});
  EXPECT_EQ(status, 0) << output;
  const std::regex lines(
      "name=Pellimor Frame Host size=1920x1080 crc32=[0-9a-f]{8}\nupdates=([0-9]+) fps=([0-9.]+) bytes=([0-9]+)\n$");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(output, match, lines)) << output;
  // frame-host alternates two different frames: every one is an update.
  EXPECT_GE(std::stoi(match[1]), 1);
  EXPECT_GT(std::stod(match[2]), 0.0);
  EXPECT_GT(std::stoll(match[3]), 0);
}

// A peer that hangs up instead of speaking TLS.
TEST(RFBProbeNativeFailure, APeerThatHangsUpPrintsTheErrorAndExitsOne) {
  boost::asio::io_context context;
  LoopbackListener listener(context.get_executor());
  std::thread hangUp([&] {
    boost::system::error_code ec;
    for (int i = 0; i < 20; ++i) {
      auto socket = listener.acceptor.accept(ec);
      if (ec) return;
      socket.close(ec);
    }
  });
  auto result = runProgram({PELLIMOR_RFB_PROBE, "127.0.0.1", std::to_string(listener.port()), "--native"},
                           std::chrono::seconds(30));
  // Wakes the accept still blocked in the thread.
  ::shutdown(listener.acceptor.native_handle(), SHUT_RDWR);
  hangUp.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first, 1);
  EXPECT_EQ(result->second.rfind("Network connection failed: ", 0), 0u) << result->second;
}

}  // namespace
}  // namespace zanvo::testing
