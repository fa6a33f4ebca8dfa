/*
 * Keeps the fuzzer's sample streams valid by decoding each one from start to finish. seedFor
 * encodes short motion sequences and packs them as length-prefixed packets, writeSeeds stores
 * three such streams, and the test reads back whatever the folder holds. Writing comes first when
 * it is requested, so fresh files are checked in the same run. The reading loop must mirror the
 * layout produced by seedFor.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "VideoTestFrames.hpp"
#include "support/TestEnvironment.hpp"
#include "ZanvoCodec/VideoPacketWireCodec.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"

namespace zanvo {
namespace {

// Seeds of the video decoder fuzzer: two target-size bytes, then packets with
// 2-byte lengths. PELLIMOR_WRITE_VIDEO_SEEDS=1 writes them afresh.
const std::filesystem::path& seedFolder() {
  static const auto folder = testing::sourceDir() / "fuzz" / "corpus" / "video_decoder";
  return folder;
}

// Builds one stream from a list of codecs and picture counts. A single encoder serves the entire
// list and is reconfigured between entries, and the picture index runs on, so the motion continues
// across a codec change.
Bytes seedFor(const std::vector<std::pair<RFBVideoCodec, int>>& pictures) {
  // The reader adds 8 to each size byte, so a stored 24 stands for 32 pixels.
  Bytes seed{32 - 8, 32 - 8};
  std::optional<VideoToolboxEncoder> encoder;
  int index = 0;
  for (auto [codec, count] : pictures) {
    if (!encoder) encoder.emplace(codec, 500'000);
    encoder->reconfigure(codec, 500'000);
    for (int i = 0; i < count; ++i) {
      const Bytes packet = VideoPacketWireCodec::encode(encoder->encode(testing::syntheticMotionFrame(32, 32, index++), false));
      // The length goes high byte first: a packet of 300 bytes is stored as 1, 44.
      seed.push_back(uint8_t(packet.size() >> 8));
      seed.push_back(uint8_t(packet.size()));
      seed.insert(seed.end(), packet.begin(), packet.end());
    }
  }
  return seed;
}

void writeSeeds() {
  std::filesystem::create_directories(seedFolder());
  // Each recipe adds up to three pictures, the minimum that the test demands of a file.
  const std::pair<const char*, std::vector<std::pair<RFBVideoCodec, int>>> seeds[] = {
      {"h264-stream", {{RFBVideoCodec::h264, 3}}},
      {"hevc-stream", {{RFBVideoCodec::hevc, 3}}},
      {"codec-switch", {{RFBVideoCodec::h264, 2}, {RFBVideoCodec::hevc, 1}}},
  };
  for (const auto& [name, pictures] : seeds) {
    const Bytes seed = seedFor(pictures);
    std::ofstream(seedFolder() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
  }
}

TEST(VideoDecoderSeeds, CheckedInSeedsAreDecodableStreams) {
  // The variable's presence is what counts, not its value.
  if (std::getenv("PELLIMOR_WRITE_VIDEO_SEEDS")) writeSeeds();
  ASSERT_TRUE(std::filesystem::exists(seedFolder()));
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seedFolder())) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(seed.size(), 2u);
    EXPECT_LT(seed.size(), 8192u) << entry.path();
    // One decoder per file, so the stream that switches codec has to make the change within a
    // single decoder.
    VideoToolboxDecoder decoder;
    int decoded = 0;
    // A lone byte left at the end stops the loop. The length is checked against the remaining
    // bytes before subspan, which requires its range to lie inside the data.
    for (size_t offset = 2; offset + 2 <= seed.size();) {
      const size_t length = (size_t(seed[offset]) << 8) | seed[offset + 1];
      offset += 2;
      ASSERT_LE(length, seed.size() - offset);
      const auto frame = VideoPacketWireCodec::decode(ByteView(seed).subspan(offset, length), std::nullopt, RFBLimits{});
      offset += length;
      // Nothing is caught here, so a packet that the decoder rejects with an exception fails the
      // test.
      decoder.decodePixelBuffer(frame, 8 + seed[0], 8 + seed[1], RFBLimits{});
      ++decoded;
    }
    EXPECT_GE(decoded, 3) << entry.path();
    ++seeds;
  }
  // A missing or stray file in the folder fails here, even if the others decode.
  EXPECT_EQ(seeds, 3);
}

}  // namespace
}  // namespace zanvo
