// The session view's and heads-up display's rules as tables: content size,
// host name and input flag, zoom and pan for the canvas, clipboard rules,
// which controls show, the details texts and the layout choice.
#include "Pellimor/ui/viewer/SessionViewState.hpp"

#include "ZanvoCodec/PixelBuffer.hpp"

#include <gtest/gtest.h>

namespace pellimor {
namespace {

using zanvo::ClipboardPolicy;
using zanvo::FileTransferPolicy;
using State = ViewerConnectionState;

// The pixel buffer is always 64 by 32, whatever target size is asked for. A test expecting 1920 by
// 1080 therefore proves that the target size is read and not the size of the buffer.
zanvo::DecodedVideoFrame videoFrame(int64_t targetWidth, int64_t targetHeight) {
  auto pixels = zanvo::PixelBuffer::create(64, 32, zanvo::kPixelFormatBGRA);
  return zanvo::DecodedVideoFrame{zanvo::SendablePixelBuffer(pixels), targetWidth, targetHeight};
}

// Sets the desktop size only; the other metrics keep their defaults, which the details test also
// depends on.
zanvo::SessionMetrics desktop(int64_t width, int64_t height) {
  zanvo::SessionMetrics metrics;
  metrics.desktopWidth = width;
  metrics.desktopHeight = height;
  return metrics;
}

// The sources are tried in a fixed order, and a framebuffer with either side at zero is skipped as
// a whole. A 0 by 600 one gives 1024 by 768 from the metrics, not a mix of both. With no source at
// all the size is 0 by 0.
TEST(SessionViewState, ContentSizeTakesTheVideoFrameThenAFramebufferWithSidesThenTheMetrics) {
  struct Case {
    const char* what;
    std::optional<zanvo::FrameBuffer> framebuffer;
    std::optional<zanvo::DecodedVideoFrame> video;
    zanvo::SessionMetrics metrics;
    CanvasSize expected;
  };
  const Case cases[] = {
      {"video beats a framebuffer of another size", zanvo::FrameBuffer(800, 600, 0, 0, 0), videoFrame(1920, 1080),
       desktop(1024, 768), {1920, 1080}},
      {"framebuffer", zanvo::FrameBuffer(800, 600, 0, 0, 0), std::nullopt, desktop(1024, 768), {800, 600}},
      {"zero-width framebuffer falls back", zanvo::FrameBuffer(0, 600, 0, 0, 0), std::nullopt, desktop(1024, 768),
       {1024, 768}},
      {"zero-height framebuffer falls back", zanvo::FrameBuffer(800, 0, 0, 0, 0), std::nullopt, desktop(1280, 720),
       {1280, 720}},
      {"nothing yet", std::nullopt, std::nullopt, desktop(0, 0), {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionViewState::remoteContentSize(c.framebuffer, c.video, c.metrics), c.expected) << c.what;
  }
}

// Only the pan is dropped when there is no content. The zoom of 3 is kept, so it still applies
// once the first picture arrives.
TEST(SessionViewState, ZeroContentSizeGivesZeroPanWhateverTheViewportHolds) {
  ViewportTransform zoomed;
  zoomed.committedScale = 3;
  zoomed.committedPan = {200, -150};
  const auto none = SessionViewState::canvasViewport(zoomed, {800, 600}, {0, 0});
  EXPECT_EQ(none.zoomScale, 3);
  EXPECT_EQ(none.panOffset, (CanvasSize{0, 0}));
  // With content, the same viewport pans (within its limit).
  const auto some = SessionViewState::canvasViewport(zoomed, {800, 600}, {1600, 1200});
  EXPECT_EQ(some.panOffset, (CanvasSize{200, -150}));
}

// A connecting state already holds "Studio", but the name is not taken from it: every state other
// than connected reads "Remote" and refuses input. Within a connected state the input flag is
// passed on as it is.
TEST(SessionViewState, HostNameAndInputFlagComeOnlyFromAConnectedState) {
  struct Case {
    State state;
    std::string name;
    bool input;
  };
  const Case cases[] = {
      {State::connected("Studio", zanvo::ZanvoPlatform::macOS, true), "Studio", true},
      {State::connected("Studio", zanvo::ZanvoPlatform::macOS, false), "Studio", false},
      {State::connecting("Studio"), "Remote", false},
      {State::failed("gone"), "Remote", false},
      {State::disconnected(), "Remote", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionViewState::hostName(c.state), c.name);
    EXPECT_EQ(SessionViewState::remoteInputAllowed(c.state), c.input) << c.name;
  }
}

// Sending and receiving are judged apart. Received text is written only under bidirectional, and
// only when there is some: an empty string is treated like no text, so it does not replace what
// the local clipboard holds.
TEST(SessionViewState, ClipboardIsWatchedUnlessOffAndWrittenOnlyUnderBidirectional) {
  struct Case {
    ClipboardPolicy policy;
    std::optional<std::string> received;
    bool watch, write;
  };
  const Case cases[] = {
      {ClipboardPolicy::off, "text", false, false},
      {ClipboardPolicy::viewerToServer, "text", true, false},
      {ClipboardPolicy::bidirectional, "text", true, true},
      {ClipboardPolicy::bidirectional, "", true, false},
      {ClipboardPolicy::bidirectional, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    // The cast is there for the failure message, since a scoped enum cannot be streamed directly.
    EXPECT_EQ(SessionViewState::shouldWatchLocalClipboard(c.policy), c.watch) << int(c.policy);
    EXPECT_EQ(SessionViewState::shouldWriteReceivedClipboard(c.policy, c.received), c.write)
        << int(c.policy) << " " << c.received.value_or("<none>");
  }
}

// A common starting point from which each test changes just the inputs it is about. Fields not set
// here keep the defaults of HUDInputs.
HUDInputs connectedHUD() {
  HUDInputs in;
  in.hostName = "Studio";
  in.remoteInputAllowed = true;
  in.canShowFiles = true;
  return in;
}

// The display control needs at least two displays, so zero and one both hide it. Clipboard shows
// for either direction. Files needs a policy that allows transfers and also canShowFiles, which is
// why the last row hides it under readWrite.
TEST(HUDState, ControlsShowOnlyForTheFeaturesTheSessionHas) {
  struct Case {
    const char* what;
    std::size_t displays;
    bool codec;
    ClipboardPolicy clipboard;
    FileTransferPolicy files;
    bool canShowFiles;
    // These four are the expected results and follow the inputs by position. Every row must keep
    // this order, because a swapped pair of flags would still compile.
    bool showDisplays, showVideo, showClipboard, showFiles;
  };
  const Case cases[] = {
      {"bare session", 1, false, ClipboardPolicy::off, FileTransferPolicy::disabled, true, false, false, false, false},
      {"no display", 0, false, ClipboardPolicy::off, FileTransferPolicy::disabled, true, false, false, false, false},
      {"two displays", 2, false, ClipboardPolicy::off, FileTransferPolicy::disabled, true, true, false, false, false},
      {"codec control", 1, true, ClipboardPolicy::off, FileTransferPolicy::disabled, true, false, true, false, false},
      {"clipboard one way", 1, false, ClipboardPolicy::viewerToServer, FileTransferPolicy::disabled, true, false,
       false, true, false},
      {"clipboard both ways", 3, false, ClipboardPolicy::bidirectional, FileTransferPolicy::disabled, true, true,
       false, true, false},
      {"download only", 1, false, ClipboardPolicy::off, FileTransferPolicy::downloadOnly, true, false, false, false,
       true},
      {"read write", 1, false, ClipboardPolicy::off, FileTransferPolicy::readWrite, true, false, false, false, true},
      {"files but no sheet", 1, false, ClipboardPolicy::off, FileTransferPolicy::readWrite, false, false, false, false,
       false},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each row keep one case from leaking into the next.
    HUDInputs in = connectedHUD();
    in.remoteDisplayCount = c.displays;
    in.supportsVideoCodecControl = c.codec;
    in.clipboardPolicy = c.clipboard;
    in.filePolicy = c.files;
    in.canShowFiles = c.canShowFiles;
    const auto hud = HUDState::make(in);
    EXPECT_EQ(hud.showDisplays, c.showDisplays) << c.what;
    EXPECT_EQ(hud.showVideoQuality, c.showVideo) << c.what;
    EXPECT_EQ(hud.showClipboard, c.showClipboard) << c.what;
    EXPECT_EQ(hud.showFiles, c.showFiles) << c.what;
  }
}

TEST(HUDState, FitToWindowShowsOnlyPastTheSnapWithTheZoomLabel) {
  struct Case {
    double committed, gesture;
    bool zoomed;
    const char* label;
  };
  const Case cases[] = {
      {1, 1, false, "1.0\u00D7"},
      {1.01, 1, false, "1.0\u00D7"},
      {1.5, 1, true, "1.5\u00D7"},
      {2, 1.25, true, "2.5\u00D7"},
      {3, 2, true, "4.0\u00D7"},
  };
  for (const auto& c : cases) {
    HUDInputs in = connectedHUD();
    in.viewport.committedScale = c.committed;
    in.viewport.gestureScale = c.gesture;
    const auto hud = HUDState::make(in);
    EXPECT_EQ(hud.showFitToWindow, c.zoomed) << c.committed << " × " << c.gesture;
    EXPECT_EQ(hud.zoomLabel, c.label);
  }
}

// A round trip of zero or less means no measurement and gives no line. Other values round to the
// nearest millisecond with halves going up: 12.5 becomes 13, where rounding halves to even would
// give 12, and 0.5 becomes 1 rather than a latency of 0.
TEST(HUDState, DetailsLinesReadTheMetrics) {
  struct Case {
    double rtt;
    std::optional<std::string> latency;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {-3, std::nullopt},
      {12.5, "Latency: 13 ms"},
      {12.49, "Latency: 12 ms"},
      {0.5, "Latency: 1 ms"},
      {250, "Latency: 250 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(HUDState::latencyLine(c.rtt), c.latency) << c.rtt;

  HUDInputs in = connectedHUD();
  in.metrics.activeCodec = "H.264";
  // Before any desktop size is known, the resolution line is still present and reads zero by zero,
  // whereas the latency line is left out.
  const auto empty = HUDState::make(in);
  EXPECT_EQ(empty.videoLine, "Video: H.264");
  EXPECT_EQ(empty.resolutionLine, "Resolution: 0 \u00D7 0");
  EXPECT_FALSE(empty.latencyLine);
  // This replaces the whole metrics object, so the "H.264" set above is lost and the video line
  // reads "ZRLE". The round trip time has to be set after it for the same reason.
  in.metrics = desktop(2560, 1440);
  in.metrics.lastFenceRTTMs = 12.5;
  const auto known = HUDState::make(in);
  EXPECT_EQ(known.videoLine, "Video: ZRLE");
  EXPECT_EQ(known.resolutionLine, "Resolution: 2560 \u00D7 1440");
  EXPECT_EQ(known.latencyLine, "Latency: 13 ms");
}

// Every input here is moved away from the connected starting point, and two of them turn around on
// the way: refused input shows the view-only mark, and reduced motion switches animation off.
TEST(HUDState, ViewOnlyBannerPillAndSurfacesFollowTheirInputs) {
  HUDInputs in = connectedHUD();
  in.remoteInputAllowed = false;
  in.collapsed = true;
  in.controlError = "Display switch failed";
  in.reduceMotion = true;
  in.reduceTransparency = true;
  const auto hud = HUDState::make(in);
  EXPECT_TRUE(hud.showViewOnly);
  EXPECT_TRUE(hud.collapsed);
  EXPECT_EQ(hud.banner, "Display switch failed");
  EXPECT_EQ(hud.pillAccessibleName, "Show controls for Studio");
  EXPECT_FALSE(hud.animated);
  EXPECT_TRUE(hud.opaqueSurfaces);

  // The untouched inputs must give the opposite results, which shows that the flags above follow
  // their inputs and are not constant.
  const auto plain = HUDState::make(connectedHUD());
  EXPECT_FALSE(plain.showViewOnly);
  EXPECT_FALSE(plain.banner);
  EXPECT_TRUE(plain.animated);
  EXPECT_FALSE(plain.opaqueSurfaces);
}

// The first width is what is available and the second what the wide layout needs. An exact fit of
// 600 in 600 still counts as wide, and one unit less switches to compact.
TEST(HUDState, TheWideLayoutOnlyWhenItFits) {
  EXPECT_EQ(HUDState::layoutFor(600, 600), HUDState::Layout::wide);
  EXPECT_EQ(HUDState::layoutFor(900, 600), HUDState::Layout::wide);
  EXPECT_EQ(HUDState::layoutFor(599, 600), HUDState::Layout::compact);
}

}  // namespace
}  // namespace pellimor
