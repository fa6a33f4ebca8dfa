/*
 * Makes H.264 test pictures by sending one frame through the encoder and then through two
 * decoders, so their results can be compared. The encoder's output goes to the project's decoder
 * as it is; for libavcodec it is first rewritten as a start-code stream, parameter sets ahead of
 * the picture data. The planes that come out can then be wrapped as a pixel buffer, which keeps
 * its own reference to them.
 */
#include "H264TestPictures.hpp"

#include "Pellimor/models/canvas/CanvasGPU.hpp"
#include "ZanvoCodec/FFmpegNALUnits.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"

#include <cstring>
#include <stdexcept>

namespace pellimor::testing {

namespace asio = boost::asio;

H264Picture encodeAndDecodeH264(const zanvo::FrameBuffer& source) {
  zanvo::IoContextMainActor loop;
  zanvo::VideoToolboxEncoder encoder(zanvo::RFBVideoCodec::h264, 12'000'000);
  const zanvo::EncodedVideoFrame encoded =
      loop.run([](zanvo::VideoToolboxEncoder& e, zanvo::FrameBuffer f) -> asio::awaitable<zanvo::EncodedVideoFrame> {
        // The picture is a parameter, not a capture, so it lives in the coroutine's frame across
        // the suspension.
        co_return co_await e.encodeAsync(std::move(f), false);
      }(encoder, source));
  H264Picture out;
  zanvo::VideoToolboxDecoder decoder;
  out.cpu = decoder.decodePixelBuffer(encoded, source.width(), source.height(), zanvo::RFBLimits{});

  // The same access unit as an Annex B stream for libavcodec's own decoder.
  zanvo::Bytes stream;
  auto append = [&](zanvo::ByteView unit) {
    const uint8_t start[4] = {0, 0, 0, 1};
    stream.insert(stream.end(), start, start + 4);
    stream.insert(stream.end(), unit.begin(), unit.end());
  };
  // The context is opened without extradata, so the decoder learns the picture's format only from
  // these sets, and they must precede the slices.
  for (const auto& set : encoded.parameterSets) append(zanvo::ByteView(set));
  const auto units = zanvo::FFmpegNALUnits::splitLengthPrefixed(zanvo::ByteView(encoded.sampleData));
  if (!units) throw std::runtime_error("sample without NAL units");
  for (auto unit : *units) append(unit);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  zanvo::AVCodecContextPtr context(avcodec_alloc_context3(codec));
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(context.get(), codec, nullptr) < 0) throw std::runtime_error("h264 decoder");
  zanvo::AVPacketPtr packet(av_packet_alloc());
  if (av_new_packet(packet.get(), int(stream.size())) < 0) throw std::runtime_error("packet");
  std::memcpy(packet->data, stream.data(), stream.size());
  out.planes.reset(av_frame_alloc());
  if (avcodec_send_packet(context.get(), packet.get()) < 0) throw std::runtime_error("send");
  // A null packet starts draining: with no further input to come, the decoder hands out the
  // picture it may still be holding back.
  avcodec_send_packet(context.get(), nullptr);
  if (avcodec_receive_frame(context.get(), out.planes.get()) < 0) throw std::runtime_error("receive");
  if (out.planes->format != AV_PIX_FMT_YUV420P) throw std::runtime_error("unexpected picture format");
  return out;
}

std::shared_ptr<zanvo::PixelBuffer> wrapPlanes(const AVFrame& frame) {
  AVFrame* ref = av_frame_clone(&frame);
  std::vector<zanvo::PixelBuffer::Plane> planes;
  // Chroma is halved and rounded up: a picture 5 wide has chroma rows of 3.
  const int64_t cw = (frame.width + 1) / 2, ch = (frame.height + 1) / 2;
  planes.push_back({ref->data[0], ref->linesize[0], frame.width, frame.height});
  planes.push_back({ref->data[1], ref->linesize[1], cw, ch});
  planes.push_back({ref->data[2], ref->linesize[2], cw, ch});
  // The clone is freed by the release callback, so the buffer may outlive the caller's frame.
  return zanvo::PixelBuffer::wrap(frame.width, frame.height, kPixelFormat420PlanarVideoRange, std::move(planes),
                                  [ref]() mutable { av_frame_free(&ref); });
}

}  // namespace pellimor::testing
