#pragma once

#include "ZanvoCodec/CursorCodec.hpp"
#include "ZanvoCodec/FrameBuffer.hpp"
#include "ZanvoCodec/FrameRect.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoCodec/ZRLEDecoder.hpp"
#include "ZanvoRFB/RFBPixelFormat.hpp"
#include "ZanvoRFB/RFBRectangle.hpp"
#include "ZanvoRFB/RFBVideoCodec.hpp"
#include "ZanvoSupport/StrandActor.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zanvo {

/// A desktop size change seen in one update.
struct DecodedDesktopResize {
  int64_t width = 0;
  int64_t height = 0;
  /// ExtendedDesktopSize (true) or plain DesktopSize (false).
  bool isExtended = false;
  bool operator==(const DecodedDesktopResize&) const = default;
};

/// What one FramebufferUpdate decoded to.
struct DecodedRectangleBatch {
  struct FramebufferUpdate {
    /// The whole desktop after the update; immutable once handed out.
    FrameBuffer frame;
    std::vector<FrameRect> dirtyRects;
    bool operator==(const FramebufferUpdate&) const = default;
  };
  /// Present only without a video picture, with painted rectangles, and
  /// while the picture is trustworthy (no full baseline owed).
  std::optional<FramebufferUpdate> framebufferUpdate;
  std::optional<DecodedVideoFrame> videoFrame;
  std::vector<CursorImage> cursors;
  std::optional<DecodedDesktopResize> resizedTo;
  /// A plain DesktopSize happened and nothing repainted the whole desktop
  /// after it.
  bool needsFullRefreshAfterResize = false;
  /// The video decoder needs a keyframe and a refresh is to be asked now.
  bool needsVideoRefresh = false;
  std::optional<int32_t> videoRecoveryStatus;
  /// "Raw", "ZRLE", "H.264" or "HEVC" of the update's last such rectangle.
  std::optional<std::string> activeCodec;
  int64_t desktopWidth = 0;
  int64_t desktopHeight = 0;

  bool operator==(const DecodedRectangleBatch&) const = default;
};

/// The viewer's picture of the remote desktop: the lossless framebuffer, the
/// last video picture, the connection's ZRLE stream and its video decoder.
/// An actor whose strand lives on the CPU pool it is given, so decoding never
/// holds up the I/O threads. Callers await each call; one update is decoded
/// inside one call, with no suspension.
///
/// The framebuffer is handed out in batches as a shared picture; the worker
/// then paints into a private copy (see `FrameBuffer`), so a picture that was
/// handed out never changes.
class ClientFrameDecodeWorker final : public StrandActor,
                                      public std::enable_shared_from_this<ClientFrameDecodeWorker> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// Asks for a video refresh at most this often.
  static constexpr std::chrono::seconds videoRefreshInterval{1};

  /// Throws `CodecError::zlibInitializationFailed` when the inflate stream
  /// cannot be set up. `clock` replaces the monotonic clock (tests).
  static std::shared_ptr<ClientFrameDecodeWorker> create(const boost::asio::any_io_executor& cpuExecutor,
                                                         Clock clock = {});

  /// True only when the call switched decoding from off to on.
  boost::asio::awaitable<bool> setVideoDecodingEnabled(bool enabled);
  /// Decodes the rectangles of one update in order. Throws `CodecError`; the
  /// first error stops the update (earlier painting stays).
  boost::asio::awaitable<DecodedRectangleBatch> decode(std::vector<RFBEncodedRectangle> rectangles,
                                                       RFBPixelFormat pixelFormat);
  /// A black desktop of the ServerInit size; video state and limiter cleared.
  boost::asio::awaitable<void> resetForServerInit(int64_t width, int64_t height);
  boost::asio::awaitable<std::pair<int64_t, int64_t>> framebufferSize();
  /// The end of the run: the decoder session and the last picture go.
  boost::asio::awaitable<void> releaseVideoState();

  /// The same operations without the strand hop, for callers already on it
  /// (and table tests that drive one worker from one thread).
  bool setVideoDecodingEnabledNow(bool enabled);
  DecodedRectangleBatch decodeNow(const std::vector<RFBEncodedRectangle>& rectangles,
                                  const RFBPixelFormat& pixelFormat);
  void resetForServerInitNow(int64_t width, int64_t height);
  void releaseVideoStateNow();

  const FrameBuffer& framebuffer() const { return framebuffer_; }
  bool needsFullBaseline() const { return needsFullBaseline_; }
  VideoToolboxDecoder& videoDecoderForTesting() { return videoDecoder_; }

 private:
  struct RectangleDecodeState {
    std::vector<FrameRect> dirtyRects;
    std::optional<DecodedVideoFrame> videoFrame;
    std::vector<CursorImage> cursors;
    std::optional<DecodedDesktopResize> resizedTo;
    bool resizeAwaitingFullFrame = false;
    bool fullFrameAfterResize = false;
    std::optional<std::string> activeCodec;
    bool needsVideoRefresh = false;
    std::optional<int32_t> videoRecoveryStatus;
  };

  ClientFrameDecodeWorker(const boost::asio::any_io_executor& cpuExecutor, Clock clock);

  void decodeRectangle(const RFBEncodedRectangle& rectangle, const RFBPixelFormat& pixelFormat,
                       RectangleDecodeState& state);
  void decodeVideoRectangle(RFBVideoCodec codec, const Bytes& data, int64_t x, int64_t y, int64_t width,
                            int64_t height, RectangleDecodeState& state);
  void materializeVideoPicture();
  void prepareToPaint(const FrameRect& rect);
  void checkFullFrame(const FrameRect& rect, RectangleDecodeState& state);
  void resize(int64_t width, int64_t height, bool isExtended, RectangleDecodeState& state);

  Clock clock_;
  FrameBuffer framebuffer_;
  // Pictures come back here once the viewer has let go of them, so that
  // painting after a hand-out rewrites the picture before last, brought up to
  // date, instead of copying the whole screen. `previous_` names the picture
  // (by its pixels' address) that `framebuffer_` was equal to when it was
  // last made writable; `sinceTheSwap_` is what was painted since.
  class Returns;
  std::shared_ptr<Returns> returns_;
  const uint8_t* previous_ = nullptr;
  std::vector<FrameRect> sinceTheSwap_;
  std::optional<DecodedVideoFrame> lastVideoFrame_;
  ZRLEDecoder zrleDecoder_;
  VideoToolboxDecoder videoDecoder_;
  bool videoDecodingEnabled_ = true;
  bool needsFullBaseline_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastVideoRefresh_;
};

}  // namespace zanvo
