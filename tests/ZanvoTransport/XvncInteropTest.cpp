// Our VeNCrypt client and RFB client against a real standard VNC server,
// TigerVNC's Xvnc, on a loopback port with a certificate made here.
#include "ChildProcess.hpp"
#include "RFBProbe.hpp"
#include "TestIdentities.hpp"

#include "support/TestEnvironment.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zanvo {
namespace {

using namespace std::chrono_literals;

// One way to make the server key; newkey is spliced into the openssl req command line, and name
// becomes the test's suffix.
struct KeyType {
  const char* name;
  std::vector<std::string> newkey;
};

class XvncInterop : public ::testing::TestWithParam<KeyType> {};

TEST_P(XvncInterop, ProbeReceivesServerInitOverVeNCrypt) {
  const auto xvnc = testing::requireProgram("Xvnc", "tigervnc-standalone-server");
  const auto openssl = testing::requireProgram("openssl", "openssl");
  if (xvnc.empty() || openssl.empty()) return;
  testing::TemporaryDirectory dir;
  const std::string key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
  std::vector<std::string> req = {openssl, "req", "-x509"};
  for (const auto& a : GetParam().newkey) req.push_back(a);
  for (const std::string a : {"-nodes", "-days", "30", "-subj", "/CN=localhost", "-addext",
                              "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout"}) {
    req.push_back(a);
  }
  req.push_back(key);
  req.push_back("-out");
  req.push_back(cert);
  auto made = testing::runProgram(req, 20s);
  ASSERT_TRUE(made && made->first == 0) << (made ? made->second : "timed out");

  // The port is chosen before the server starts because the server and three separate probe runs
  // must agree on it.
  const uint16_t port = testing::unusedLoopbackPort();
  testing::ChildProcess server({xvnc, "-displayfd", "3", "-geometry", "1024x768", "-depth", "24", "-desktop",
                                "PellimorXvnc", "-rfbport", std::to_string(port), "-localhost", "-nolisten", "tcp",
                                "-SecurityTypes", "X509None", "-X509Cert", cert, "-X509Key", key},
                               (dir.path() / "xvnc.log").string(), true);
  // The display line doubles as the sign that Xvnc is up; connecting before it could be refused.
  ASSERT_TRUE(server.readDisplayLine(10s)) << "Xvnc did not start";

  IoContextMainActor loop;
  std::vector<PairingChallenge> challenges;
  // First the probe runs in this process, where the parsed result and the challenges can be
  // checked directly; the command-line runs further down reach the same server.
  const auto result = loop.run(tools::probeVeNCrypt("127.0.0.1", port,
                                                    [&](const PairingChallenge& c) { challenges.push_back(c); }),
                               20s);
  EXPECT_EQ(result.name, "PellimorXvnc");
  EXPECT_EQ(result.width, 1024);
  EXPECT_EQ(result.height, 768);
  // ASSERT stops here on an empty list, since the next lines index its first element.
  ASSERT_EQ(challenges.size(), 1u);
  // The name shown to the user is the certificate's CN, set to localhost above.
  EXPECT_EQ(challenges[0].peerDisplayName, "localhost");
  EXPECT_EQ(challenges[0].verificationCode.size(), 7u);

  // The tool itself: one line on stdout, exit 0.
  auto probe = testing::runProgram({PELLIMOR_RFB_PROBE, "127.0.0.1", std::to_string(port), "--vencrypt"}, 20s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->first, 0) << probe->second;
  EXPECT_NE(probe->second.find("name=PellimorXvnc size=1024x768\n"), std::string::npos) << probe->second;
  EXPECT_NE(probe->second.find("verification code "), std::string::npos);

  // With a measuring time: a second line with the throughput (a still
  // desktop may answer no incremental request at all).
  auto measured = testing::runProgram(
      {PELLIMOR_RFB_PROBE, "127.0.0.1", std::to_string(port), "--vencrypt", "--seconds", "1"}, 20s);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->first, 0) << measured->second;
  // Counts may be zero, so the pattern checks the shape of the second line and not its amounts.
  EXPECT_TRUE(std::regex_search(measured->second,
                                std::regex("name=PellimorXvnc size=1024x768\nupdates=[0-9]+ fps=[0-9.]+ bytes=[0-9]+\n")))
      << measured->second;
}

// The generated test names end in ec and rsa; gtest requires such suffixes to be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(KeyTypes, XvncInterop,
                         ::testing::Values(KeyType{"ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}},
                                           KeyType{"rsa", {"-newkey", "rsa:2048"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RFBProbeTool, FailurePrintsTheErrorAndExitsOne) {
  IoContextMainActor loop;
  testing::LoopbackListener listener(loop.executor());
  // The port is read before the thread starts, so the listener is afterwards used by that thread
  // alone.
  const uint16_t port = listener.port();
  // A peer that accepts and hangs up at once.
  std::thread closer([&] {
    // The loop needs its own thread because runProgram blocks this one until the probe exits, and
    // the probe in turn waits for the accept.
    loop.run([&]() -> boost::asio::awaitable<void> {
      auto socket = co_await listener.accept();
      socket.close();
    }(), 20s);
  });
  auto probe = testing::runProgram({PELLIMOR_RFB_PROBE, "127.0.0.1", std::to_string(port), "--vencrypt"}, 20s);
  // The join comes before the ASSERT, whose early return would destroy a joinable thread and
  // terminate the process.
  closer.join();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->first, 1);
  EXPECT_NE(probe->second.find("Network connection failed: "), std::string::npos) << probe->second;
}

}  // namespace
}  // namespace zanvo
