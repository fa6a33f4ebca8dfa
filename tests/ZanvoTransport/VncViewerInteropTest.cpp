// A real standard viewer, TigerVNC's vncviewer under Xvfb, reaches our
// VeNCrypt host side and shows the first framebuffer update that a minimal
// RFB responder in this test sends.
#include "ChildProcess.hpp"
#include "TestIdentities.hpp"

#include "support/TestEnvironment.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoRFB/RFBReader.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The same size is given to the Xvfb screen, so the full-screen viewer shows the desktop unscaled
// and pixel 160,120 is its centre.
constexpr uint16_t kWidth = 320, kHeight = 240;
// Three clearly different values make a swapped colour channel fail the comparison.
constexpr uint8_t kRed = 20, kGreen = 200, kBlue = 60;

// The defaults match the format announced by serverInit, so they hold until the viewer asks for
// another one.
struct ClientFormat {
  uint8_t bitsPerPixel = 32;
  bool bigEndian = false;
  uint8_t redShift = 16, greenShift = 8, blueShift = 0;
};

// RFB integers are big-endian: 320 goes out as 00 00 01 40.
void put32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

Bytes serverInit() {
  Bytes out;
  put16(out, kWidth);
  put16(out, kHeight);
  // In order: 32 bits per pixel, depth 24, little-endian, true colour, three 16-bit maxima of 255,
  // shifts 16, 8 and 0, and three bytes of padding.
  const Bytes format{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  out.insert(out.end(), format.begin(), format.end());
  const std::string name = "Pellimor Test";
  put32(out, static_cast<uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// Builds one raw rectangle over the whole desktop: 16 bytes of headers and 320 * 240 * 4 = 307200
// bytes of pixels. It writes four bytes per pixel, so it relies on a 32-bit format, which
// respond() checks.
Bytes solidUpdate(const ClientFormat& format) {
  Bytes out{0, 0};
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, kWidth);
  put16(out, kHeight);
  put32(out, 0);  // raw
  const uint32_t pixel = (uint32_t{kRed} << format.redShift) | (uint32_t{kGreen} << format.greenShift) |
                         (uint32_t{kBlue} << format.blueShift);
  uint8_t bytes[4];
  // With the default format the pixel is 0x0014C83C and goes out as 3C C8 14 00; a big-endian
  // viewer gets 00 14 C8 3C.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(pixel >> (format.bigEndian ? 24 - 8 * i : 8 * i));
  for (int i = 0; i < kWidth * kHeight; ++i) out.insert(out.end(), bytes, bytes + 4);
  return out;
}

// Needs four readable bytes from at; nothing checks the bounds.
uint32_t read32(const Bytes& b, std::size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Answers the viewer as far as the first update: SecurityResult, ServerInit,
// then one solid update per request; other messages are read and ignored.
asio::awaitable<void> respond(std::shared_ptr<ZanvoConnectionIO> stream, int* updatesSent, std::string* stage) {
  Bytes ok;
  put32(ok, 0);
  *stage = "sending SecurityResult";
  co_await stream->send(ok);
  *stage = "reading ClientInit";
  co_await stream->receiveExact(1);
  *stage = "sending ServerInit";
  co_await stream->send(serverInit());
  ClientFormat format;
  // The loop has no normal end. It is left when a read or send throws after the stream closes or
  // the task is cancelled, or at an unknown message.
  for (;;) {
    *stage = "reading a client message";
    const uint8_t type = (co_await stream->receiveExact(1))[0];
    *stage = "client message " + std::to_string(type);
    if (type == 0) {
      // Three padding bytes come first, so the 16-byte pixel format starts at m[3]: byte order is
      // at m[5] and the shifts follow the maxima at m[13] to m[15].
      Bytes m = co_await stream->receiveExact(19);
      format.bitsPerPixel = m[3];
      format.bigEndian = m[5] != 0;
      format.redShift = m[13];
      format.greenShift = m[14];
      format.blueShift = m[15];
      EXPECT_EQ(format.bitsPerPixel, 32);
    } else if (type == 2) {
      Bytes m = co_await stream->receiveExact(3);
      // The encodings, four bytes apiece, must be consumed to stay in step with the stream: a
      // count of 5 means 20 bytes. Their values do not matter, since the answer is raw.
      co_await stream->receiveExact(4u * ((m[1] << 8) | m[2]));
    } else if (type == 3) {
      co_await stream->receiveExact(9);
      // The incremental flag and the requested area are ignored; a full update is a valid picture
      // for this fixed desktop.
      co_await stream->send(solidUpdate(format));
      ++*updatesSent;
    } else if (type == 4) {
      co_await stream->receiveExact(7);
    } else if (type == 5) {
      co_await stream->receiveExact(5);
    } else if (type == 6) {
      Bytes m = co_await stream->receiveExact(7);
      // The text length follows three padding bytes, hence offset 3.
      co_await stream->receiveExact(read32(m, 3));
    } else {
      // The length of an unknown message is unknown as well, so the next message boundary cannot
      // be found and reading stops.
      ADD_FAILURE() << "unexpected client message " << int(type);
      co_return;
    }
  }
}

// Takes a screenshot of the root window and has convert print the centre pixel as text such as
// "20,200,60". A failing step gives nullopt, which the caller treats as not there yet and tries
// again.
std::optional<std::array<int, 3>> centrePixel(const std::string& display, const std::string& shot) {
  auto captured = testing::runProgram({testing::requireProgram("import", "imagemagick"), "-display", display, "-window",
                                       "root", shot},
                                      10s);
  if (!captured || captured->first != 0) return std::nullopt;
  auto info = testing::runProgram({testing::requireProgram("convert", "imagemagick"), shot, "-format",
                                   "%[fx:int(255*p{160,120}.r)],%[fx:int(255*p{160,120}.g)],%[fx:int(255*p{160,120}.b)]",
                                   "info:"},
                                  10s);
  if (!info || info->first != 0) return std::nullopt;
  std::smatch m;
  if (!std::regex_search(info->second, m, std::regex(R"((\d+),(\d+),(\d+))"))) return std::nullopt;
  return std::array<int, 3>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

TEST(VncViewerInterop, StandardViewerShowsOurFirstUpdate) {
  const auto xvfb = testing::requireProgram("Xvfb", "xvfb");
  const auto viewerProgram = testing::requireProgram("vncviewer", "tigervnc-viewer");
  if (xvfb.empty() || viewerProgram.empty() || testing::requireProgram("import", "imagemagick").empty()) return;
  testing::TemporaryDirectory dir;
  auto identity = DeviceIdentityStore::createEphemeral("Host Mac");
  // The host's own certificate is handed to the viewer as its CA, so the viewer can verify the
  // host without asking a user.
  const std::string caPath = (dir.path() / "host.pem").string();
  {
    FILE* f = std::fopen(caPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, identity->certificate().get());
    std::fclose(f);
  }
  // Xvfb picks a free display itself and writes its number to descriptor 3 once it is up, so
  // waiting for that line also waits for readiness.
  testing::ChildProcess xserver({xvfb, "-displayfd", "3", "-screen", "0", "320x240x24", "-nolisten", "tcp"},
                                (dir.path() / "xvfb.log").string(), true);
  auto displayNumber = xserver.readDisplayLine(10s);
  ASSERT_TRUE(displayNumber) << "Xvfb did not start";
  const std::string display = ":" + *displayNumber;

  IoContextMainActor loop;
  testing::LoopbackListener listener(loop.executor());
  // A private HOME keeps the user's own viewer settings out of the test.
  std::filesystem::create_directories(dir.path() / "home");
  testing::ChildProcess viewer({viewerProgram, "-SecurityTypes", "X509None", "-X509CA", caPath, "-FullScreen", "-Log",
                                "CConnection:stderr:100", "localhost::" + std::to_string(listener.port())},
                               (dir.path() / "viewer.log").string(), false,
                               {"DISPLAY=" + display, "HOME=" + (dir.path() / "home").string()});
  std::string hostOutcome = "pending";
  int updatesSent = 0;
  std::string stage = "not started";
  std::optional<std::array<int, 3>> seen;
  loop.run([&]() -> asio::awaitable<void> {
    auto socket = co_await listener.accept();
    auto stream = ZanvoConnectionIO::create(
        SocketConnection::makeAccepted(std::move(socket), ZanvoTLSParameters::makeVeNCryptServerParameters(identity)),
        "test.vencrypt-client");
    try {
      co_await stream->startAndWaitReady(10, nullptr, false);
      hostOutcome = "ready";
    } catch (const std::exception& e) {
      hostOutcome = e.what();
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // The responder runs beside the polling loop and shares its counters through pointers, so it
    // must finish before these locals go away.
    Task responder = Task::start(ex, respond(stream, &updatesSent, &stage));
    // The sleeps add up to 15 s at most, within the 30 s limit. Polling stops at an exact green of
    // 200; if that is never met, the last screenshot is judged with the tolerance below.
    for (int attempt = 0; attempt < 150 && !(seen && (*seen)[1] == kGreen); ++attempt) {
      co_await sleepFor(100ms);
      if (updatesSent == 0) continue;
      // This call is not awaited, so the responder stands still until both programs have ended.
      seen = centrePixel(display, (dir.path() / "shot.png").string());
    }
    // Closing ends a read the responder is waiting in, cancel covers other waits, and the wait
    // makes sure it is done with stage and updatesSent.
    co_await stream->close();
    responder.cancel();
    co_await responder.wait();
  }(), 30s);
  // The viewer is stopped first so that its log is complete when read.
  viewer.stop();
  std::ifstream viewerLog(dir.path() / "viewer.log");
  const std::string viewerOutput((std::istreambuf_iterator<char>(viewerLog)), std::istreambuf_iterator<char>());
  SCOPED_TRACE("vncviewer: " + viewerOutput);
  SCOPED_TRACE("responder stage: " + stage);
  EXPECT_EQ(hostOutcome, "ready");
  EXPECT_GE(updatesSent, 1);
  ASSERT_TRUE(seen) << "no screenshot";
  EXPECT_NEAR((*seen)[0], kRed, 2);
  EXPECT_NEAR((*seen)[1], kGreen, 2);
  EXPECT_NEAR((*seen)[2], kBlue, 2);
}

}  // namespace
}  // namespace zanvo
