// Video encode and decode speed, one-frame latency and bytes per frame at
// 12 Mbit/s, then our encode throughput against the ffmpeg command-line tool
// with the same encoder settings on the same frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "VideoBenchFrames.hpp"
#include "ZanvoCodec/VideoToolboxDecoder.hpp"
#include "ZanvoCodec/VideoToolboxEncoder.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"

namespace zanvo::bench {
namespace {

namespace asio = boost::asio;
constexpr int kBitrate = 12'000'000;
constexpr size_t kDistinctFrames = 8;

struct Config {
  RFBVideoCodec codec;
  int64_t width, height;
  Content content;
  std::string name() const {
    return std::string(codec == RFBVideoCodec::h264 ? "H264" : "HEVC") + "/" + std::to_string(width) + "x" +
           std::to_string(height) + "/" + (content == Content::desktop ? "desktop" : "motion");
  }
};

asio::awaitable<size_t> encodeOne(VideoToolboxEncoder& encoder, std::shared_ptr<PixelBuffer> frame) {
  const EncodedVideoFrame encoded = co_await encoder.encodeAsync(SendablePixelBuffer(std::move(frame)), false);
  size_t bytes = encoded.sampleData.size();
  for (const auto& set : encoded.parameterSets) bytes += set.size();
  co_return bytes;
}

// One iteration is one frame, submitted and waited for: its time is the
// latency, and the rate is the encoder's throughput.
void encodeBenchmark(benchmark::State& state, Config config) {
  const auto frames = benchFrames(config.content, config.width, config.height, kDistinctFrames);
  if (frames.empty()) {
    state.SkipWithError("no desktop frames (set PELLIMOR_FRAMES)");
    return;
  }
  IoContextMainActor loop;
  VideoToolboxEncoder encoder(config.codec, kBitrate);
  loop.run(encodeOne(encoder, frames[0]));  // session set-up outside the timing
  size_t index = 1, bytes = 0;
  for (auto _ : state) bytes += loop.run(encodeOne(encoder, frames[index++ % frames.size()]));
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = double(bytes) / double(state.iterations());
}

void decodeBenchmark(benchmark::State& state, Config config) {
  const auto frames = benchFrames(config.content, config.width, config.height, kDistinctFrames);
  if (frames.empty()) {
    state.SkipWithError("no desktop frames (set PELLIMOR_FRAMES)");
    return;
  }
  VideoToolboxEncoder encoder(config.codec, kBitrate);
  std::vector<EncodedVideoFrame> stream;
  for (size_t i = 0; i < 60; ++i) stream.push_back(encoder.encode(SendablePixelBuffer(frames[i % frames.size()]), false));
  VideoToolboxDecoder decoder;
  size_t index = 0;
  for (auto _ : state) {
    auto decoded = decoder.decodePixelBuffer(stream[index++ % stream.size()], config.width, config.height, RFBLimits{});
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

std::vector<Config> allConfigs() {
  std::vector<Config> configs;
  for (auto codec : {RFBVideoCodec::h264, RFBVideoCodec::hevc}) {
    for (auto [w, h] : {std::pair<int64_t, int64_t>{1920, 1080}, {3840, 2160}}) {
      for (auto content : {Content::desktop, Content::motion}) configs.push_back({codec, w, h, content});
    }
  }
  return configs;
}

// ---- the ffmpeg command-line tool on the same frames ----

std::string ffmpegCommand(const Config& c, const std::string& rawFile, size_t frames) {
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const std::string rate = std::to_string(kBitrate);
  const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::string codec = c.codec == RFBVideoCodec::h264
                          ? "-c:v libx264 -preset superfast -threads " + std::to_string(threads)
                          : "-c:v libx265 -preset ultrafast -threads 1 -x265-params "
                            "log-level=error:open-gop=0:repeat-headers=1";
  return "ffmpeg -hide_banner -nostdin -nostats -loglevel info -benchmark -f rawvideo -pix_fmt bgra -video_size " +
         size + " -framerate 30 -stream_loop -1 -i " + rawFile + " -frames:v " + std::to_string(frames) + " " +
         codec + " -tune zerolatency -profile:v main -bf 0 -g 60 -forced-idr 1 -b:v " + rate + " -maxrate " + rate +
         " -bufsize " + rate + " -pix_fmt yuv420p -sws_flags bilinear+accurate_rnd -colorspace bt709 " +
         "-color_primaries bt709 -color_trc bt709 -color_range tv -f null - 2>&1";
}

// The tool's own real time for the run (start-up excluded), or < 0.
double ffmpegSeconds(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string output;
  char chunk[4096];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  if (pclose(pipe) != 0) return -1;
  const auto at = output.rfind("rtime=");
  return at == std::string::npos ? -1 : std::stod(output.substr(at + 6));
}

asio::awaitable<void> encodeAll(VideoToolboxEncoder& encoder, const std::vector<std::shared_ptr<PixelBuffer>>& frames,
                                size_t count) {
  for (size_t i = 0; i < count; ++i) co_await encodeOne(encoder, frames[i % frames.size()]);
}

void compareWithFFmpeg(const std::string& only) {
  if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) {
    std::printf("ffmpeg comparison skipped: the ffmpeg tool is not installed (Debian package ffmpeg)\n");
    return;
  }
  std::printf("\n%-28s %12s %12s %8s\n", "encode vs ffmpeg tool", "ours fps", "ffmpeg fps", "ratio");
  const auto folder = std::filesystem::temp_directory_path() / ("pellimor-video-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const Config& c : allConfigs()) {
    if (c.name().find(only) == std::string::npos) continue;
    const auto frames = benchFrames(c.content, c.width, c.height, kDistinctFrames);
    if (frames.empty()) continue;
    const size_t count = c.width > 1920 ? 60 : 120;
    const auto raw = folder / "frames.bgra";
    {
      const auto bytes = rawBGRA(frames);
      std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    IoContextMainActor loop;
    VideoToolboxEncoder encoder(c.codec, kBitrate);
    const auto start = std::chrono::steady_clock::now();
    loop.run(encodeAll(encoder, frames, count), std::chrono::minutes(10));
    const double ours = double(count) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double seconds = ffmpegSeconds(ffmpegCommand(c, raw.string(), count));
    const double theirs = seconds > 0 ? double(count) / seconds : 0;
    std::printf("%-28s %12.1f %12.1f %8.2f\n", c.name().c_str(), ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zanvo::bench

int main(int argc, char** argv) {
  using namespace zanvo::bench;
  bool compare = true;
  std::string only;  // --ffmpeg_compare_filter=TEXT: configurations whose name holds TEXT
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--skip_ffmpeg_compare") {
      compare = false;
    } else if (arg.rfind("--ffmpeg_compare_filter=", 0) == 0) {
      only = arg.substr(24);
    } else {
      args.push_back(argv[i]);
    }
  }
  for (const Config& c : allConfigs()) {
    benchmark::RegisterBenchmark(("VideoEncode/" + c.name()).c_str(), encodeBenchmark, c)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("VideoDecode/" + c.name()).c_str(), decodeBenchmark, c)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (compare) compareWithFFmpeg(only);
  return 0;
}
