// A person types their own language into TigerVNC's viewer: the viewer's X
// keyboard carries the legacy keysyms of "ł", "ź", "é", "ß" and "€", the
// viewer sends those keysyms to the host's VeNCrypt port, and the injector
// with the XTest emitter types them into the host's own X display, where a
// client reads them as text.
#include <gtest/gtest.h>  // before Xlib, whose macros it would trip over

#include "ChildProcess.hpp"
#include "HostTestSupport.hpp"
#include "Pellimor/models/host/MacInputInjector.hpp"
#include "Pellimor/platform/x11/X11InputEmitter.hpp"
#include "Pellimor/platform/x11/XkbKeysymCharacter.hpp"
#include "X11TextRecorder.hpp"
#include "XvfbServer.hpp"
#include "support/TestEnvironment.hpp"

#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

namespace pellimor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using E = zanvo::ZanvoServerEvent;

constexpr int kWidth = 320, kHeight = 240;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(StandardViewerTyping, LettersBeyondAsciiTypedIntoTigerVncViewerArriveAsTextOnTheHostsDisplay) {
  const std::string viewerProgram = zanvo::testing::requireProgram("vncviewer", "tigervnc-viewer");
  const std::string xdotool = zanvo::testing::requireProgram("xdotool", "xdotool");
  const std::string xmodmap = zanvo::testing::requireProgram("xmodmap", "x11-xserver-utils");
  ASSERT_FALSE(viewerProgram.empty() || xdotool.empty() || xmodmap.empty());
  zanvo::testing::TemporaryDirectory dir;

  // The host's display, with a client that reads what is typed into it.
  testing::XvfbServer hostDisplay(kWidth, kHeight);
  ASSERT_TRUE(hostDisplay.ok()) << "Xvfb did not start";
  testing::X11TextRecorder recorder(hostDisplay.display(), kWidth, kHeight);
  X11InputEmitter emitter(hostDisplay.display());
  MacInputInjector injector(MacInputInjector::Callbacks{
      [&] { return emitter.permissionCheck(); }, [&](const SyntheticInputEvent& e) { emitter.emit(e); },
      [] { return 0.0; }, [] { return 0.5; }});
  injector.keysymCharacter = xkbKeysymCharacter;

  // The viewer's desktop: a keyboard with the letters on keys of their own,
  // as a Polish, French or German layout has them.
  testing::XvfbServer viewerDisplay(kWidth, kHeight);
  ASSERT_TRUE(viewerDisplay.ok()) << "Xvfb did not start";
  const auto mapped = zanvo::testing::runProgram(
      {"/usr/bin/env", "DISPLAY=" + viewerDisplay.display(), xmodmap, "-e", "keycode 200 = lstroke Lstroke", "-e",
       "keycode 201 = zacute Zacute", "-e", "keycode 202 = oacute Oacute", "-e", "keycode 203 = eacute Eacute", "-e",
       "keycode 204 = ssharp", "-e", "keycode 205 = EuroSign"},
      20s);
  ASSERT_TRUE(mapped && mapped->first == 0) << "xmodmap failed";

  zanvo::IoContextMainActor loop;
  zanvo::testing::TestHost host(loop);
  host.start();
  zanvo::VeNCryptApprovalHandler approve = [](zanvo::VeNCryptApprovalRequest) -> asio::awaitable<bool> {
    co_return true;
  };
  const uint16_t port = loop.run(host.listener->startVeNCryptListener(0, approve));
  loop.run(host.listener->publishFrame(zanvo::FrameBuffer(kWidth, kHeight, zanvo::Bytes(kWidth * kHeight * 4, 0x80)), {}));

  const std::string caPath = (dir.path() / "host.pem").string();
  FILE* f = std::fopen(caPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, host.identity->certificate().get());
  std::fclose(f);
  std::filesystem::create_directories(dir.path() / "home");
  const auto viewerLog = dir.path() / "viewer.log";
  zanvo::testing::ChildProcess viewer(
      {viewerProgram, "-SecurityTypes", "X509None", "-X509CA", caPath, "-FullScreen", "-Log", "CConnection:stderr:100",
       "localhost::" + std::to_string(port)},
      viewerLog.string(), false,
      {"DISPLAY=" + viewerDisplay.display(), "HOME=" + (dir.path() / "home").string()});
  SCOPED_TRACE("vncviewer: " + readAll(viewerLog));
  ASSERT_TRUE(host.waitUntil([&] { return host.eventsOf<E::ClientConnected>().size() == 1; }, 20s));
  ASSERT_TRUE(host.waitUntil([&] { return readAll(viewerLog).find("initialisation done") != std::string::npos; }, 20s));

  // The listener's key events go to the injector, as the host's controller
  // joins them; every keysym that arrived is kept.
  std::size_t fed = 0;
  std::set<uint32_t> keysymsReceived;
  const auto deliver = [&] {
    const auto events = host.events();
    for (; fed < events.size(); ++fed) {
      if (const auto* key = events[fed].as<E::KeyEvent>()) {
        keysymsReceived.insert(key->keysym);
        injector.handleKeyEvent(key->clientID, key->down, key->keysym);
      }
    }
    recorder.pump();
  };

  const std::string sentence = "\xc5\x81\xc3\xb3" "d\xc5\xba, caf\xc3\xa9, Stra\xc3\x9f" "e: 5 \xe2\x82\xac.";  // Łódź, café, Straße: 5 €.
  const std::vector<std::string> env{"DISPLAY=" + viewerDisplay.display(), "LC_ALL=C.UTF-8"};
  const auto typed = zanvo::testing::runProgram({"/usr/bin/env", env[0], env[1], xdotool, "mousemove", "100", "50"}, 20s);
  ASSERT_TRUE(typed && typed->first == 0);
  zanvo::testing::ChildProcess typist({xdotool, "type", "--delay", "30", sentence}, (dir.path() / "xdotool.log").string(),
                                      false, env);
  EXPECT_TRUE(host.waitUntil(
      [&] {
        deliver();
        return recorder.text.size() >= sentence.size();
      },
      60s))
      << "typed so far: " << recorder.text;
  EXPECT_EQ(typist.waitExit(20s), 0);
  deliver();
  EXPECT_EQ(recorder.text, sentence);
  // The letters came as the legacy keysyms the table alone cannot type.
  for (uint32_t legacy : {0x1A3u, 0x1BCu, 0xF3u, 0xE9u, 0xDFu, 0x20ACu}) {
    EXPECT_EQ(keysymsReceived.count(legacy), 1u) << std::hex << "keysym 0x" << legacy << " was not sent";
  }
}

}  // namespace
}  // namespace pellimor
