// Our viewer's VeNCrypt road against TigerVNC's Xvnc with X509None: the
// first full update shows what Xvnc's own display holds.
#include "../ChildProcess.hpp"
#include "../TestIdentities.hpp"
#include "HostTestSupport.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using V = ZanvoClientSessionEvent;

TEST(ClientXvnc, VeNCryptConnectShowsWhatXvncShows) {
  const auto xvnc = testing::requireProgram("Xvnc", "tigervnc-standalone-server");
  const auto openssl = testing::requireProgram("openssl", "openssl");
  const auto xsetroot = testing::requireProgram("xsetroot", "x11-xserver-utils");
  const auto import = testing::requireProgram("import", "imagemagick");
  // The lookup returns an empty path for a program it cannot find. A missing one fails the test
  // instead of skipping it.
  if (xvnc.empty() || openssl.empty() || xsetroot.empty() || import.empty()) GTEST_FAIL() << "programs missing";
  // Declared before the server, so the directory with its key, certificate and log is removed only
  // after the server object is gone.
  testing::TemporaryDirectory dir;
  const std::string key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
  // Makes a self-signed certificate. The key is left unencrypted (-nodes), since nobody is there
  // to type a passphrase when Xvnc loads it.
  auto made = testing::runProgram({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                   "-nodes", "-days", "30", "-subj", "/CN=localhost", "-addext",
                                   "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert},
                                  20s);
  ASSERT_TRUE(made && made->first == 0);
  const uint16_t port = testing::unusedLoopbackPort();
  // Xvnc picks a free display number itself and writes it to descriptor 3, while the RFB port is
  // fixed beforehand because the viewer needs it. X509None is the only security type offered, so
  // the connection cannot fall back to another one.
  testing::ChildProcess server({xvnc, "-displayfd", "3", "-geometry", "320x240", "-depth", "24", "-desktop",
                                "PellimorXvnc", "-rfbport", std::to_string(port), "-localhost", "-nolisten", "tcp",
                                "-SecurityTypes", "X509None", "-X509Cert", cert, "-X509Key", key},
                               (dir.path() / "xvnc.log").string(), true);
  // Besides giving the number, this line shows that the server is up, so the X programs below can
  // connect to it.
  const auto number = server.readDisplayLine(10s);
  ASSERT_TRUE(number) << "Xvnc did not start";
  const std::string display = ":" + *number;
  // A root pattern, so that a shifted or recoloured picture cannot pass.
  auto painted = testing::runProgram({"/usr/bin/env", "DISPLAY=" + display, xsetroot, "-mod", "7", "5", "-fg",
                                      "#d04010", "-bg", "#1060c0"},
                                     10s);
  ASSERT_TRUE(painted && painted->first == 0);
  const std::string shot = (dir.path() / "xvnc.bgra").string();
  // The reference picture is taken through X11, not through VNC, so an error in the viewer's
  // decoding cannot appear on both sides. It must come after the painting and before anything else
  // changes the screen.
  auto captured = testing::runProgram({import, "-display", display, "-window", "root", "-depth", "8", "BGRA:" + shot},
                                      10s);
  ASSERT_TRUE(captured && captured->first == 0);
  std::ifstream in(shot, std::ios::binary);
  Bytes pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Raw BGRA has no header: 320 x 240 pixels of 4 bytes make 307200 bytes. A short or oversized
  // capture stops here, before a frame is built from it.
  ASSERT_EQ(pixels.size(), 320u * 240u * 4u);
  const FrameBuffer expected(320, 240, std::move(pixels));

  IoContextMainActor loop;
  asio::thread_pool decoders(2);
  auto identity = DeviceIdentityStore::createEphemeral("Road Viewer");
  auto trustStore = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
  auto session = ZanvoClientSession::create(loop.executor(), decoders.get_executor(), identity, trustStore,
                                            "Road Viewer", ClipboardPolicy::bidirectional);
  std::vector<ZanvoClientSessionEvent> events;
  int approvals = 0;
  ApprovalHandler approve = [&](PairingChallenge) -> asio::awaitable<bool> {
    ++approvals;
    co_return true;
  };
  // Both handlers write to local variables by reference, so the session has to be stopped before
  // this scope ends.
  ZanvoClientEventCallback record = [&](ZanvoClientSessionEvent e) -> asio::awaitable<void> {
    events.push_back(std::move(e));
    co_return;
  };
  loop.run(session->connectVeNCrypt(NetworkEndpoint{NetworkEndpoint::HostPort{"127.0.0.1", port}}, "Typed", approve,
                                    record),
           20s);
  double best = 0;
  const V::Connected* connected = nullptr;
  loop.run([](std::vector<ZanvoClientSessionEvent>& events, const FrameBuffer& expected,
              double& best) -> asio::awaitable<void> {
    // Looks at most 200 times, 25 ms apart, which is about 5 s and well inside the 15 s limit, and
    // ends early once a frame matches. Each round scans all the events again; the scan itself
    // never suspends, so no event can be added to the vector under the iterator.
    for (int i = 0; i < 200 && best < 99; ++i) {
      for (const auto& e : events)
        if (const auto* u = e.as<V::FramebufferUpdated>(); u && u->frame.width() == 320 && u->frame.height() == 240)
          best = std::max(best, testing::psnr(u->frame, expected));
      co_await sleepFor(25ms);
    }
  }(events, expected, best), 15s);
  // Taken only after the polling, because a growing vector would move its elements and leave an
  // earlier pointer dangling.
  for (const auto& e : events)
    if (const auto* c = e.as<V::Connected>()) connected = c;
  ASSERT_NE(connected, nullptr);
  // The server's desktop name from the command line has to win over the name typed at connect.
  EXPECT_EQ(connected->hello.deviceName, "PellimorXvnc");
  EXPECT_EQ(connected->serverInit.width, 320);
  EXPECT_EQ(connected->serverInit.height, 240);
  EXPECT_EQ(approvals, 1);
  EXPECT_GE(best, 99.0) << "the first full update differs from Xvnc's display";
  loop.run(session->stop());
  // The session's last steps, queued on the loop, still use the decoders.
  loop.run(sleepFor(50ms));
  // Waits for the decoding threads to finish, which is why it comes after the stop and the pause.
  decoders.join();
}

}  // namespace
}  // namespace zanvo
