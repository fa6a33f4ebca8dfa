// Video encode and decode speed, one-frame latency and bytes per frame at
// 12 Mbit/s, the BGRA-to-yuv420p conversion in front of our encoder on its
// own, then the quality table (each 1080p corpus sequence through our
// encoder and decoder: frame rate, CPU per frame, PSNR), then our encode
// throughput against the ffmpeg command-line tool.
//
// The tool comparison is encode against encode: the tool reads the same
// pictures as yuv420p (converted by our converter beforehand, so it has no
// conversion to do) and runs the encoder with our settings and thread count;
// we encode from BGRA as the host does, and our conversion time is measured
// apart and reported beside it. Samples of the two sides alternate (ours,
// tool, tool, ours, ...) so load on the machine hits both alike; each line
// gives medians, and the ratios with their range over the samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include <time.h>

#include "PictureQuality.hpp"
#include "VideoBenchFrames.hpp"
#include "ZanvoCodec/FFmpegHandles.hpp"
#include "ZanvoCodec/FFmpegPictureConverter.hpp"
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
  // Up to the BGRX frame buffer the viewer paints: decode, YCbCr to BGRA,
  // copy out.
  for (auto _ : state) {
    FrameBuffer decoded = decoder.decode(stream[index++ % stream.size()], config.width, config.height, RFBLimits{});
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// One yuv420p picture per frame, as our encoder's input conversion makes it.
struct YUVPicture {
  AVFramePtr frame;
};

YUVPicture allocateYUV(int width, int height) {
  YUVPicture p{AVFramePtr(av_frame_alloc())};
  p.frame->format = AV_PIX_FMT_YUV420P;
  p.frame->width = width;
  p.frame->height = height;
  av_frame_get_buffer(p.frame.get(), 0);
  return p;
}

void convertToYUV(PixelBuffer& source, YUVPicture& out) {
  source.lockBaseAddress(PixelBufferLockFlags::readOnly);
  convertBGRAToYUV420(source.baseAddress(), source.bytesPerRow(), int(source.width()), int(source.height()),
                      *out.frame);
  source.unlockBaseAddress(PixelBufferLockFlags::readOnly);
}

// The conversion in front of our encoder, alone.
void convertBenchmark(benchmark::State& state, Config config) {
  const auto frames = benchFrames(config.content, config.width, config.height, kDistinctFrames);
  if (frames.empty()) {
    state.SkipWithError("no desktop frames (set PELLIMOR_FRAMES)");
    return;
  }
  YUVPicture picture = allocateYUV(int(config.width), int(config.height));
  size_t index = 0;
  for (auto _ : state) {
    convertToYUV(*frames[index++ % frames.size()], picture);
    benchmark::DoNotOptimize(picture.frame->data[0]);
  }
  state.SetItemsProcessed(state.iterations());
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

std::string ffmpegCommand(const Config& c, const std::string& yuvFile, size_t frames) {
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const std::string rate = std::to_string(kBitrate);
  // Our session's settings: the same presets, thread counts and options.
  const int threads = FFmpegVideoCompressionSession::h264EncoderThreads();
  std::string codec = c.codec == RFBVideoCodec::h264
                          ? "-c:v libx264 -preset superfast -threads " + std::to_string(threads) +
                                " -x264-params " + FFmpegVideoCompressionSession::x264Parameters()
                          : "-c:v libx265 -preset ultrafast -threads 1 -x265-params " +
                                FFmpegVideoCompressionSession::x265Parameters();
  return "ffmpeg -hide_banner -nostdin -nostats -loglevel info -benchmark -f rawvideo -pix_fmt yuv420p -video_size " +
         size + " -framerate 30 -stream_loop -1 -i " + yuvFile + " -frames:v " + std::to_string(frames) + " " + codec +
         " -tune zerolatency -profile:v main -bf 0 -g 60 -forced-idr 1 -b:v " + rate + " -maxrate " + rate +
         " -bufsize " + rate + " -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709" +
         " -color_range tv -f null - 2>&1";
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

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Seconds per frame of our conversion over the frames, median of 3 rounds.
double conversionSeconds(const std::vector<std::shared_ptr<PixelBuffer>>& frames, int64_t width, int64_t height) {
  YUVPicture picture = allocateYUV(int(width), int(height));
  std::vector<double> rounds;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& f : frames) convertToYUV(*f, picture);
    rounds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     double(frames.size()));
  }
  return median(rounds);
}

void writeYUVFile(const std::vector<std::shared_ptr<PixelBuffer>>& frames, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  YUVPicture picture = allocateYUV(int(frames[0]->width()), int(frames[0]->height()));
  for (const auto& f : frames) {
    convertToYUV(*f, picture);
    const AVFrame& p = *picture.frame;
    for (int plane = 0; plane < 3; ++plane) {
      const int w = plane ? p.width / 2 : p.width, h = plane ? p.height / 2 : p.height;
      for (int y = 0; y < h; ++y) out.write(reinterpret_cast<const char*>(p.data[plane] + y * p.linesize[plane]), w);
    }
  }
}

// ---- quality: each sequence in order through our encoder and decoder ----

double processCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double psnrOf(const FrameBuffer& shown, PixelBuffer& source) {
  source.lockBaseAddress(PixelBufferLockFlags::readOnly);
  const double db = psnrBGRX(shown.data(), size_t(shown.bytesPerRow()), source.baseAddress(),
                             size_t(source.bytesPerRow()), source.width(), source.height());
  source.unlockBaseAddress(PixelBufferLockFlags::readOnly);
  return db;
}

// The corpus's 1080p scroll and typing sequences and the full-screen motion,
// each looped through one session at 12 Mbit/s, a picture at a time as the
// host sends them. fps and CPU per frame are the encoder's (the process's
// CPU over the encoding, BGRA conversion included); PSNR compares every
// decoded picture with its source (mean and worst), after the timing.
void qualityTable(int rounds) {
  std::printf("\nquality at 12 Mbit/s, 1080p, %d rounds of 64 frames; medians over the rounds\n", rounds);
  std::printf("%-22s %8s %12s %10s %10s %12s\n", "", "fps", "cpu ms/frame", "psnr dB", "worst dB", "kB/frame");
  const std::pair<Content, const char*> contents[] = {
      {Content::desktop, "scroll"}, {Content::typing, "typing"}, {Content::motion, "motion"}};
  for (auto codec : {RFBVideoCodec::h264, RFBVideoCodec::hevc}) {
    for (const auto& [content, label] : contents) {
      const auto frames = benchFrames(content, 1920, 1080, content == Content::typing ? 6 : kDistinctFrames);
      if (frames.empty()) continue;
      constexpr size_t count = 64;
      std::vector<double> fps, cpu, mean, worst, kilobytes;
      for (int round = 0; round < rounds; ++round) {
        VideoToolboxEncoder encoder(codec, kBitrate);
        std::vector<EncodedVideoFrame> stream;
        const double cpu0 = processCPUSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i) stream.push_back(encoder.encode(SendablePixelBuffer(frames[i % frames.size()]), false));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu.push_back((processCPUSeconds() - cpu0) * 1000 / double(count));
        fps.push_back(double(count) / seconds);
        VideoToolboxDecoder decoder;
        double sum = 0, lowest = 99, bytes = 0;
        for (size_t i = 0; i < count; ++i) {
          const FrameBuffer shown = decoder.decode(stream[i], 1920, 1080, RFBLimits{});
          const double db = psnrOf(shown, *frames[i % frames.size()]);
          sum += db;
          lowest = std::min(lowest, db);
          bytes += double(stream[i].sampleData.size());
        }
        mean.push_back(sum / double(count));
        worst.push_back(lowest);
        kilobytes.push_back(bytes / double(count) / 1000);
      }
      const std::string name = std::string(codec == RFBVideoCodec::h264 ? "H264" : "HEVC") + "/" + label;
      std::printf("%-22s %8.1f %12.1f %10.2f %10.2f %12.1f\n", name.c_str(), median(fps), median(cpu), median(mean),
                  median(worst), median(kilobytes));
    }
  }
}

void compareWithFFmpeg(const std::string& only, int samples) {
  if (std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) {
    std::printf("ffmpeg comparison skipped: the ffmpeg tool is not installed (Debian package ffmpeg)\n");
    return;
  }
  std::printf("\nencode vs the ffmpeg tool, %d alternating samples per side; medians, ratio range in brackets\n"
              "  ours fps: BGRA in, our conversion included; conv ms: our conversion per frame;\n"
              "  ours-conv fps: our encode with the conversion taken out; tool fps: the tool on yuv420p;\n"
              "  encode ratio = ours-conv / tool (goal >= 0.95); total ratio = ours / tool\n",
              samples);
  std::printf("%-24s %9s %8s %13s %9s %22s %12s\n", "", "ours fps", "conv ms", "ours-conv fps", "tool fps",
              "encode ratio", "total ratio");
  const auto folder = std::filesystem::temp_directory_path() / ("pellimor-video-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (const Config& c : allConfigs()) {
    if (c.name().find(only) == std::string::npos) continue;
    const auto frames = benchFrames(c.content, c.width, c.height, kDistinctFrames);
    if (frames.empty()) continue;
    const size_t count = c.width > 1920 ? 30 : 90;
    const auto yuv = folder / "frames.yuv";
    writeYUVFile(frames, yuv);
    IoContextMainActor loop;
    VideoToolboxEncoder encoder(c.codec, kBitrate);
    loop.run(encodeOne(encoder, frames[0]));  // session set-up outside the timing
    std::vector<double> ours, theirs, conversions, encodeRatio, totalRatio;
    for (int s = 0; s < samples; ++s) {
      double oursSeconds = 0, toolSeconds = 0, conversion = 0;
      // Our conversion is timed right after our encode, under the same load.
      const auto runOurs = [&] {
        const auto start = std::chrono::steady_clock::now();
        loop.run(encodeAll(encoder, frames, count), std::chrono::minutes(10));
        oursSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        conversion = conversionSeconds(frames, c.width, c.height);
      };
      const auto runTool = [&] { toolSeconds = ffmpegSeconds(ffmpegCommand(c, yuv.string(), count)); };
      if (s % 2 == 0) {
        runOurs();
        runTool();
      } else {
        runTool();
        runOurs();
      }
      if (toolSeconds <= 0) break;
      ours.push_back(double(count) / oursSeconds);
      theirs.push_back(double(count) / toolSeconds);
      conversions.push_back(conversion);
      const double encodeOnly = std::max(oursSeconds - conversion * double(count), 1e-9);
      encodeRatio.push_back(toolSeconds / encodeOnly);
      totalRatio.push_back(toolSeconds / oursSeconds);
    }
    if (theirs.empty()) {
      std::printf("%-24s the ffmpeg tool failed\n", c.name().c_str());
      continue;
    }
    const auto [lo, hi] = std::minmax_element(encodeRatio.begin(), encodeRatio.end());
    const double oursFps = median(ours);
    const double conversion = median(conversions);
    char range[64];
    std::snprintf(range, sizeof range, "%.2f [%.2f-%.2f]", median(encodeRatio), *lo, *hi);
    std::printf("%-24s %9.1f %8.2f %13.1f %9.1f %22s %12.2f\n", c.name().c_str(), oursFps, conversion * 1e3,
                1.0 / (1.0 / oursFps - conversion), median(theirs), range, median(totalRatio));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zanvo::bench

int main(int argc, char** argv) {
  using namespace zanvo::bench;
  bool compare = true;
  int qualityRounds = 3;  // --quality_rounds=N (0: no quality table)
  std::string only;  // --ffmpeg_compare_filter=TEXT: configurations whose name holds TEXT
  int samples = 5;   // --ffmpeg_compare_samples=N: samples per side
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--skip_ffmpeg_compare") {
      compare = false;
    } else if (arg.rfind("--quality_rounds=", 0) == 0) {
      qualityRounds = std::max(0, std::stoi(arg.substr(17)));
    } else if (arg.rfind("--ffmpeg_compare_filter=", 0) == 0) {
      only = arg.substr(24);
    } else if (arg.rfind("--ffmpeg_compare_samples=", 0) == 0) {
      samples = std::max(1, std::stoi(arg.substr(25)));
    } else {
      args.push_back(argv[i]);
    }
  }
  for (const Config& c : allConfigs()) {
    benchmark::RegisterBenchmark(("VideoEncode/" + c.name()).c_str(), encodeBenchmark, c)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("VideoDecode/" + c.name()).c_str(), decodeBenchmark, c)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (c.codec == zanvo::RFBVideoCodec::h264) {
      benchmark::RegisterBenchmark(("VideoConvertToYUV420/" + c.name().substr(5)).c_str(), convertBenchmark, c)
          ->Unit(benchmark::kMillisecond);
    }
  }
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (qualityRounds > 0) qualityTable(qualityRounds);
  if (compare) compareWithFFmpeg(only, samples);
  return 0;
}
