// The output half of a server session: frames become framebuffer updates,
// paced by the viewer's fence answers, repaired losslessly after video.
#include "ZanvoTransport/host/ZanvoServerSession.hpp"

#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRFB/RFBWriter.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/host/FrameDamageRegions.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace zanvo {

namespace {

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464, and a
// negative value becomes 0.
uint16_t pumpClamp16(int64_t value) { return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 65535)); }

/// The bytes a rectangle's payload takes on the wire, length prefixes aside.
std::size_t payloadSize(const RFBEncodedRectangle& rectangle) {
  using P = RFBRectanglePayload;
  return std::visit(
      [](const auto& p) -> std::size_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, P::Raw> || std::is_same_v<T, P::ZRLE> || std::is_same_v<T, P::VideoFrame>) {
          return p.data.size();
        } else {
          // A flat allowance for the small payload kinds. The result only feeds the buffer
          // capacity computed in sendFrame; no length written to the wire is derived from it.
          return 64;
        }
      },
      rectangle.payload.value);
}

// Turns a caught failure into the reason handed to closeNow. Cancellation yields no reason at all,
// while a thrown value that is not a std::exception still gets a generic text.
std::optional<std::string> pumpReasonOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CancellationError&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("Unknown failure");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Submission and scheduling

asio::awaitable<void> ZanvoServerSession::submitFrame(std::shared_ptr<const CapturedFrame> frame,
                                                      FrameDamageHints damageHints) {
  // The body runs on the strand, which is what lets the pending frame, the damage and the task
  // handles be used without a lock.
  return onStrand(submitFrameBody(std::move(frame), std::move(damageHints)));
}

asio::awaitable<void> ZanvoServerSession::submitFrameBody(std::shared_ptr<const CapturedFrame> frame,
                                                          FrameDamageHints hints) {
  auto self = shared_from_this();
  if (isClosed_ || !frame) co_return;
  // The accumulator still holds hints for the frame about to be replaced, measured in a picture of
  // another size. They cannot be merged with the new ones, so the next encode compares everything.
  if (pendingFrame_ && (pendingFrame_->width() != frame->width() || pendingFrame_->height() != frame->height())) {
    damageAccumulator_.forceFullComparison();
  }
  // Kept after the pump has taken pendingFrame_, so that a lossless repair or a full refresh can
  // resend the picture when the screen is still and no new frame comes.
  latestSubmittedFrame_ = frame;
  // The newest frame wins, but hints add up. If A and then B arrive while the pump is busy, B
  // alone is sent, with the damage of both.
  pendingFrame_ = std::move(frame);
  damageAccumulator_.accumulate(hints);
  cancelLosslessRepair();
  schedulePumpIfNeeded();
}

// Two limits apply: the number of unanswered fences and the bytes sent ahead of them. With nothing
// outstanding the budget is never exhausted, so one update can always start. The bytes are checked
// before a send, so a single large update may overshoot the limit and then holds back the next
// one.
bool ZanvoServerSession::isFenceBudgetExhausted() const {
  if (pendingFenceInstants_.empty()) return false;
  if (static_cast<int>(pendingFenceInstants_.size()) >= maxInFlightFences_) return true;
  int64_t bytes = 0;
  for (const auto& [token, count] : pendingFenceBytes_) bytes += count;
  return bytes > maxUnansweredFenceBytes;
}

bool ZanvoServerSession::pumpMayRun() const {
  if (isClosed_ || !isRunning()) return false;
  // Without continuous updates the viewer pulls: an update needs an outstanding request, and
  // sendFrame uses that request up.
  if (!machine_.features().continuousUpdatesEnabled && !pendingUpdateRequest_) return false;
  if (machine_.features().supportsFence && isFenceBudgetExhausted()) return false;
  return true;
}

// Called after each state change that might unblock sending. The flag is set before the task
// starts, so a second call made before the coroutine first runs does not start another pump beside
// it.
void ZanvoServerSession::schedulePumpIfNeeded() {
  if (isPumpingFrames_ || !pumpMayRun()) return;
  if (!pendingFrame_ && !pendingLosslessRepair_ && !pendingDesktopLayoutAnnouncement_) return;
  isPumpingFrames_ = true;
  framePumpTask_ = Task::start(strand(), runFramePump(weak_from_this()));
}

asio::awaitable<void> ZanvoServerSession::runFramePump(std::weak_ptr<ZanvoServerSession> weak) {
  // Cancellation must not throw out of the loop, because the exit path has to clear
  // isPumpingFrames_. It is read from the cancellation state on each round instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    auto state = co_await asio::this_coro::cancellation_state;
    bool keepGoing = state.cancelled() == asio::cancellation_type::none && self->pumpMayRun();
    if (keepGoing) {
      if (self->pendingFrame_) {
        // Frame and hints are taken together, before the first suspension. Whatever is submitted
        // during the send gathers for the next round.
        FrameDamageHints hints = self->damageAccumulator_.take();
        auto frame = std::exchange(self->pendingFrame_, nullptr);
        // A fresh frame makes the waiting repair pointless; sendFrame schedules a new one if the
        // encoder still reports lossy content.
        self->pendingLosslessRepair_ = false;
        keepGoing = co_await self->sendFrame(std::move(frame), std::move(hints), false);
      } else if (self->pendingLosslessRepair_ && self->latestSubmittedFrame_) {
        self->pendingLosslessRepair_ = false;
        auto latest = self->latestSubmittedFrame_;
        FrameDamageHints whole = FrameDamageHints::unknown();
        keepGoing = co_await self->sendFrame(std::move(latest), std::move(whole), true);
      } else if (self->pendingDesktopLayoutAnnouncement_) {
        // Comes last because sendFrame carries a pending announcement along with its frame, so a
        // separate message is needed only when there is no picture to send.
        keepGoing = co_await self->sendDesktopLayoutAnnouncement();
      } else {
        keepGoing = false;
      }
    }
    if (!keepGoing) {
      // Nothing suspends between finding no work and clearing the flag, so a frame submitted on
      // the strand either is seen by the loop or starts a new pump.
      self->isPumpingFrames_ = false;
      co_return;
    }
  }
}

// ---------------------------------------------------------------------------
// One update

void ZanvoServerSession::appendDesktopSizeAnnouncement(int64_t width, int64_t height,
                                                       std::vector<RFBEncodedRectangle>& out) const {
  const uint16_t w = pumpClamp16(width), h = pumpClamp16(height);
  const auto& features = machine_.features();
  // The extended form is preferred and describes one screen covering the whole desktop. A viewer
  // that supports neither form gets nothing appended, so callers must cope with an empty list.
  if (features.supportsExtendedDesktopSize) {
    out.push_back({RFBRectangleHeader(0, 0, w, h, RFBEncoding::extendedDesktopSize),
                   RFBRectanglePayload::ExtendedDesktopSize{{RFBScreen{1, 0, 0, w, h, 0}}}});
  } else if (features.supportsDesktopSize) {
    out.push_back({RFBRectangleHeader(0, 0, w, h, RFBEncoding::desktopSize), RFBRectanglePayload::DesktopSize{}});
  }
}

asio::awaitable<bool> ZanvoServerSession::sendDesktopLayoutAnnouncement() {
  // Cleared before the send suspends, so a full request arriving meanwhile can ask for another
  // announcement without having it wiped out.
  pendingDesktopLayoutAnnouncement_ = false;
  pendingUpdateRequest_ = false;
  std::vector<RFBEncodedRectangle> announcement;
  appendDesktopSizeAnnouncement(currentWidth_, currentHeight_, announcement);
  if (announcement.empty()) co_return true;
  std::exception_ptr failure;
  try {
    const RFBServerMessage update = RFBServerMessage::FramebufferUpdate{std::move(announcement)};
    Bytes bytes = RFBWireCodec::encode(update, machine_.cutTextEncoding());
    co_await io_->send(std::move(bytes));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  // If the session is already closed, a failed send is a likely consequence of that, so no reason
  // is reported.
  std::optional<std::string> reason = isClosed_ ? std::nullopt : pumpReasonOf(failure);
    co_await closeNow(std::move(reason));
  co_return false;
}

// Returns true when the pump may go on, even if there was nothing to send, and false once the
// session is closed. Each co_await lets other strand work in, so state read before one may have
// changed after it.
asio::awaitable<bool> ZanvoServerSession::sendFrame(std::shared_ptr<const CapturedFrame> frame, FrameDamageHints hints,
                                                    bool forceLossless) {
  const bool sizeChange = frame->width() != currentWidth_ || frame->height() != currentHeight_;
  const bool announce = sizeChange || pendingDesktopLayoutAnnouncement_;
  pendingDesktopLayoutAnnouncement_ = false;
  // Remembers which requests this update can answer. If it is 7 here and a request during the
  // encode makes it 8, the comparison further down fails and the new request stays pending.
  const uint64_t generation = pendingUpdateGeneration_;
  const auto explicitRegion = std::exchange(pendingExplicitRegion_, std::nullopt);

  const FrameRect bounds{0, 0, frame->width(), frame->height()};
  std::optional<FrameRect> target;
  // A repair or a resize covers the whole frame, so the target stays empty. Otherwise an explicit
  // request is joined with the continuous region, and with neither present there is no
  // restriction.
  if (!forceLossless && !sizeChange) {
    if (!explicitRegion) {
      if (machine_.features().continuousUpdatesEnabled && continuousUpdateRegion_) {
        target = bounds.intersection(*continuousUpdateRegion_);
      }
    } else if (continuousUpdateRegion_) {
      target = bounds.intersection(continuousUpdateRegion_->unionWith(*explicitRegion));
    } else {
      target = bounds.intersection(*explicitRegion);
    }
  }

  std::vector<RFBEncodedRectangle> announcement;
  if (announce) {
    currentWidth_ = frame->width();
    currentHeight_ = frame->height();
    // Must finish before the encode below, since the worker's comparison state belongs to a
    // picture of the old size.
    if (sizeChange) co_await encodingWorker_->resetDamageState();
    appendDesktopSizeAnnouncement(frame->width(), frame->height(), announcement);
  }
  // Hints about what changed recently do not say where earlier lossy pixels remain, nor do they
  // fit a new size.
  if (sizeChange || forceLossless) hints = FrameDamageHints::unknown();

  FrameEncodeRequest request{frame, std::move(hints), forceLossless, machine_.features(), machine_.pixelFormat(),
                             target};
  EncodedFrameUpdate update;
  std::exception_ptr failure;
  try {
    update = co_await encodingWorker_->encode(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::optional<std::string> reason = isClosed_ ? std::nullopt : pumpReasonOf(failure);
    co_await closeNow(std::move(reason));
    co_return false;
  }
  // The session may have been closed while the encoder was working.
  if (isClosed_) co_return false;
  needsLosslessRepairFlag_ = update.needsLosslessRepair;
  if (!update.undeliveredDamage.empty()) {
    // Damage the encoder left out goes back to the accumulator, because the hints were already
    // taken from it and the next update would otherwise not know of these areas.
    damageAccumulator_.accumulate(FrameDamageHints::rects(std::move(update.undeliveredDamage)));
  }
  if (update.rectangles.empty() && announcement.empty()) {
    // Nothing goes on the wire here, so the viewer's request is left pending and is answered by a
    // later frame that does have changes.
    if (needsLosslessRepairFlag_) scheduleLosslessRepair();
    co_return true;
  }
  if (pendingUpdateGeneration_ == generation) pendingUpdateRequest_ = false;
  if (!update.rectangles.empty()) {
    const bool video = std::any_of(update.rectangles.begin(), update.rectangles.end(), [](const auto& r) {
      return std::holds_alternative<RFBRectanglePayload::VideoFrame>(r.payload.value);
    });
    sendsVideo_.store(video, std::memory_order_relaxed);
  }

  // The announcement, the updates and their fence go out as one write, built
  // in one buffer of the right size.
  Bytes announcementMessage;
  if (!announcement.empty()) {
    const RFBServerMessage layout = RFBServerMessage::FramebufferUpdate{std::move(announcement)};
    announcementMessage = RFBWireCodec::encode(layout, machine_.cutTextEncoding());
  }
  std::size_t total = announcementMessage.size();
  for (const auto& r : update.rectangles) total += 16 + payloadSize(r);
  // Dividing and adding one gives enough four-byte update headers even for a partly filled last
  // message. The trailing 16 bytes leave room for the fence, which takes 13: an eight-byte head, a
  // length byte and the four-byte token.
  total += 4 * (update.rectangles.size() / maxRectanglesPerUpdate + 1) + 16;
  RFBWriter writer(static_cast<std::ptrdiff_t>(total));
  writer.writeBytes(announcementMessage);
  // The rectangle count is a 16-bit field, so a long list is split over several update messages,
  // each with its own header.
  for (std::size_t start = 0; start < update.rectangles.size(); start += maxRectanglesPerUpdate) {
    const std::size_t count = std::min(maxRectanglesPerUpdate, update.rectangles.size() - start);
    writer.writeUInt8(0);
    writer.writePadding(1);
    writer.writeUInt16(static_cast<uint16_t>(count));
    for (std::size_t i = start; i < start + count; ++i) RFBWireCodec::encodeRectangle(update.rectangles[i], writer);
  }
  std::optional<uint32_t> token;
  if (machine_.features().supportsFence && !update.rectangles.empty()) {
    // Measured before the fence is appended, so it covers the announcement and the rectangles.
    // This is the amount later reported as delivered when the fence is answered.
    const int64_t bytes = static_cast<int64_t>(writer.bytes().size());
    token = nextFenceToken_++;
    // Recorded before the send, because the answer can be handled while the send is still
    // suspended and would be ignored if its token were unknown.
    pendingFenceInstants_[*token] = std::chrono::steady_clock::now();
    pendingFenceBytes_[*token] = bytes;
    restartFenceWatchdog();
    // The token travels with its high byte first, so 258 is sent as 0, 0, 1, 2.
    // handleFenceResponse puts it together in the same order.
    const Bytes payload{uint8_t(*token >> 24), uint8_t(*token >> 16), uint8_t(*token >> 8), uint8_t(*token)};
    const RFBServerMessage fence = RFBServerMessage::ServerFence{hostFenceFlags, payload};
    writer.writeBytes(RFBWireCodec::encode(fence, machine_.cutTextEncoding()));
  }
  Bytes message = writer.take();
  try {
    co_await io_->send(std::move(message));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // This fence will not be answered, so it must stop counting against the budget and the
    // watchdog.
    if (token) {
      pendingFenceInstants_.erase(*token);
      pendingFenceBytes_.erase(*token);
      restartFenceWatchdog();
    }
    std::optional<std::string> reason = isClosed_ ? std::nullopt : pumpReasonOf(failure);
    co_await closeNow(std::move(reason));
    co_return false;
  }
  // The repair delay starts after the write has completed. A frame submitted later cancels it, so
  // repairs wait for a pause in the changes.
  if (needsLosslessRepairFlag_) scheduleLosslessRepair();
  co_return true;
}

// ---------------------------------------------------------------------------
// The viewer's requests

asio::awaitable<void> ZanvoServerSession::handleUpdateRequest(bool incremental, uint16_t x, uint16_t y,
                                                              uint16_t width, uint16_t height) {
  // A non-incremental request means the viewer wants pixels whether or not they changed. The
  // comparison state is dropped and the last frame is queued again, as a still screen would
  // produce no new one.
  if (!incremental) {
    co_await encodingWorker_->resetDamageState();
    damageAccumulator_.forceFullComparison();
    if (machine_.features().supportsExtendedDesktopSize) pendingDesktopLayoutAnnouncement_ = true;
    if (latestSubmittedFrame_) pendingFrame_ = latestSubmittedFrame_;
  }
  if (width > 0 && height > 0) {
    const FrameRect region{x, y, width, height};
    // Requests arriving before the next update are merged, so a later small one does not displace
    // an earlier area. An empty rectangle adds no region but still counts as a request.
    pendingExplicitRegion_ = pendingExplicitRegion_ ? pendingExplicitRegion_->unionWith(region) : region;
  }
  ++pendingUpdateGeneration_;
  pendingUpdateRequest_ = true;
  schedulePumpIfNeeded();
}

void ZanvoServerSession::setContinuousUpdates(bool enabled, uint16_t x, uint16_t y, uint16_t width,
                                              uint16_t height) {
  if (!enabled) {
    // Disabling drops just the region; a request that is already pending stays and can still be
    // answered.
    continuousUpdateRegion_.reset();
    return;
  }
  // An empty rectangle leaves no region, which sendFrame treats as no restriction from continuous
  // updates.
  continuousUpdateRegion_ = width >= 1 && height >= 1 ? std::optional<FrameRect>(FrameRect{x, y, width, height})
                                                      : std::nullopt;
  ++pendingUpdateGeneration_;
  pendingUpdateRequest_ = true;
  // Gives the viewer a picture at once instead of waiting for the next capture. A newer unsent
  // frame is kept, and before the first submission this stays null.
  if (!pendingFrame_) pendingFrame_ = latestSubmittedFrame_;
  schedulePumpIfNeeded();
}

// ---------------------------------------------------------------------------
// Fences

asio::awaitable<void> ZanvoServerSession::handleFenceResponse(uint32_t flags, Bytes payload) {
  // The top bit marks a fence the viewer is asking about, not an answer to ours, and our tokens
  // are exactly four bytes long.
  if ((flags & 0x80000000u) != 0 || payload.size() != 4) co_return;
  const uint32_t token = uint32_t(payload[0]) << 24 | uint32_t(payload[1]) << 16 | uint32_t(payload[2]) << 8 |
                         uint32_t(payload[3]);
  auto sent = pendingFenceInstants_.find(token);
  // Unknown or repeated tokens end here, so a fence cannot be credited twice.
  if (sent == pendingFenceInstants_.end()) co_return;
  const auto now = std::chrono::steady_clock::now();
  const auto rtt = now - sent->second;
  pendingFenceInstants_.erase(sent);
  // Throughput is measured between answers, because updates overlap in flight. With sends at 40
  // and 60 ms answered at 100 and 130 ms, the second interval is 30 ms although its round trip is
  // 70. The first answer has no predecessor and uses its round trip.
  const auto interval = lastDeliveryAcknowledgement_ ? now - *lastDeliveryAcknowledgement_ : rtt;
  lastDeliveryAcknowledgement_ = now;
  auto bytes = pendingFenceBytes_.find(token);
  std::optional<int64_t> delivered;
  if (bytes != pendingFenceBytes_.end()) {
    delivered = bytes->second;
    pendingFenceBytes_.erase(bytes);
  }
  restartFenceWatchdog();
  const double intervalSeconds = std::chrono::duration<double>(interval).count();
  if (delivered) co_await encodingWorker_->recordDelivery(*delivered, intervalSeconds);
  const double rttMs = std::chrono::duration<double, std::milli>(rtt).count();
  const QualitySnapshot quality =
      co_await encodingWorker_->qualitySnapshot(rttMs, machine_.features(), machine_.pixelFormat());
  needsLosslessRepairFlag_ = quality.needsLosslessRepair;
  // The in-flight limit follows the smoothed round trip, so the pacing adapts to the link with
  // each answer.
  maxInFlightFences_ = framesInFlightBudget(quality.smoothedRTTMs);
  if (controlNegotiated() && !isClosed_) {
    const ZanvoControlServerMessage metrics = ZanvoControlServerMessage::SessionMetrics{
        quality.smoothedRTTMs, quality.targetBitrateBps, quality.codecDescription};
    co_await writeControlQuietly(metrics);
  }
  // The answer may have freed budget that was holding back a waiting frame.
  schedulePumpIfNeeded();
}

// Must be called after each change to the outstanding fences. The single timer is aimed at the
// oldest one, so answering it moves the deadline on to the next oldest.
void ZanvoServerSession::restartFenceWatchdog() {
  fenceWatchdogTask_.cancel();
  if (isClosed_ || pendingFenceInstants_.empty()) return;
  auto oldest = pendingFenceInstants_.begin()->second;
  for (const auto& [token, instant] : pendingFenceInstants_) oldest = std::min(oldest, instant);
  fenceWatchdogTask_ = Task::start(strand(), runFenceWatchdog(weak_from_this(), oldest + timings_.fenceTimeout));
}

asio::awaitable<void> ZanvoServerSession::runFenceWatchdog(std::weak_ptr<ZanvoServerSession> weak,
                                                           std::chrono::steady_clock::time_point deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await sleepFor(deadline - std::chrono::steady_clock::now());
  } catch (const CancellationError&) {
    co_return;
  }
  auto state = co_await asio::this_coro::cancellation_state;
  // Cancellation can arrive just as the sleep ends, in which case no exception was thrown and the
  // state has to be asked.
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  if (auto self = weak.lock()) co_await self->checkFenceTimeout();
}

asio::awaitable<void> ZanvoServerSession::checkFenceTimeout() {
  if (isClosed_ || pendingFenceInstants_.empty()) co_return;
  auto oldest = pendingFenceInstants_.begin()->second;
  for (const auto& [token, instant] : pendingFenceInstants_) oldest = std::min(oldest, instant);
  // Checked again against the current fences, since the one this timer was set for may have been
  // answered in the meantime.
  if (std::chrono::steady_clock::now() - oldest >= timings_.fenceTimeout) {
    std::optional<std::string> reason = std::string("Viewer stopped acknowledging frames");
    co_await closeNow(std::move(reason));
  }
}

// ---------------------------------------------------------------------------
// Lossless repair

void ZanvoServerSession::cancelLosslessRepair() {
  // Clears both stages of a repair: the delay that is still running and the request already
  // waiting for the pump.
  losslessRepairTask_.cancel();
  losslessRepairTask_ = Task();
  pendingLosslessRepair_ = false;
}

void ZanvoServerSession::scheduleLosslessRepair() {
  // At most one delay runs, and each lossy update starts it afresh.
  losslessRepairTask_.cancel();
  losslessRepairTask_ = Task::start(strand(), runLosslessRepair(weak_from_this(), timings_.losslessRepairDelay));
}

asio::awaitable<void> ZanvoServerSession::runLosslessRepair(std::weak_ptr<ZanvoServerSession> weak,
                                                            std::chrono::steady_clock::duration delay) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_await sleepFor(delay);
  } catch (const CancellationError&) {
    co_return;
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  auto self = weak.lock();
  // The need may have gone during the delay, because a fence answer also updates the flag. A
  // waiting frame takes precedence, and its own update decides whether a repair follows.
  if (!self || self->isClosed_ || !self->needsLosslessRepairFlag_ || self->pendingFrame_) co_return;
  self->pendingLosslessRepair_ = true;
  self->schedulePumpIfNeeded();
}

}  // namespace zanvo
