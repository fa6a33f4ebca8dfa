/*
 * Supplies the video tests with source pictures, moves pixels between the two buffer types and
 * measures how close two pictures are. Corpus pictures are read from PNG files and decoded through
 * FFmpeg, while synthetic ones are computed from size and index, so a test can produce the same
 * picture again for a comparison instead of keeping it. Pixels are four bytes in the order blue,
 * green, red and a fourth byte, which both picture sources set to 255 and the comparison skips.
 * Failures are thrown as standard exceptions.
 */
#include "VideoTestFrames.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/TestEnvironment.hpp"
#include "ZanvoCodec/FFmpegHandles.hpp"

namespace zanvo::testing {

namespace {

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  // Stream buffer iterators deliver the raw bytes; formatted stream iterators would skip bytes
  // that look like whitespace.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

FrameBuffer loadDesktopFrame(const std::string& name) {
  const Bytes file = readFile(framesDir() / (name + ".png"));
  const AVCodec* png = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContextPtr context(avcodec_alloc_context3(png));
  if (!context || avcodec_open2(context.get(), png, nullptr) < 0) throw std::runtime_error("png decoder");
  AVPacketPtr packet(av_packet_alloc());
  AVFramePtr frame(av_frame_alloc());
  // av_new_packet also reserves zeroed padding behind the payload, which FFmpeg decoders may read
  // past the end of the data.
  if (av_new_packet(packet.get(), int(file.size())) < 0) throw std::runtime_error("packet");
  std::memcpy(packet->data, file.data(), file.size());
  // A PNG file is a single packet holding a single picture, so one send and one receive are
  // enough.
  if (avcodec_send_packet(context.get(), packet.get()) < 0 || avcodec_receive_frame(context.get(), frame.get()) < 0) {
    throw std::runtime_error("cannot decode " + name);
  }
  // Source and target sizes are equal, so this converts the pixel format and scales nothing.
  SwsContextPtr scaler(sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                      frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
  FrameBuffer out(frame->width, frame->height, 0, 0, 0);
  // sws_scale takes arrays of planes; BGRA is packed into one, so the other entries stay empty.
  uint8_t* dst[4] = {out.mutablePixels(), nullptr, nullptr, nullptr};
  int dstStride[4] = {int(out.bytesPerRow()), 0, 0, 0};
  sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
  uint8_t* p = out.mutablePixels();
  // Overwrites whatever alpha the file had. The flat index relies on rows that follow each other
  // without padding.
  for (int64_t i = 0; i < out.width() * out.height(); ++i) p[4 * i + 3] = 255;
  return out;
}

FrameBuffer resizedByEdgeRepeat(const FrameBuffer& frame, int64_t width, int64_t height) {
  FrameBuffer out(width, height, 0, 0, 0);
  uint8_t* dst = out.mutablePixels();
  for (int64_t y = 0; y < height; ++y) {
    // Clamping covers growing and cutting alike: going from 1080 to 1081 rows, row 1080 reads row
    // 1079, while a smaller target never reaches the clamp. The source needs at least one pixel,
    // or the clamp would yield -1.
    const int64_t sy = std::min(y, frame.height() - 1);
    for (int64_t x = 0; x < width; ++x) {
      const int64_t sx = std::min(x, frame.width() - 1);
      std::memcpy(dst + y * out.bytesPerRow() + 4 * x, frame.data() + sy * frame.bytesPerRow() + 4 * sx, 4);
    }
  }
  return out;
}

FrameBuffer syntheticMotionFrame(int64_t width, int64_t height, int index) {
  FrameBuffer out(width, height, 0, 0, 0);
  uint8_t* p = out.mutablePixels();
  const int64_t boxSize = std::max<int64_t>(4, std::min(width, height) / 4);
  // The position wraps so that the box stays inside the picture: at 64x48 the box is 12 wide and
  // index 7 gives 56 % 52 = 4. The lower bound of 1 avoids a modulo by zero when the box is as
  // wide as the picture.
  const int64_t boxX = (index * 8) % std::max<int64_t>(1, width - boxSize);
  const int64_t boxY = (index * 4) % std::max<int64_t>(1, height - boxSize);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      uint8_t* px = p + y * out.bytesPerRow() + 4 * x;
      const bool inBox = x >= boxX && x < boxX + boxSize && y >= boxY && y < boxY + boxSize;
      // The cast keeps the low eight bits, so large pictures show a repeating ramp with sharp
      // steps: at index 0, x + y = 1024 gives 256, stored as 0.
      px[0] = inBox ? 240 : uint8_t((x + y + index * 6) / 4);
      px[1] = inBox ? 220 : uint8_t((x * 2 + index * 3) / 8 + 40);
      px[2] = inBox ? 40 : uint8_t((y * 3 + index * 5) / 8 + 20);
      px[3] = 255;
    }
  }
  return out;
}

std::shared_ptr<PixelBuffer> pixelBufferFrom(const FrameBuffer& frame) {
  auto buffer = PixelBuffer::create(frame.width(), frame.height(), kPixelFormatBGRA);
  // The null test comes first, so a failed create is never dereferenced.
  if (!buffer || buffer->lockBaseAddress(PixelBufferLockFlags::readWrite) != 0) {
    throw std::runtime_error("pixel buffer");
  }
  // Copied row by row, because the two buffers may have different strides.
  for (int64_t y = 0; y < frame.height(); ++y) {
    std::memcpy(buffer->baseAddress() + y * buffer->bytesPerRow(), frame.data() + y * frame.bytesPerRow(),
                size_t(frame.width() * 4));
  }
  buffer->unlockBaseAddress(PixelBufferLockFlags::readWrite);
  return buffer;
}

FrameBuffer frameBufferFrom(PixelBuffer& buffer) {
  // The format is tested before locking, so a buffer of the wrong format is refused without a lock
  // being left on it.
  if (buffer.pixelFormat() != kPixelFormatBGRA || buffer.lockBaseAddress(PixelBufferLockFlags::readOnly) != 0) {
    throw std::runtime_error("not a lockable BGRA buffer");
  }
  FrameBuffer out(buffer.width(), buffer.height(), 0, 0, 0);
  for (int64_t y = 0; y < buffer.height(); ++y) {
    std::memcpy(out.mutablePixels() + y * out.bytesPerRow(), buffer.baseAddress() + y * buffer.bytesPerRow(),
                size_t(buffer.width() * 4));
  }
  buffer.unlockBaseAddress(PixelBufferLockFlags::readOnly);
  return out;
}

double psnr(const FrameBuffer& a, const FrameBuffer& b, int64_t width, int64_t height) {
  if (a.width() < width || b.width() < width || a.height() < height || b.height() < height) {
    throw std::invalid_argument("psnr region larger than a picture");
  }
  double squared = 0;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* pa = a.data() + y * a.bytesPerRow();
    const uint8_t* pb = b.data() + y * b.bytesPerRow();
    // x counts bytes, not pixels, so x % 4 == 3 is the fourth byte of a pixel; the mean below
    // accordingly divides by three channels.
    for (int64_t x = 0; x < width * 4; ++x) {
      if (x % 4 == 3) continue;
      const double d = double(pa[x]) - double(pb[x]);
      squared += d * d;
    }
  }
  const double mse = squared / double(width * height * 3);
  // If each colour byte is off by 1, the mean square is 1 and the result about 48.1 dB; 30 dB
  // corresponds to a mean square of about 65. Identical pictures would make the ratio infinite, so
  // they get a fixed high value that passes the tests' thresholds.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace zanvo::testing
