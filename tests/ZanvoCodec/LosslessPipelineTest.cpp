// Captured frames through the whole lossless path: damage detection, ZRLE
// encoding over one deflate stream, RFB rectangle wire bytes, the viewer's
// incremental parser fed in odd-sized chunks, and ZRLE decoding over one
// inflate stream into the viewer's picture.
#include <gtest/gtest.h>

#include <random>

#include "FrameLoader.hpp"
#include "ZRLETestSupport.hpp"
#include "ZanvoCodec/TileDamageDetector.hpp"
#include "ZanvoCodec/ZRLEDecoder.hpp"
#include "ZanvoCodec/ZRLEEncoder.hpp"
#include "ZanvoRFB/RFBIncrementalParser.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "support/TestEnvironment.hpp"

namespace zanvo {
namespace {

// The encoder, the parser and the decoder are all given this one format, so a picture mismatch
// cannot come from the two ends disagreeing on pixel layout.
const RFBPixelFormat& canonicalFormat() { return RFBPixelFormat::bgrx32LittleEndian; }

// The detector and the encoder carry state from one update to the next, so one Host must see a
// sequence's frames in order, and what it sends must reach a single Viewer in that same order.
class Host {
 public:
  /// The wire bytes of one update carrying the frame's dirty rectangles.
  Bytes update(const FrameBuffer& frame, size_t& rectangleCount) {
    std::vector<RFBEncodedRectangle> rectangles;
    for (const FrameRect& r : detector_.detectDirtyRects(frame, FrameDamageHints::unknown())) {
      RFBEncodedRectangle rect{RFBRectangleHeader(uint16_t(r.x), uint16_t(r.y), uint16_t(r.width), uint16_t(r.height),
                                                  RFBEncoding::zrle),
                               RFBRectanglePayload::ZRLE{encoder_.encode(frame, r, canonicalFormat())}};
      rectangles.push_back(std::move(rect));
    }
    // Counts rectangles, not messages, because the encoder may spread them over several messages;
    // `receive` counts the same way, so the two numbers can be compared.
    rectangleCount = rectangles.size();
    const auto messages = RFBWireCodec::encodeFramebufferUpdates(rectangles, 4096);
    Bytes wire;
    for (const auto& m : messages) wire.insert(wire.end(), m.begin(), m.end());
    return wire;
  }

 private:
  TileDamageDetector detector_{64};
  ZRLEEncoder encoder_{4};
};

// The receive buffer, the half-read update and the decoder all outlive a call to `receive`, which
// lets a message be cut at any byte.
class Viewer {
 public:
  Viewer(int64_t width, int64_t height) : picture_(width, height, 0, 0, 0) {}

  /// Feeds the bytes in chunks of varying size and paints every update.
  size_t receive(const Bytes& wire, std::mt19937& rng) {
    size_t painted = 0;
    for (size_t at = 0; at < wire.size();) {
      // Draws 1 to 5000 bytes, capped at what is left: with 3 bytes left, at most 3. It is never
      // zero, so the loop always advances.
      const size_t chunk = std::min<size_t>(wire.size() - at, 1 + rng() % 5000);
      buffer_.append(ByteView(wire.data() + at, chunk));
      at += chunk;
      // One chunk may finish one message and start another, so parsing repeats until no message
      // comes back, and only then are more bytes appended.
      while (auto message = RFBIncrementalParser::parseServerMessage(buffer_, pending_, canonicalFormat(), limits_,
                                                                     RFBCutTextEncoding::utf8)) {
        const auto* update = std::get_if<RFBServerMessage::FramebufferUpdate>(&message->value);
        if (update == nullptr) {
          ADD_FAILURE() << "unexpected message";
          continue;
        }
        for (const auto& rect : update->rectangles) {
          const auto* zrle = rect.payload.as<RFBRectanglePayload::ZRLE>();
          if (zrle == nullptr) {
            ADD_FAILURE() << "unexpected rectangle";
            continue;
          }
          const FrameRect r{rect.header.x, rect.header.y, rect.header.width, rect.header.height};
          // Rectangles must be decoded in arrival order with none skipped, since each continues
          // the inflate state left by the one before.
          decoder_.decode(zrle->data, picture_, r, canonicalFormat());
          ++painted;
        }
      }
    }
    // Nothing may be left over once an update's bytes are in. An unchanged frame gives an empty
    // `wire`, which skips the loop and returns 0.
    EXPECT_TRUE(buffer_.empty());
    EXPECT_FALSE(pending_);
    return painted;
  }

  const FrameBuffer& picture() const { return picture_; }

 private:
  RFBLimits limits_;
  RFBReceiveBuffer buffer_{size_t(RFBLimits{}.maxBufferedStreamBytes)};
  std::optional<RFBFramebufferUpdateProgress> pending_;
  ZRLEDecoder decoder_;
  FrameBuffer picture_;
};

// Needs at least one frame, all of the same size, since the first sizes the viewer. The fixed seed
// makes the chunk cuts repeat from run to run. A wrong picture ends the sequence, because later
// updates only build on it.
void runSequence(const std::vector<FrameBuffer>& frames, const char* name) {
  Host host;
  Viewer viewer(frames.front().width(), frames.front().height());
  std::mt19937 rng(42);
  for (size_t i = 0; i < frames.size(); ++i) {
    size_t sent = 0;
    const Bytes wire = host.update(frames[i], sent);
    EXPECT_EQ(viewer.receive(wire, rng), sent) << name << " frame " << i;
    ASSERT_EQ(viewer.picture(), frames[i]) << name << " frame " << i;
  }
}

TEST(LosslessPipeline, DesktopFramesArriveBitExact) {
  const auto folder = testing::framesDir();
  std::vector<FrameBuffer> frames;
  for (const char* stem : {"typing-00", "typing-01", "scroll-00", "scroll-01", "typing-02"}) {
    auto loaded = tools::loadPNG(folder / (std::string(stem) + ".png"));
    ASSERT_TRUE(loaded) << "missing frame " << stem << " in " << folder;
    frames.emplace_back(loaded->width, loaded->height, std::move(loaded->bgrx));
  }
  ASSERT_EQ(frames.front().width(), 1920);
  ASSERT_EQ(frames.front().height(), 1080);
  runSequence(frames, "desktop");
}

TEST(LosslessPipeline, SyntheticSequencesOfOddSizesArriveBitExact) {
  // The sizes straddle the 64-pixel tile: 65 leaves a one-pixel column, 63 falls one row short,
  // and 130 by 200 leaves 2 columns and 8 rows.
  for (auto [w, h] : {std::pair<int64_t, int64_t>{1, 1}, {65, 63}, {130, 200}}) {
    std::vector<FrameBuffer> frames;
    for (uint32_t i = 0; i < 4; ++i) {
      FrameBuffer f = testing::mixedFrame(w, h, i / 2);  // pairs of equal frames: the second sends nothing
      // `i / 2` runs 0, 0, 1, 1, so this one pixel in the bottom-right corner is what can set the
      // last frame apart from the third.
      if (i == 3) f.setPixel(w - 1, h - 1, 1, 2, 3, 255);
      frames.push_back(std::move(f));
    }
    runSequence(frames, "synthetic");
  }
}

}  // namespace
}  // namespace zanvo
