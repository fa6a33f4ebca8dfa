/*
 * Turns the rectangles of a framebuffer update into one batch for the viewer, on a strand that
 * owns all decoding state. Lossless rectangles are painted into a framebuffer, while a video
 * picture is held apart and copied into it when a later rectangle needs it. Pixel storage is
 * shared with the batches handed out, so painting first switches to a buffer nobody else holds,
 * reusing a returned one where possible. A flag withholds framebuffer updates while the local
 * picture is known to be out of step with the server, until a full-frame rectangle arrives.
 */
#include "ZanvoTransport/viewer/ClientFrameDecodeWorker.hpp"

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoCodec/RawCodec.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoRFB/RFBLimits.hpp"

#include <mutex>
#include <type_traits>
#include <variant>

namespace asio = boost::asio;

namespace zanvo {

/// Pixels of pictures the viewer has let go of, given back from whichever
/// thread let go last; the lock orders that thread's reads before the
/// worker's next writes.
class ClientFrameDecodeWorker::Returns {
 public:
  void give(Bytes bytes) {
    std::lock_guard lock(mutex_);
    // The worker asks for the picture before last, which usually comes back
    // last; one older is kept for a viewer that lets go out of order.
    if (returned_.size() >= 2) returned_.erase(returned_.begin());
    returned_.push_back(std::move(bytes));
  }
  /// The pixels at `address` of `size` bytes, if they have come back.
  std::optional<Bytes> take(const uint8_t* address, size_t size) {
    std::lock_guard lock(mutex_);
    for (auto it = returned_.begin(); it != returned_.end(); ++it) {
      // The address identifies one particular older picture. Another buffer of equal size would
      // not do, because the caller patches in just the areas changed since that picture.
      if (it->data() != address || it->size() != size) continue;
      Bytes bytes = std::move(*it);
      // The other returned buffers are older than the one found, or unrelated to it, so they are
      // freed.
      returned_.clear();
      return bytes;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> returned_;
};

std::shared_ptr<ClientFrameDecodeWorker> ClientFrameDecodeWorker::create(const asio::any_io_executor& cpuExecutor,
                                                                         Clock clock) {
  // An empty clock falls back to steady time; passing one in lets the caller control the refresh
  // limiter.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  // Shared ownership is required, since the public methods call shared_from_this.
  return std::shared_ptr<ClientFrameDecodeWorker>(new ClientFrameDecodeWorker(cpuExecutor, std::move(clock)));
}

ClientFrameDecodeWorker::ClientFrameDecodeWorker(const asio::any_io_executor& cpuExecutor, Clock clock)
    : StrandActor(cpuExecutor), clock_(std::move(clock)), returns_(std::make_shared<Returns>()) {}

namespace {

// Both arguments are taken by value so that they live in the coroutine frame. The lambdas capture
// a bare this and run later on the strand, when the caller's own reference may be gone.
template <class F>
asio::awaitable<std::invoke_result_t<F>> runOn(std::shared_ptr<ClientFrameDecodeWorker> keepAlive, F body) {
  (void)keepAlive;
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    body();
    co_return;
  } else {
    co_return body();
  }
}

}  // namespace

asio::awaitable<bool> ClientFrameDecodeWorker::setVideoDecodingEnabled(bool enabled) {
  return onStrand(runOn(shared_from_this(), [this, enabled] { return setVideoDecodingEnabledNow(enabled); }));
}

asio::awaitable<DecodedRectangleBatch> ClientFrameDecodeWorker::decode(std::vector<RFBEncodedRectangle> rectangles,
                                                                       RFBPixelFormat pixelFormat) {
  return onStrand(runOn(shared_from_this(), [this, rectangles = std::move(rectangles), pixelFormat] {
    return decodeNow(rectangles, pixelFormat);
  }));
}

asio::awaitable<void> ClientFrameDecodeWorker::resetForServerInit(int64_t width, int64_t height) {
  return onStrand(runOn(shared_from_this(), [this, width, height] { resetForServerInitNow(width, height); }));
}

asio::awaitable<std::pair<int64_t, int64_t>> ClientFrameDecodeWorker::framebufferSize() {
  return onStrand(runOn(shared_from_this(), [this] { return std::make_pair(framebuffer_.width(), framebuffer_.height()); }));
}

asio::awaitable<void> ClientFrameDecodeWorker::releaseVideoState() {
  return onStrand(runOn(shared_from_this(), [this] { releaseVideoStateNow(); }));
}

bool ClientFrameDecodeWorker::setVideoDecodingEnabledNow(bool enabled) {
  // Returns true just for a switch from off to on, the case in which the caller has to ask for a
  // full picture. Repeating the current setting keeps the decoder intact.
  if (enabled == videoDecodingEnabled_) return false;
  videoDecodingEnabled_ = enabled;
  videoDecoder_.invalidate();
  // The stream was interrupted, so the framebuffer can no longer be assumed to match the server's.
  needsFullBaseline_ = true;
  // Enabling stamps the limiter: the resume itself asks for a full picture,
  // so a keyframe complaint right after it must not ask again.
  if (enabled) {
    lastVideoRefresh_ = clock_();
  } else {
    lastVideoRefresh_.reset();
  }
  return enabled;
}

void ClientFrameDecodeWorker::resetForServerInitNow(int64_t width, int64_t height) {
  videoDecoder_.invalidate();
  lastVideoFrame_.reset();
  framebuffer_ = FrameBuffer(width, height, 0, 0, 0);
  // Without a previous address the next swap makes a full copy, so rectangles recorded for the old
  // buffer are not applied to this one.
  previous_ = nullptr;
  // A new connection starts from a blank picture that incremental rectangles may build on, so
  // there is nothing to wait for.
  needsFullBaseline_ = false;
  lastVideoRefresh_.reset();
}

void ClientFrameDecodeWorker::releaseVideoStateNow() {
  videoDecoder_.invalidate();
  // The video picture is dropped without being copied, which leaves the framebuffer at its last
  // lossless content.
  lastVideoFrame_.reset();
}

DecodedRectangleBatch ClientFrameDecodeWorker::decodeNow(const std::vector<RFBEncodedRectangle>& rectangles,
                                                         const RFBPixelFormat& pixelFormat) {
  RectangleDecodeState state;
  for (const auto& rectangle : rectangles) decodeRectangle(rectangle, pixelFormat, state);
  DecodedRectangleBatch batch;
  // Read after the whole update: a full-frame rectangle anywhere in it
  // restores trust in the picture.
  if (!state.videoFrame && !state.dirtyRects.empty() && !needsFullBaseline_) {
    // The batch shares storage with the framebuffer, and that is what makes prepareToPaint switch
    // buffers before the next paint.
    batch.framebufferUpdate = DecodedRectangleBatch::FramebufferUpdate{framebuffer_, std::move(state.dirtyRects)};
  }
  batch.videoFrame = std::move(state.videoFrame);
  batch.cursors = std::move(state.cursors);
  batch.resizedTo = state.resizedTo;
  // Compares the two marks after the whole update, so a resize followed by a full rectangle in the
  // same update needs no extra request.
  batch.needsFullRefreshAfterResize = state.resizeAwaitingFullFrame && !state.fullFrameAfterResize;
  batch.needsVideoRefresh = state.needsVideoRefresh;
  batch.videoRecoveryStatus = state.videoRecoveryStatus;
  batch.activeCodec = std::move(state.activeCodec);
  batch.desktopWidth = framebuffer_.width();
  batch.desktopHeight = framebuffer_.height();
  return batch;
}

void ClientFrameDecodeWorker::materializeVideoPicture() {
  if (!lastVideoFrame_) return;
  // Lossless rectangles paint over the picture the viewer last saw.
  FrameBuffer picture = lastVideoFrame_->materializeFrameBuffer();
  // Replaced after the conversion has succeeded. If that throws, the framebuffer and the video
  // picture are both untouched, which resize relies on.
  framebuffer_ = std::move(picture);
  previous_ = nullptr;
  lastVideoFrame_.reset();
}

// Must run before each write to the framebuffer. It alternates between two buffers, so a viewer
// still reading the last picture does not see it change, and a full copy is avoided when the older
// buffer has come back.
void ClientFrameDecodeWorker::prepareToPaint(const FrameRect& rect) {
  // Past this many rectangles a whole copy is as cheap as the bookkeeping.
  constexpr size_t maxRects = 256;
  if (!framebuffer_.ownsStorageExclusively()) {
    const int64_t width = framebuffer_.width(), height = framebuffer_.height();
    std::optional<Bytes> back = returns_->take(previous_, size_t(4 * width * height));
    const bool returned = back.has_value();
    if (!returned) back = Bytes(framebuffer_.pixels().begin(), framebuffer_.pixels().end());
    // The callback holds a weak reference, so a picture that outlives the worker simply frees its
    // pixels.
    FrameBuffer writable(width, height, std::move(*back), [returns = std::weak_ptr<Returns>(returns_)](Bytes bytes) {
      if (auto r = returns.lock()) r->give(std::move(bytes));
    });
    if (returned) {
      // The returned buffer is one swap behind. If two rectangles were painted since then, copying
      // those two brings it level with the current picture.
      for (const FrameRect& changed : sinceTheSwap_) writable.copyRegionFrom(framebuffer_, changed);
    }
    previous_ = framebuffer_.data();
    framebuffer_ = std::move(writable);
    sinceTheSwap_.clear();
  }
  // Recorded before the paint: a rectangle that fails half-way has changed.
  const FrameRect all = framebuffer_.bounds();
  // With 256 entries recorded, the list collapses to one rectangle covering everything, and the
  // next check stops it from growing again.
  if (sinceTheSwap_.size() >= maxRects) sinceTheSwap_.assign(1, all);
  if (sinceTheSwap_.size() == 1 && sinceTheSwap_.front() == all) return;
  if (const auto inside = all.intersection(rect)) sinceTheSwap_.push_back(*inside);
}

// A rectangle starting at 0,0 with exactly the framebuffer's size replaces every pixel, so
// whatever was stale before no longer matters.
void ClientFrameDecodeWorker::checkFullFrame(const FrameRect& rect, RectangleDecodeState& state) {
  if (rect.x != 0 || rect.y != 0 || rect.width != framebuffer_.width() || rect.height != framebuffer_.height()) return;
  needsFullBaseline_ = false;
  if (state.resizeAwaitingFullFrame) state.fullFrameAfterResize = true;
}

void ClientFrameDecodeWorker::decodeRectangle(const RFBEncodedRectangle& rectangle, const RFBPixelFormat& pixelFormat,
                                              RectangleDecodeState& state) {
  const auto& h = rectangle.header;
  const FrameRect rect{h.x, h.y, h.width, h.height};
  using P = RFBRectanglePayload;
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, P::Raw>) {
          // The picture must be brought in before the paint, or the rectangle would land on pixels
          // older than the video the viewer last saw.
          materializeVideoPicture();
          state.videoFrame.reset();
          prepareToPaint(rect);
          RawCodec::decode(payload.data, framebuffer_, rect, pixelFormat);
          state.activeCodec = "Raw";
          state.dirtyRects.push_back(rect);
          checkFullFrame(rect, state);
        } else if constexpr (std::is_same_v<T, P::ZRLE>) {
          materializeVideoPicture();
          state.videoFrame.reset();
          prepareToPaint(rect);
          zrleDecoder_.decode(payload.data, framebuffer_, rect, pixelFormat);
          state.activeCodec = "ZRLE";
          state.dirtyRects.push_back(rect);
          checkFullFrame(rect, state);
        } else if constexpr (std::is_same_v<T, P::CopyRect>) {
          materializeVideoPicture();
          state.videoFrame.reset();
          // No full-frame check follows for a copy, even one of full size: it moves pixels already
          // held here, and stale ones stay stale.
          prepareToPaint(rect);
          framebuffer_.copyRect(payload.srcX, payload.srcY, rect);
          state.dirtyRects.push_back(rect);
        } else if constexpr (std::is_same_v<T, P::VideoFrame>) {
          decodeVideoRectangle(payload.codec, payload.data, h.x, h.y, h.width, h.height, state);
        } else if constexpr (std::is_same_v<T, P::Cursor>) {
          state.cursors.push_back(CursorCodec::decode(payload.pixels, payload.bitmask,
                                                      CursorDescriptor{h.width, h.height, h.x, h.y}, pixelFormat));
        } else if constexpr (std::is_same_v<T, P::ExtendedDesktopSize>) {
          resize(h.width, h.height, true, state);
        } else if constexpr (std::is_same_v<T, P::DesktopSize>) {
          resize(h.width, h.height, false, state);
        } else {
          // Nothing to decode for the end marker. A new payload kind without its own branch fails
          // to compile here.
          static_assert(std::is_same_v<T, P::LastRect>);
        }
      },
      rectangle.payload.value);
}

void ClientFrameDecodeWorker::resize(int64_t width, int64_t height, bool isExtended, RectangleDecodeState& state) {
  // Empty sizes are ignored, and a repeated announcement of the current size returns before any
  // decoder state is lost.
  if (width == 0 || height == 0) return;
  if (width == framebuffer_.width() && height == framebuffer_.height()) return;
  if (lastVideoFrame_) {
    try {
      materializeVideoPicture();
    } catch (const CodecError&) {
      // The resize goes ahead on the last lossless picture.
    }
  }
  videoDecoder_.invalidate();
  lastVideoFrame_.reset();
  state.videoFrame.reset();
  framebuffer_ = framebuffer_.resizedPreservingOverlap(width, height);
  previous_ = nullptr;
  state.resizedTo = DecodedDesktopResize{width, height, isExtended};
  // The plain form makes the batch ask for a full refresh unless a full-frame rectangle follows in
  // the same update; the extended form does not.
  if (!isExtended) {
    state.resizeAwaitingFullFrame = true;
    state.fullFrameAfterResize = false;
  }
  // Earlier rectangles were measured in the old size, so one covering the new desktop replaces
  // them.
  state.dirtyRects.assign(1, FrameRect{0, 0, width, height});
}

void ClientFrameDecodeWorker::decodeVideoRectangle(RFBVideoCodec codec, const Bytes& data, int64_t x, int64_t y,
                                                   int64_t width, int64_t height, RectangleDecodeState& state) {
  // Video has to cover the framebuffer exactly; a partial picture or one for an outdated size is
  // rejected.
  if (x != 0 || y != 0 || width != framebuffer_.width() || height != framebuffer_.height()) {
    throw CodecError::invalidRectangle(x, y, width, height, framebuffer_.width(), framebuffer_.height());
  }
  const RFBLimits limits;
  // Parsed even while decoding is off, so a malformed packet raises its error in both modes.
  const EncodedVideoFrame packet = VideoPacketWireCodec::decode(data, codec, limits);
  if (!videoDecodingEnabled_) {
    // The server now assumes a picture that was not decoded here, so later lossless rectangles
    // cannot be shown on top of the old one.
    needsFullBaseline_ = true;
    return;
  }
  std::optional<DecodedVideoFrame> picture;
  try {
    picture.emplace(videoDecoder_.decodePixelBuffer(packet, width, height, limits));
  } catch (const CodecError& e) {
    if (e.kind() != CodecError::Kind::videoDecoderNeedsKeyframe) throw;
    needsFullBaseline_ = true;
    const auto now = clock_();
    // Within the interval a missing keyframe is passed over silently, so a run of undecodable
    // packets leads to one request rather than one per packet.
    if (lastVideoRefresh_ && now - *lastVideoRefresh_ < videoRefreshInterval) return;
    lastVideoRefresh_ = now;
    state.needsVideoRefresh = true;
    state.videoRecoveryStatus = e.status();
    return;
  }
  needsFullBaseline_ = false;
  // A decoded picture ends the outage, and clearing the stamp lets the next failure ask at once.
  lastVideoRefresh_.reset();
  // The framebuffer is not updated here. The copy is put off until a lossless rectangle or a
  // resize needs it, so pure video playback skips that cost.
  lastVideoFrame_ = *picture;
  state.videoFrame = std::move(picture);
  // The picture covers everything painted earlier in this update.
  state.dirtyRects.clear();
  state.activeCodec = std::string(displayName(codec));
  if (state.resizeAwaitingFullFrame) state.fullFrameAfterResize = true;
}

}  // namespace zanvo
