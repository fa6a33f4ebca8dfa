// tools/desktop-host on a real Xvfb: it shares the display through the host
// controller, lets a standard viewer in at once and says so, prints its audit
// lines, and stops with the kill switch on SIGTERM.
#include <gtest/gtest.h>

#include "ChildProcess.hpp"
#include "RFBProbe.hpp"
#include "XvfbServer.hpp"

#include "ViewerTestHost.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"
#include "support/TestEnvironment.hpp"

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace pellimor {
namespace {

using namespace std::chrono_literals;

// A file that does not exist or cannot be opened reads as an empty string, so callers can poll a
// log before its writer has created it.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The local addresses (as /proc/net/tcp* writes them) that listen on `port`.
std::vector<std::string> listeningAddresses(uint16_t port) {
  std::vector<std::string> out;
  char hexPort[8];
  // The kernel's tables print a port as four upper-case hex digits, so the number is brought to
  // that form and compared as text: 5900 becomes 170C.
  std::snprintf(hexPort, sizeof hexPort, "%04X", port);
  // Both tables are read because a socket bound to an IPv6 address, the wildcard included, is
  // listed in tcp6 and would be missed in tcp.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.find(':');
      // State 0A is a listening socket. Connections accepted on the same port share its local port
      // but carry another state, so they are left out.
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == hexPort) {
        out.push_back(local.substr(0, colon));
      }
    }
  }
  return out;
}

/// desktop-host on its own Xvfb, read until it says it listens.
struct RunningHost {
  // Leaves `port` at 0 when Xvfb did not start or when no port was announced within about 10 s
  // (400 rounds of 25 ms), so a test asserts on `port` before it uses anything else. The 800 by
  // 600 screen is the size the VeNCrypt test expects to be told.
  explicit RunningHost(std::vector<std::string> extra) : xvfb(800, 600) {
    if (!xvfb.ok()) return;
    // Native port 0 leaves the choice to the system, and the number in use is read back from the
    // tool's output.
    std::vector<std::string> argv{PELLIMOR_DESKTOP_HOST, "--display", xvfb.display(), "--native", "0", "--bind",
                                  "127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // HOME points into the scratch directory, which keeps the tool away from the home of whoever
    // runs the test.
    process = std::make_unique<zanvo::testing::ChildProcess>(argv, log.string(), false,
                                                             std::vector<std::string>{"HOME=" + dir.path().string()});
    const std::regex listening("native port=([0-9]+)");
    // The tool says when it listens; its output is a file, read until then.
    for (int i = 0; i < 400 && port == 0; ++i) {
      const std::string content = output();
      std::smatch match;
      if (std::regex_search(content, match, listening)) port = uint16_t(std::stoi(match[1]));
      if (port == 0) std::this_thread::sleep_for(25ms);
    }
  }
  std::string output() const { return readAll(log); }
  // Counts matches in the output so far. The search resumes one character after the start of the
  // last match, so overlapping matches count too.
  std::size_t occurrences(const std::string& text) const {
    const std::string all = output();
    std::size_t count = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  // The order of these members matters: `log` is built from `dir`, and since destruction runs
  // backwards, `process` goes before the display and the directory it uses.
  zanvo::testing::TemporaryDirectory dir;
  testing::XvfbServer xvfb;
  std::filesystem::path log = dir.path() / "desktop-host.log";
  std::unique_ptr<zanvo::testing::ChildProcess> process;
  // Stays 0 until the tool has said where it listens.
  uint16_t port = 0;
};

TEST(DesktopHostTool, CarriesClipboardTextBothWaysAndReportsTextTooLargeForTwoViewersOnce) {
  const auto xclip = zanvo::testing::requireProgram("xclip", "xclip");
  if (xclip.empty()) return;
  RunningHost host({"--clipboard", "bidirectional"});
  ASSERT_NE(host.port, 0) << host.output();
  boost::asio::thread_pool pool(2);
  zanvo::IoContextMainActor loop;
  struct Viewer {
    std::shared_ptr<zanvo::ZanvoClientSession> session;
    std::unique_ptr<zanvo::testing::EventRecorder> events;
  };
  std::vector<Viewer> viewers;
  for (const char* name : {"First", "Second"}) {
    Viewer viewer;
    viewer.session = zanvo::ZanvoClientSession::create(
        loop.executor(), pool.get_executor(), zanvo::DeviceIdentityStore::createEphemeral(name),
        std::make_shared<zanvo::TrustStore>(loop.executor(), std::nullopt), name, zanvo::ClipboardPolicy::bidirectional);
    viewer.events = std::make_unique<zanvo::testing::EventRecorder>(loop.executor());
    // The viewer's side accepts whatever challenge it is shown. Nothing in this test answers for
    // the host, so the connection completes only if the tool lets the viewer in by itself.
    zanvo::ApprovalHandler approve = [](zanvo::PairingChallenge) -> boost::asio::awaitable<bool> { co_return true; };
    zanvo::NetworkEndpoint endpoint{zanvo::NetworkEndpoint::HostPort{"127.0.0.1", host.port}};
    loop.run(viewer.session->connectDirect(endpoint, std::string(zanvo::ZanvoTLSParameters::defaultALPN), approve,
                                           viewer.events->callback()),
             30s);
    // Both viewers have to be connected before the clipboard changes, or the later one could miss
    // a text the test expects on both.
    loop.run(viewer.events->nextSkipping<zanvo::ZanvoClientSessionEvent::Connected>(20s), 30s);
    viewers.push_back(std::move(viewer));
  }
  const std::vector<std::string> onHost{"DISPLAY=" + host.xvfb.display()};
  // A failed xclip run reads as an empty clipboard, so a poll treats it as "not there yet" and
  // tries again.
  auto hostClipboard = [&]() -> std::string {
    auto result = zanvo::testing::runProgram({"/usr/bin/env", onHost[0], xclip, "-o", "-selection", "clipboard"}, 10000ms);
    return result && result->first == 0 ? result->second : std::string();
  };
  // Polls from inside the loop for about 10 s (400 times 25 ms). The awaited sleep lets the viewer
  // sessions run between checks, which a thread sleep here would prevent. The condition is a
  // parameter, so the coroutine holds its own copy.
  auto eventually = [&](const std::function<bool()>& condition) {
    return loop.run([](std::function<bool()> condition) -> boost::asio::awaitable<bool> {
      for (int i = 0; i < 400; ++i) {
        if (condition()) co_return true;
        co_await zanvo::sleepFor(25ms);
      }
      co_return false;
    }(condition), 30s);
  };

  // Viewer to host: the text lands in the host's CLIPBOARD.
  auto sent = loop.run(viewers[0].session->sendClipboard("from the viewer"));
  // This result speaks for the sending end; the arrival on the host is polled on the next line.
  EXPECT_EQ(sent, zanvo::ClipboardSendResult::sent());
  EXPECT_TRUE(eventually([&] { return hostClipboard() == "from the viewer"; }));

  // Host to viewers: another client takes the CLIPBOARD; both viewers get it.
  const auto textFile = host.dir.path() / "clip.txt";
  // The unnamed stream closes at the end of this statement, so the text is on disk before xclip
  // opens the file.
  std::ofstream(textFile) << "from the host";
  // An X selection is served by its owner for as long as that client lives. With -quiet xclip
  // stays in the foreground, so the child process is the owner and the test decides when it goes.
  auto owner = std::make_unique<zanvo::testing::ChildProcess>(
      std::vector<std::string>{xclip, "-quiet", "-selection", "clipboard", textFile.string()},
      (host.dir.path() / "xclip.log").string(), false, onHost);
  // The first clipboard event at both viewers has to be the host's text, so an echo of "from the
  // viewer" would fail here.
  for (auto& viewer : viewers) {
    auto received = loop.run(viewer.events->nextSkipping<zanvo::ZanvoClientSessionEvent::ClipboardReceived>(20s), 30s);
    EXPECT_EQ(received.text, "from the host");
  }
  owner->stop();

  // Two megabytes are refused by both sessions and reported once.
  const auto bigFile = host.dir.path() / "big.txt";
  // 2,000,000 bytes are over the limit whether a megabyte is taken as 1,000,000 or 1,048,576
  // bytes.
  std::ofstream(bigFile) << std::string(2'000'000, 'x');
  owner = std::make_unique<zanvo::testing::ChildProcess>(
      std::vector<std::string>{xclip, "-quiet", "-selection", "clipboard", bigFile.string()},
      (host.dir.path() / "xclip-big.log").string(), false, onHost);
  // This proves the first report. A second one could still be on its way, which is why the count
  // is checked after the marker.
  EXPECT_TRUE(eventually([&] { return host.occurrences("error Clipboard exceeds 1 MB.") > 0; })) << host.output();
  // A marker after the big text: once it has gone through, the report stays single.
  owner->stop();
  std::ofstream(textFile) << "marker";
  owner = std::make_unique<zanvo::testing::ChildProcess>(
      std::vector<std::string>{xclip, "-quiet", "-selection", "clipboard", textFile.string()},
      (host.dir.path() / "xclip-marker.log").string(), false, onHost);
  // The marker has to be the next text this viewer gets, which also shows that the big one was not
  // delivered.
  auto marker = loop.run(viewers[1].events->nextSkipping<zanvo::ZanvoClientSessionEvent::ClipboardReceived>(20s), 30s);
  EXPECT_EQ(marker.text, "marker");
  // The shorter search text also catches a second report that ends differently.
  EXPECT_EQ(host.occurrences("error Clipboard exceeds"), 1u) << host.output();
  owner->stop();
  for (auto& viewer : viewers) loop.run(viewer.session->stop(), 20s);
  host.process->stop();
}

TEST(DesktopHostTool, SharesTheDisplayApprovesAStandardViewerAndStopsWithTheKillSwitch) {
  zanvo::testing::TemporaryDirectory certDir;
  const auto cert = certDir.path() / "host.pem";
  RunningHost host({"--vencrypt", "0", "--cert-out", cert.string()});
  ASSERT_NE(host.port, 0) << host.output();
  uint16_t port = 0;
  const std::regex listening("vencrypt port=([0-9]+)");
  // The wait in RunningHost ends with the native port's line, so the VeNCrypt port needs its own
  // wait.
  for (int i = 0; i < 400 && port == 0; ++i) {
    const std::string content = host.output();
    std::smatch match;
    if (std::regex_search(content, match, listening)) port = uint16_t(std::stoi(match[1]));
    if (port == 0) std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(port, 0) << host.output();
  EXPECT_NE(readAll(cert).find("BEGIN CERTIFICATE"), std::string::npos);
  // --bind keeps both ports to the loopback address.
  for (const uint16_t listening : {host.port, port}) {
    EXPECT_EQ(listeningAddresses(listening), std::vector<std::string>{"0100007F"}) << "port " << listening;
  }

  zanvo::IoContextMainActor loop;
  const auto result = loop.run(zanvo::tools::probeVeNCrypt("127.0.0.1", port, [](const zanvo::PairingChallenge&) {}), 30s);
  EXPECT_EQ(result.width, 800);
  EXPECT_EQ(result.height, 600);
  // The tool is stopped before its output is read for the checks, so the lines it prints while
  // shutting down are included.
  host.process->stop();
  const std::string output = host.output();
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
  // The search starts one character past the kill switch line, so that line does not find itself;
  // a later audit line would.
  EXPECT_EQ(output.find("audit ", killSwitch + 1), std::string::npos) << "the kill switch is the last line\n" << output;
}

}  // namespace
}  // namespace pellimor
