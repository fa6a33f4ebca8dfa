#pragma once

#include "Pellimor/models/canvas/CanvasGPU.hpp"

#include <cstring>
#include <vector>

namespace pellimor::testing {

/// A graphics device in memory for the renderer's rules: a frame texture of
/// BGRX bytes filled through staging buffers exactly as the copies say, with
/// uploads that stay in flight until the test finishes them, and faults on
/// request. The OpenGL canvas's own tests check the same rules on Mesa.
class MemoryCanvasGPU : public CanvasGPU {
 public:
  struct Buffer : CanvasStagingBuffer {
    explicit Buffer(size_t n) : bytes(n) {}
    size_t length() const override { return bytes.size(); }
    std::vector<uint8_t> bytes;
    bool inFlight = false;
  };

  bool ready = true;
  bool failTexture = false;
  bool failStaging = false;
  /// The next upload's copies land, then the device reports an error.
  bool failNextUpload = false;
  bool acceptVideo = true;

  int64_t width = 0, height = 0;
  std::vector<uint8_t> texture;
  std::vector<std::vector<zanvo::FrameRect>> uploads;  // rectangles of every encoded upload
  std::vector<size_t> stagingLengths;                  // the layout length of each upload
  int videoPictures = 0;

  bool isReady() const override { return ready; }

  TextureResult prepareFrameTexture(int64_t w, int64_t h) override {
    if (failTexture) return TextureResult::failed;
    if (w == width && h == height) return TextureResult::reused;
    width = w;
    height = h;
    texture.assign(size_t(w * h * 4), 0xEE);  // undefined content, visibly
    return TextureResult::created;
  }

  std::shared_ptr<CanvasStagingBuffer> makeStagingBuffer(size_t length) override {
    if (failStaging) return nullptr;
    return std::make_shared<Buffer>(length);
  }

  bool encodeUpload(CanvasStagingBuffer& staging, const zanvo::FrameBuffer& frame,
                    const std::vector<zanvo::FrameRect>& rects, const CanvasStagingLayout& layout) override {
    auto& buffer = static_cast<Buffer&>(staging);
    uploads.push_back(rects);
    stagingLengths.push_back(layout.length);
    for (size_t i = 0; i < rects.size(); ++i) {
      const auto& r = rects[i];
      for (int64_t j = 0; j < r.height; ++j) {
        std::memcpy(&buffer.bytes[layout.offsets[i] + size_t(j * r.width * 4)],
                    frame.data() + (r.y + j) * frame.bytesPerRow() + r.x * 4, size_t(r.width * 4));
      }
      for (int64_t j = 0; j < r.height; ++j) {
        std::memcpy(&texture[size_t(((r.y + j) * width + r.x) * 4)],
                    &buffer.bytes[layout.offsets[i] + size_t(j * r.width * 4)], size_t(r.width * 4));
      }
    }
    if (failNextUpload) {
      failNextUpload = false;
      return false;
    }
    buffer.inFlight = true;
    return true;
  }

  bool uploadFinished(CanvasStagingBuffer& staging) override { return !static_cast<Buffer&>(staging).inFlight; }

  bool showVideoPicture(zanvo::PixelBuffer&) override {
    if (!acceptVideo) return false;
    ++videoPictures;
    return true;
  }

  /// The frame texture equals `frame`.
  bool holds(const zanvo::FrameBuffer& frame) const {
    return width == frame.width() && height == frame.height() &&
           std::memcmp(texture.data(), frame.data(), texture.size()) == 0;
  }
};

/// Finishes every upload in flight.
inline void finishUploads(CanvasStagingPool& pool) {
  for (const auto& lease : pool.leasedSlots()) static_cast<MemoryCanvasGPU::Buffer&>(*lease.buffer).inFlight = false;
}

}  // namespace pellimor::testing
