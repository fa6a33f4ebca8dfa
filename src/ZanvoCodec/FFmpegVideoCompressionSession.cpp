#include "ZanvoCodec/FFmpegVideoCompressionSession.hpp"

#include <algorithm>

#include "ZanvoCodec/FFmpegVideoStatus.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

namespace zanvo {

namespace {

namespace Key = VideoCompressionProperty;

struct AVDictionaryDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

unsigned machineThreads() { return std::max(std::thread::hardware_concurrency(), 1u); }

const int64_t* asInteger(const FFmpegVideoCompressionSession::PropertyValue& value) {
  return std::get_if<int64_t>(&value);
}

}  // namespace

int FFmpegVideoCompressionSession::h264EncoderThreads() { return int(std::min(machineThreads(), 8u)); }

std::string FFmpegVideoCompressionSession::x264Parameters() {
  // On top of superfast, for screen content:
  // - scenecut=0: no keyframe of libx264's own where the picture changes a
  //   lot (a scroll, a window opening); keyframes come when the host asks
  //   and at the end of the keyframe interval, and a scroll no longer costs
  //   a keyframe's bytes and the quality that the rate control takes off
  //   the pictures after it;
  // - me=umh:merange=64: a search that finds text moved by a scroll's
  //   distance, where superfast's small diamond codes it afresh;
  // - no-deblock: the loop filter smooths block edges that sharp text and
  //   flat areas do not have (see x265Parameters).
  // On the corpus at 12 Mbit/s, 1080p, against superfast alone: scrolled
  // text 28.9 -> 30.9 dB PSNR with scenecut=0 (60 -> 49 kB a picture), and
  // 42.6 dB at 37 kB with the search, for the same CPU a picture (about
  // 30 ms); typing (47.5 dB) and full-screen motion (22.4 dB) unchanged.
  // Without the loop filter: scrolled text 42.6 -> 42.8 dB (worst picture
  // 39.1 -> 39.5), typing and motion unchanged, 6-14 % more pictures a
  // second; a panned photograph at 4 Mbit/s loses 1.2 dB (43.5 -> 42.4),
  // the price on natural pictures.
  return "scenecut=0:me=umh:merange=64:no-deblock=1";
}

std::string FFmpegVideoCompressionSession::x265Parameters() {
  // One frame thread (set through the thread count, so each picture comes
  // out before the next goes in) and a pool of the machine's size for the
  // wavefront rows. On top of ultrafast, for screen content:
  // - lookahead-slices=0: the sliced lookahead's cost estimates mislead the
  //   rate control on scrolled text, which then codes it far too coarsely;
  // - ctu=16, with ultrafast's smallest CU of 16: one CU size, no quadtree
  //   search, and four times the wavefront rows to run side by side;
  // - rd=1: the cheapest mode decision;
  // - no-deblock: the loop filter trails the wavefront rows of each picture
  //   and lengthens it, for nothing measurable on screen content.
  // Together, on the corpus at 12 Mbit/s, against ultrafast alone: scrolled
  // text 36.8 -> 45.2 dB PSNR at 0.69x the CPU, full-screen changes 32.6 ->
  // 32.5 dB at 0.72x, typing 66.9 -> 67.7 dB at 1.09x. The loop filter's
  // part alone: scroll, typing and motion within 0.02 dB with and without
  // it (the scroll also at 3 Mbit/s), the encoder's pictures a second on the
  // scroll 19-26 % up; a panned photograph at 4 Mbit/s loses 1.1 dB
  // (45.7 -> 44.5), the price on natural pictures. Several slices a
  // picture would shorten its time further, but libx265 then holds each
  // picture back until the next one comes in. (ultrafast has no scene-cut
  // keyframes already. me=umh:merange=128 gave scrolled text 39.4 -> 40.0
  // dB for about 6 % more CPU a picture, typing nothing: left out, as the
  // encoder's time bounds the native road's update rate.)
  return "log-level=error:open-gop=0:repeat-headers=1:lookahead-slices=0:ctu=16:rd=1:no-deblock=1:pools=" +
         std::to_string(std::min(machineThreads(), 64u));
}


FFmpegVideoCompressionSession::CreateResult FFmpegVideoCompressionSession::create(int width, int height,
                                                                                FFmpegVideoCodecType codec) {
  installFFmpegLogRouting();
  if (width < 2 || height < 2 || width > 16384 || height > 16384 || (width % 2) || (height % 2)) {
    return {VideoStatus::parameterError, nullptr};
  }
  const AVCodec* encoder = avcodec_find_encoder_by_name(codec == FFmpegVideoCodecType::h264 ? "libx264" : "libx265");
  if (!encoder) return {VideoStatus::couldNotFindEncoder, nullptr};
  std::unique_ptr<FFmpegVideoCompressionSession> session(
      new FFmpegVideoCompressionSession(width, height, codec, encoder));
  return {VideoStatus::success, std::move(session)};
}

FFmpegVideoCompressionSession::FFmpegVideoCompressionSession(int width, int height, FFmpegVideoCodecType codec,
                                                             const AVCodec* encoder)
    : width_(width), height_(height), codec_(codec), encoder_(encoder) {}

FFmpegVideoCompressionSession::~FFmpegVideoCompressionSession() { invalidate(); }

int32_t FFmpegVideoCompressionSession::setProperty(std::string_view key, const PropertyValue& value) {
  if (invalidated_) return VideoStatus::invalidSession;
  const int64_t* number = asInteger(value);
  const bool* flag = std::get_if<bool>(&value);
  if (key == Key::averageBitRate) {
    if (!number || *number < 1 || *number > 2'000'000'000) return VideoStatus::parameterError;
    if (prepared_) return setLiveBitrate(*number);
    settings_.averageBitRate = *number;
    return VideoStatus::success;
  }
  const bool known = key == Key::realTime || key == Key::allowFrameReordering || key == Key::maxFrameDelayCount ||
                     key == Key::maxKeyFrameInterval || key == Key::expectedFrameRate || key == Key::profileLevel;
  if (!known) return VideoStatus::propertyNotSupported;
  if (prepared_) return VideoStatus::propertyReadOnly;
  if (key == Key::realTime || key == Key::allowFrameReordering) {
    if (!flag) return VideoStatus::parameterError;
    (key == Key::realTime ? settings_.realTime : settings_.allowFrameReordering) = *flag;
  } else if (key == Key::maxFrameDelayCount) {
    if (!number || *number < 0) return VideoStatus::parameterError;
    settings_.maxFrameDelayCount = *number;
  } else if (key == Key::maxKeyFrameInterval) {
    if (!number || *number < 1 || *number > 100000) return VideoStatus::parameterError;
    settings_.maxKeyFrameInterval = *number;
  } else if (key == Key::expectedFrameRate) {
    if (!number || *number < 1 || *number > 240) return VideoStatus::parameterError;
    settings_.expectedFrameRate = *number;
  } else {
    const std::string* text = std::get_if<std::string>(&value);
    if (!text) return VideoStatus::parameterError;
    const auto wanted = codec_ == FFmpegVideoCodecType::h264 ? Key::h264MainAutoLevel : Key::hevcMainAutoLevel;
    if (*text != wanted) return VideoStatus::propertyNotSupported;
  }
  return VideoStatus::success;
}

int32_t FFmpegVideoCompressionSession::setLiveBitrate(int64_t bitsPerSecond) {
  std::lock_guard lock(mutex_);
  pendingBitrate_ = bitsPerSecond;
  return VideoStatus::success;
}

int32_t FFmpegVideoCompressionSession::openEncoder(AVCodecContextPtr& context, int64_t bitRate) const {
  context.reset(avcodec_alloc_context3(encoder_));
  if (!context) return VideoStatus::allocationFailed;
  AVCodecContext& c = *context;
  c.width = width_;
  c.height = height_;
  c.pix_fmt = AV_PIX_FMT_YUV420P;
  c.time_base = AVRational{1, int(settings_.expectedFrameRate)};
  c.framerate = AVRational{int(settings_.expectedFrameRate), 1};
  c.gop_size = settings_.maxKeyFrameInterval > 0 ? int(settings_.maxKeyFrameInterval) : 250;
  c.max_b_frames = settings_.allowFrameReordering ? 2 : 0;
  if (bitRate > 0) {
    c.bit_rate = bitRate;
    c.rc_max_rate = bitRate;
    c.rc_buffer_size = int(std::min<int64_t>(bitRate, INT32_MAX));
  }
  c.colorspace = AVCOL_SPC_BT709;
  c.color_primaries = AVCOL_PRI_BT709;
  c.color_trc = AVCOL_TRC_BT709;
  c.color_range = AVCOL_RANGE_MPEG;
  // libx265 turns the thread count into frame threads, each of which holds
  // a picture back; it parallelises within a picture (WPP) on its own pool.
  c.thread_count = codec_ == FFmpegVideoCodecType::h264 ? h264EncoderThreads() : 1;

  AVDictionary* raw = nullptr;
  const bool zeroDelay = settings_.realTime || settings_.maxFrameDelayCount == 0;
  av_dict_set(&raw, "preset", codec_ == FFmpegVideoCodecType::h264 ? "superfast" : "ultrafast", 0);
  if (zeroDelay) av_dict_set(&raw, "tune", "zerolatency", 0);
  av_dict_set(&raw, "profile", "main", 0);
  av_dict_set(&raw, "forced-idr", "1", 0);
  if (codec_ == FFmpegVideoCodecType::hevc) {
    // Closed GOPs make every keyframe an IDR picture that starts a stream.
    av_dict_set(&raw, "x265-params", x265Parameters().c_str(), 0);
  } else {
    av_dict_set(&raw, "x264-params", x264Parameters().c_str(), 0);
  }
  std::unique_ptr<AVDictionary, AVDictionaryDeleter> options(raw);
  raw = options.release();
  const int result = avcodec_open2(&c, encoder_, &raw);
  options.reset(raw);
  if (result < 0) {
    context.reset();
    return videoStatusFromAVError(result, FFmpegVideoOperation::openEncoder);
  }
  return VideoStatus::success;
}

int32_t FFmpegVideoCompressionSession::prepareToEncode() {
  if (invalidated_) return VideoStatus::invalidSession;
  if (prepared_) return VideoStatus::success;
  const int32_t status = openEncoder(context_, settings_.averageBitRate);
  if (status != 0) return status;
  inputFrame_.reset(av_frame_alloc());
  packet_.reset(av_packet_alloc());
  if (!inputFrame_ || !packet_) return VideoStatus::allocationFailed;
  inputFrame_->format = AV_PIX_FMT_YUV420P;
  inputFrame_->width = width_;
  inputFrame_->height = height_;
  if (av_frame_get_buffer(inputFrame_.get(), 0) < 0) return VideoStatus::allocationFailed;
  prepared_ = true;
  worker_ = std::thread([this] { runWorker(); });
  return VideoStatus::success;
}

int32_t FFmpegVideoCompressionSession::encodeFrame(std::shared_ptr<PixelBuffer> image, VideoTime presentationTime,
                                                   VideoTime /*duration*/, bool forceKeyframe,
                                                   OutputHandler handler) {
  if (invalidated_) return VideoStatus::invalidSession;
  if (!image || image->width() != width_ || image->height() != height_ || presentationTime.timescale < 1) {
    return VideoStatus::parameterError;
  }
  const uint32_t format = image->pixelFormat();
  if (format != kPixelFormatBGRA && format != kPixelFormat420VideoRange && format != kPixelFormat420FullRange) {
    return VideoStatus::parameterError;
  }
  if (!prepared_) {
    const int32_t status = prepareToEncode();
    if (status != 0) return status;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(image), presentationTime, forceKeyframe, std::move(handler)});
  }
  changed_.notify_all();
  return VideoStatus::success;
}

int32_t FFmpegVideoCompressionSession::completeFrames() {
  if (invalidated_) return VideoStatus::invalidSession;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || stopping_; });
  return VideoStatus::success;
}

void FFmpegVideoCompressionSession::invalidate() {
  if (invalidated_) return;
  invalidated_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  // Whatever is left never reached the encoder, or never came out of it.
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(queue_);
  }
  for (auto& job : left) {
    if (job.handler) job.handler(VideoStatus::invalidSession, 0, nullptr);
  }
  for (auto& [pts, waiting] : awaitingOutput_) {
    if (waiting.second) waiting.second(VideoStatus::invalidSession, 0, nullptr);
  }
  awaitingOutput_.clear();
  context_.reset();
  inputFrame_.reset();
  packet_.reset();
}

void FFmpegVideoCompressionSession::runWorker() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    encodeJob(job);
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
}

bool FFmpegVideoCompressionSession::restartForBitrateIfDue(bool forceKeyframe) {
  std::optional<int64_t> bitrate;
  {
    std::lock_guard lock(mutex_);
    bitrate = pendingBitrate_;
  }
  if (!bitrate || !context_) return false;
  if (codec_ == FFmpegVideoCodecType::h264) {
    // libx264 reconfigures itself when these change between pictures.
    context_->bit_rate = *bitrate;
    context_->rc_max_rate = *bitrate;
    context_->rc_buffer_size = int(std::min<int64_t>(*bitrate, INT32_MAX));
  } else {
    const bool keyframeDue = forceKeyframe || picturesSinceKeyframe_ + 1 >= context_->gop_size;
    if (!keyframeDue) return false;
    AVCodecContextPtr fresh;
    if (openEncoder(fresh, *bitrate) != 0) return false;  // keep the running encoder and its rate
    context_ = std::move(fresh);
  }
  std::lock_guard lock(mutex_);
  if (pendingBitrate_ == bitrate) pendingBitrate_.reset();
  return codec_ == FFmpegVideoCodecType::hevc;
}

void FFmpegVideoCompressionSession::encodeJob(Job& job) {
  const bool restarted = restartForBitrateIfDue(job.forceKeyframe);
  int status = av_frame_make_writable(inputFrame_.get());
  if (status < 0) {
    job.handler(VideoStatus::allocationFailed, 0, nullptr);
    return;
  }
  const int32_t converted = converter_.toYUV420(*job.image, *inputFrame_);
  job.image.reset();
  if (converted != 0) {
    job.handler(converted, 0, nullptr);
    return;
  }
  // The caller's times may wrap around; the encoder is given its own steadily
  // increasing ones and each output is matched back to its caller's time.
  const int64_t pts = nextPts_++;
  inputFrame_->pts = pts;
  inputFrame_->pict_type = (job.forceKeyframe || restarted) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  awaitingOutput_[pts] = {job.presentationTime, std::move(job.handler)};
  status = avcodec_send_frame(context_.get(), inputFrame_.get());
  if (status < 0) {
    auto handler = std::move(awaitingOutput_[pts].second);
    awaitingOutput_.erase(pts);
    handler(videoStatusFromAVError(status, FFmpegVideoOperation::encode), 0, nullptr);
    return;
  }
  drainPackets();
}

void FFmpegVideoCompressionSession::drainPackets() {
  for (;;) {
    const int result = avcodec_receive_packet(context_.get(), packet_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    if (result < 0) {
      // The encoder broke: every picture in it is lost.
      const int32_t status = videoStatusFromAVError(result, FFmpegVideoOperation::encode);
      for (auto& [pts, waiting] : awaitingOutput_) waiting.second(status, 0, nullptr);
      awaitingOutput_.clear();
      return;
    }
    auto found = awaitingOutput_.find(packet_->pts);
    if (found == awaitingOutput_.end()) {
      av_packet_unref(packet_.get());
      continue;
    }
    auto [presentationTime, handler] = std::move(found->second);
    awaitingOutput_.erase(found);
    auto sample = makeSample(*packet_);
    av_packet_unref(packet_.get());
    if (!sample) {
      handler(VideoStatus::success, VideoStatus::infoFrameDropped, nullptr);
      continue;
    }
    std::const_pointer_cast<FFmpegCompressedSample>(sample)->presentationTime = presentationTime;
    handler(VideoStatus::success, 0, std::move(sample));
  }
}

std::shared_ptr<const FFmpegCompressedSample> FFmpegVideoCompressionSession::makeSample(const AVPacket& packet) {
  auto sample = std::make_shared<FFmpegCompressedSample>();
  const bool keyframe = packet.flags & AV_PKT_FLAG_KEY;
  std::vector<Bytes> parameterSets;
  sample->data.reserve(size_t(packet.size) + 64);
  for (ByteView unit : FFmpegNALUnits::splitAnnexB(ByteView(packet.data, size_t(packet.size)))) {
    if (FFmpegNALUnits::isParameterSet(codec_, unit)) {
      parameterSets.emplace_back(unit.begin(), unit.end());
    } else if (!FFmpegNALUnits::isAccessUnitDelimiter(codec_, unit)) {
      FFmpegNALUnits::appendLengthPrefixed(sample->data, unit);
    }
  }
  if (sample->data.empty()) return nullptr;
  if (!parameterSets.empty() && (!formatDescription_ || formatDescription_->parameterSets() != parameterSets)) {
    auto made = FFmpegVideoFormatDescription::create(codec_, std::move(parameterSets));
    if (made.description) formatDescription_ = std::move(made.description);
  }
  picturesSinceKeyframe_ = keyframe ? 0 : picturesSinceKeyframe_ + 1;
  sample->notSync = !keyframe;
  sample->formatDescription = formatDescription_;
  return sample;
}

}  // namespace zanvo
