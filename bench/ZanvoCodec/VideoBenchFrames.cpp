/*
 * Builds the pictures for the video benchmarks as 4-byte BGRA pixel buffers and flattens them to
 * raw bytes. Motion pictures are computed from the frame index alone, so equal arguments give
 * equal pixels; the other contents are assembled from corpus pictures picked by stem prefix. Each
 * buffer is locked while its pixels are touched and unlocked before it is handed on, and rows are
 * addressed through bytesPerRow, which may exceed width × 4.
 */
#include "VideoBenchFrames.hpp"

#include <algorithm>
#include <cstring>

#include "FrameLoader.hpp"

namespace zanvo::bench {

namespace {

// Fills width × height with corpus pictures side by side at their own pixel
// size (four 1080p desktops make one 2160p desktop), starting at `first` and
// taking the next picture for each tile; a 1080p target is one picture.
std::shared_ptr<PixelBuffer> tiled(const std::vector<tools::LoadedFrame>& corpus, size_t first, int64_t width,
                                   int64_t height) {
  auto buffer = PixelBuffer::create(width, height, kPixelFormatBGRA);
  buffer->lockBaseAddress(PixelBufferLockFlags::readWrite);
  const int64_t tileW = corpus[0].width, tileH = corpus[0].height;
  // Rounds up so that a partly visible column counts. For 3840 × 2160 with 1920 × 1080 tiles there
  // are 2 columns, and the tile at y = 1080, x0 = 1920 takes picture first + 1 * 2 + 1 = first +
  // 3, modulo the corpus size.
  const int64_t columns = (width + tileW - 1) / tileW;
  for (int64_t y = 0; y < height; ++y) {
    uint8_t* row = buffer->baseAddress() + y * buffer->bytesPerRow();
    for (int64_t x0 = 0; x0 < width; x0 += tileW) {
      const auto& source = corpus[(first + size_t((y / tileH) * columns + x0 / tileW)) % corpus.size()];
      // The tile size comes from corpus[0]; a shorter picture repeats its last row instead of
      // being read past its end.
      const int64_t sy = std::min(y % tileH, source.height - 1);
      const int64_t n = std::min({tileW, width - x0, source.width});
      std::memcpy(row + x0 * 4, source.bgrx.data() + sy * source.width * 4, size_t(n * 4));
    }
  }
  buffer->unlockBaseAddress(PixelBufferLockFlags::readWrite);
  return buffer;
}

std::shared_ptr<PixelBuffer> motion(int64_t width, int64_t height, int index) {
  auto buffer = PixelBuffer::create(width, height, kPixelFormatBGRA);
  buffer->lockBaseAddress(PixelBufferLockFlags::readWrite);
  // The box moves 24 right and 12 down per frame. At 1920 × 1080 it is 360 wide, so boxX returns
  // to 0 at index 65 and boxY at index 60. Width must exceed height / 3, or the remainder has no
  // valid divisor.
  const int64_t box = height / 3, boxX = (index * 24) % (width - box), boxY = (index * 12) % (height - box);
  for (int64_t y = 0; y < height; ++y) {
    uint8_t* p = buffer->baseAddress() + y * buffer->bytesPerRow();
    for (int64_t x = 0; x < width; ++x, p += 4) {
      const bool inBox = x >= boxX && x < boxX + box && y >= boxY && y < boxY + box;
      // Texture that moves with the frame, so every block changes.
      const uint32_t t = uint32_t((x * 7 + y * 13 + index * 29) ^ (x * y + index * 5));
      p[0] = inBox ? 240 : uint8_t((x + y + index * 9) / 5 + (t & 15));
      p[1] = inBox ? 200 : uint8_t((x * 3 + index * 7) / 9 + ((t >> 4) & 15));
      p[2] = inBox ? 30 : uint8_t((y * 5 + index * 11) / 11 + ((t >> 8) & 15));
      p[3] = 255;
    }
  }
  buffer->unlockBaseAddress(PixelBufferLockFlags::readWrite);
  return buffer;
}

}  // namespace

std::vector<std::shared_ptr<PixelBuffer>> benchFrames(Content content, int64_t width, int64_t height, size_t count) {
  std::vector<std::shared_ptr<PixelBuffer>> frames;
  if (content == Content::motion) {
    for (size_t i = 0; i < count; ++i) frames.push_back(motion(width, height, int(i)));
    return frames;
  }
  std::vector<tools::LoadedFrame> corpus;
  const std::string prefix = content == Content::typing ? "typing-" : "scroll-";
  for (auto& frame : tools::loadFrames(tools::framesFolder())) {
    if (frame.stem.rfind(prefix, 0) == 0) corpus.push_back(std::move(frame));
  }
  // tiled() reads corpus[0] and divides by the corpus size, so an empty corpus must stop here.
  if (corpus.empty()) return frames;
  for (size_t i = 0; i < count; ++i) frames.push_back(tiled(corpus, i, width, height));
  return frames;
}

std::vector<uint8_t> rawBGRA(const std::vector<std::shared_ptr<PixelBuffer>>& frames) {
  std::vector<uint8_t> out;
  for (const auto& frame : frames) {
    frame->lockBaseAddress(PixelBufferLockFlags::readOnly);
    for (int64_t y = 0; y < frame->height(); ++y) {
      const uint8_t* row = frame->baseAddress() + y * frame->bytesPerRow();
      // Copies only the visible pixels and leaves out any row padding.
      out.insert(out.end(), row, row + frame->width() * 4);
    }
    frame->unlockBaseAddress(PixelBufferLockFlags::readOnly);
  }
  return out;
}

}  // namespace zanvo::bench
