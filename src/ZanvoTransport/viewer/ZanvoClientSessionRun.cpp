// The RFB run of the client session: initialization under a deadline, the
// receive loop, framebuffer updates with their follow-up requests, fences,
// cut text and the host's control messages.
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include "ZanvoCodec/CodecError.hpp"
#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBFenceFlags.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRelayProtocol/ControlChunkCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace asio = boost::asio;

namespace zanvo {

// The state of one RFB run. It lives in the frame of runSession and is passed by reference, so the
// steps may use it only while runSession awaits them. The worker is null until the state machine
// has been built.
struct ZanvoClientSession::Run {
  std::shared_ptr<ZanvoStreamIO> io;
  RFBClientStateMachine machine;
  std::shared_ptr<ClientFrameDecodeWorker> worker;
  bool vencryptInterop = false;
};

namespace {

// RFB reads the order of this list as a preference, which is why ZRLE stands before CopyRect and
// raw. A standard server with cursor updates is offered 3 + 5 + 1 = 9 encodings, a native host
// without them 3 + 3 + 5 = 11.
std::vector<RFBEncoding> offeredEncodings(bool native, bool cursorUpdates) {
  std::vector<RFBEncoding> list{RFBEncoding::zrle, RFBEncoding::copyRect, RFBEncoding::raw};
  if (native) {
    list.insert(list.end(), {RFBEncoding::zanvoHEVC, RFBEncoding::zanvoH264, RFBEncoding::zanvoControl});
  }
  list.insert(list.end(), {RFBEncoding::extendedDesktopSize, RFBEncoding::desktopSize, RFBEncoding::lastRect,
                           RFBEncoding::continuousUpdates, RFBEncoding::fence});
  if (cursorUpdates) list.push_back(RFBEncoding::cursor);
  return list;
}

// Any kind of cancellation counts, partial and total as well as terminal.
bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// Builds the state machine and the decoder, runs the initialization, then reads and processes
// chunks until a stop, a cancellation or an exception. Both ways out, failed setup and ended run,
// set runIsEnding_ before they await finish.
asio::awaitable<void> ZanvoClientSession::runSession(std::shared_ptr<ZanvoStreamIO> io, bool vencryptInterop,
                                                     bool native, bool cursorUpdates) {
  auto self = shared_from_this();
  std::optional<Run> run;
  std::exception_ptr failure;
  std::optional<std::string> setupFailure;
  try {
    // The two flags are independent: vencryptInterop picks where the handshake starts, native
    // picks the offered encodings and the cut text charset. A VeNCrypt run (true, false) starts
    // after the TLS layer and reads cut text as Latin-1.
    run.emplace(Run{io,
                    RFBClientStateMachine(RFBPixelFormat::bgrx32LittleEndian, offeredEncodings(native, cursorUpdates),
                                          true,
                                          vencryptInterop ? RFBHandshakeMode::postVeNCryptTLS
                                                          : RFBHandshakeMode::standardRFB38,
                                          native ? RFBCutTextEncoding::utf8 : RFBCutTextEncoding::isoLatin1,
                                          RFBLimits{}),
                    nullptr, vencryptInterop});
    run->worker = ClientFrameDecodeWorker::create(decodeExecutor_, decodeClock_);
  } catch (const CodecError& e) {
    setupFailure = e.what();
  }
  // finish is a coroutine and cannot be awaited inside the handler, so the error is carried out of
  // it as text.
  if (setupFailure) {
    runIsEnding_ = true;
    co_await finish(*setupFailure, true);
    co_return;
  }
  // Lets other methods of the session reach the decoder during the run. It is reset again in the
  // teardown below.
  frameDecodeWorker_ = run->worker;
  // Video may have been paused before this worker existed, so stream and worker are both brought
  // to the current setting before the first byte is processed.
  co_await io->setHeartbeatSuspended(!videoDecodingEnabled_);
  co_await run->worker->setVideoDecodingEnabled(videoDecodingEnabled_);

  try {
    co_await runRFBInitialization(*run, vencryptInterop ? timing_.rfbInitializationVeNCryptSeconds
                                                        : timing_.rfbInitializationSeconds);
    for (;;) {
      // Read anew on each pass: a stop may have come while the last chunk was being processed, and
      // then no further read should begin.
      auto state = co_await asio::this_coro::cancellation_state;
      if (isCancelled(state) || isStopped_) break;
      Bytes chunk = co_await io->receiveChunk(runningReadBytes);
      metrics_.bytesReceived += int64_t(chunk.size());
      co_await processIncoming(*run, std::move(chunk));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  runIsEnding_ = true;
  // Asio throws from co_await in a coroutine that has been cancelled. Without the reset a
  // cancelled run could leave at the next await, before the video state is released and finish is
  // called.
  co_await asio::this_coro::reset_cancellation_state();
  std::optional<std::string> reason;
  // A stop that the session asked for often surfaces as a failed read. It leaves the reason empty,
  // so an intended end is not logged or reported as an error.
  if (failure && !isStopped_) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    logger_.notice("Client session ended: {}", logPublic(*reason));
  }
  // The run holds its own reference to the worker, so the video state is released first and the
  // member dropped afterwards.
  co_await run->worker->releaseVideoState();
  frameDecodeWorker_.reset();
  co_await finish(reason, !isStopped_);
}

// Feeds the state machine until it reaches the running phase. The deadline is one point in time
// shared by all reads, not a limit for each: with 10 seconds and a first chunk after 7, the next
// read has 3 left.
asio::awaitable<void> ZanvoClientSession::runRFBInitialization(Run& run, double deadlineSeconds) {
  // Bytes that came with the hello were read before RFB began: handled first
  // and not counted.
  Bytes buffered = co_await run.io->drainStaging();
  if (!buffered.empty()) co_await processIncoming(run, std::move(buffered));
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(deadlineSeconds));
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    // Tested before each read, because the buffered bytes or the last chunk may have completed the
    // phase already. Another read would then wait, under this deadline, for bytes the server has
    // no duty to send.
    if (run.machine.phase() == RFBClientStateMachine::Phase::running || isCancelled(state) || isStopped_) co_return;
    // The closure captures its own reference to the stream instead of one to the run.
    auto io = run.io;
    std::function<asio::awaitable<Bytes>()> read = [io] { return io->receiveChunk(initializationReadBytes); };
    Bytes chunk = co_await runPhaseStep<Bytes>(run.io, "RFB initialization", deadline, read);
    metrics_.bytesReceived += int64_t(chunk.size());
    co_await processIncoming(run, std::move(chunk));
  }
}

// Turns one chunk into outgoing bytes and events and handles the events strictly in order, each
// awaited to its end before the next. A chunk may give no event or several.
asio::awaitable<void> ZanvoClientSession::processIncoming(Run& run, Bytes data) {
  RFBClientStep step = run.machine.receive(data);
  // The engine's answers (at ServerInit: pixel format, encodings, first
  // request) leave as one write, before any event of the step.
  if (!step.outgoing.empty()) co_await run.io->sendBatch(std::move(step.outgoing));
  for (auto& event : step.events) {
    if (auto* initialized = std::get_if<RFBClientEvent::Initialized>(&event.value)) {
      co_await handleInitialized(run, initialized->serverInit);
      continue;
    }
    // An event that is not Initialized has to be a ServerMessage; std::get throws for anything
    // else.
    auto& message = std::get<RFBClientEvent::ServerMessage>(event.value).message;
    if (const auto* fence = message.as<RFBServerMessage::ServerFence>()) {
      auto reply = RFBClientStateMachine::makeFenceReply(fence->flags, fence->payload);
      // Some fences call for no reply. They are skipped and do not count as the message that a
      // held fence is waiting for.
      if (!reply) continue;
      // Without syncNext the reply goes out once the file work received so far is done. With it
      // the reply is held in a member, so the wait also spans chunks when the next message arrives
      // later.
      if ((fence->flags & RFBFenceFlags::syncNext) == 0) {
        co_await fileWorkBarrier();
        co_await run.io->send(std::move(*reply));
      } else {
        pendingSyncNextFences_.push_back(std::move(*reply));
      }
      continue;
    }
    // Taken before the message is handled. Two syncNext fences in a row are both held, and after
    // the one message that follows them both replies leave in the order of arrival.
    const bool heldBefore = !pendingSyncNextFences_.empty();
    co_await handleServerMessage(run, std::move(message));
    // A syncNext fence is answered once the message after it has been
    // handled completely.
    if (heldBefore && !pendingSyncNextFences_.empty()) {
      co_await fileWorkBarrier();
      // Taken out and cleared before the send suspends: the member is then empty in the meantime,
      // and a moved-from vector is not relied on to be so.
      auto held = std::move(pendingSyncNextFences_);
      pendingSyncNextFences_.clear();
      co_await run.io->sendBatch(std::move(held));
    }
  }
}

// Sizes the decoder first, so that it matches the desktop before anyone hears of the connection
// and before the first update is decoded.
asio::awaitable<void> ZanvoClientSession::handleInitialized(Run& run, const RFBServerInit& serverInit) {
  co_await run.worker->resetForServerInit(serverInit.width, serverInit.height);
  metrics_.desktopWidth = serverInit.width;
  metrics_.desktopHeight = serverInit.height;
  if (!activeHello_) co_return;
  // A standard server makes its name known only here. The stored hello is rebuilt with it, keeping
  // fingerprint and capabilities; an empty name leaves the caller's display name in place.
  if (run.vencryptInterop && !serverInit.name.empty()) {
    ZanvoHello renamed;
    renamed.protocolVersion = 1;
    renamed.deviceName = serverInit.name;
    renamed.fingerprint = activeHello_->fingerprint;
    renamed.capabilities = activeHello_->capabilities;
    activeHello_ = std::move(renamed);
  }
  // A copy, since the deliveries below suspend and the stored hello may change under them, for
  // example when the host switches remote input.
  const ZanvoHello hello = *activeHello_;
  {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::Connected{hello, serverInit}};
    co_await deliver(std::move(pending));
  }
  if (!hello.capabilities.displays.empty()) {
    ZanvoClientSessionEvent pending{
        ZanvoClientSessionEvent::DisplaysUpdated{hello.capabilities.displays, hello.capabilities.activeDisplayID}};
    co_await deliver(std::move(pending));
  }
}

asio::awaitable<void> ZanvoClientSession::handleServerMessage(Run& run, RFBServerMessage message) {
  if (auto* update = std::get_if<RFBServerMessage::FramebufferUpdate>(&message.value)) {
    // The pixel format is taken from the state machine for each update, so the decoder works with
    // the one in force now.
    co_await handleFramebufferUpdate(std::move(update->rectangles), run.io, run.machine.activePixelFormat(),
                                     run.worker);
  } else if (auto* text = std::get_if<RFBServerMessage::ServerCutText>(&message.value)) {
    // Under any other policy the host's text is dropped without an event or an error.
    if (effectiveClipboardPolicy_ == ClipboardPolicy::bidirectional) {
      {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::ClipboardReceived{std::move(text->text)}};
    co_await deliver(std::move(pending));
  }
    }
  } else if (auto* control = std::get_if<RFBServerMessage::ZanvoControl>(&message.value)) {
    co_await handleControlMessage(std::move(control->payload));
  } else if (message.is<RFBServerMessage::EndOfContinuousUpdates>()) {
    // In the continuous updates extension a server shows its support by sending this message. A
    // repeat does no harm: the method below returns when the updates are already active.
    supportsContinuousUpdates_ = true;
    co_await enableContinuousUpdatesIfSupported(run.io, run.worker);
  }
  // Bell and SetColourMapEntries change nothing.
}

// Decodes the whole batch, then reports resize, cursors and picture in that order and asks for the
// next update last. Without continuous updates a slow consumer therefore slows the server down, as
// no request leaves before the deliveries are done.
asio::awaitable<void> ZanvoClientSession::handleFramebufferUpdate(std::vector<RFBEncodedRectangle> rectangles,
                                                                  std::shared_ptr<ZanvoStreamIO> io,
                                                                  RFBPixelFormat pixelFormat,
                                                                  std::shared_ptr<ClientFrameDecodeWorker> worker) {
  DecodedRectangleBatch batch = co_await worker->decode(std::move(rectangles), pixelFormat);
  // Comes before the picture, so the receiver knows the new size when a frame of that size
  // arrives.
  if (batch.resizedTo) {
    const auto resize = *batch.resizedTo;
    metrics_.desktopWidth = resize.width;
    metrics_.desktopHeight = resize.height;
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::DesktopResized{resize.width, resize.height}};
    co_await deliver(std::move(pending));
  }
    // Continuous updates cover a fixed rectangle, so they are enabled again with the new width and
    // height.
    if (continuousUpdatesActive_ && videoDecodingEnabled_) {
      co_await sendContinuousUpdates(io, true, uint16_t(resize.width), uint16_t(resize.height));
    }
    // The wish is kept in a member because the method may return below while video is paused. The
    // next update that gets as far as the request then still asks for the full picture.
    if (!resize.isExtended) needsFullRefreshAfterResize_ = true;
  }
  if (batch.needsFullRefreshAfterResize) needsFullRefreshAfterResize_ = true;
  if (batch.needsVideoRefresh) {
    const std::string status =
        batch.videoRecoveryStatus ? std::to_string(*batch.videoRecoveryStatus) : std::string("waiting for keyframe");
    logger_.notice("Recovering video decoder: {}; requesting full framebuffer", logPublic(status));
  }
  if (batch.activeCodec) metrics_.activeCodec = *batch.activeCodec;
  for (auto& cursor : batch.cursors) {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::CursorUpdated{std::move(cursor)}};
    co_await deliver(std::move(pending));
  }
  // A batch with both a video frame and a framebuffer delivers the video frame alone and counts as
  // one frame. The metrics follow the picture, with that frame already counted.
  if (batch.videoFrame) {
    metrics_.framesDecoded += 1;
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::VideoFrameUpdated{std::move(*batch.videoFrame)}};
    co_await deliver(std::move(pending));
  }
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::MetricsUpdated{metrics_}};
    co_await deliver(std::move(pending));
  }
  } else if (batch.framebufferUpdate) {
    metrics_.framesDecoded += 1;
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::FramebufferUpdated{std::move(batch.framebufferUpdate->frame),
                                                                 std::move(batch.framebufferUpdate->dirtyRects)}};
    co_await deliver(std::move(pending));
  }
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::MetricsUpdated{metrics_}};
    co_await deliver(std::move(pending));
  }
  }
  // Read after the deliveries: a pause that landed meanwhile stops the
  // follow-up request.
  if (!videoDecodingEnabled_ || batch.desktopWidth < 1 || batch.desktopHeight < 1) co_return;
  const auto width = uint16_t(batch.desktopWidth);
  const auto height = uint16_t(batch.desktopHeight);
  // A full refresh goes out even while continuous updates are active; an incremental request is
  // sent only without them. After a plain resize to 1920x1080 the request is non-incremental and
  // covers 1920x1080.
  if (needsFullRefreshAfterResize_ || batch.needsVideoRefresh) {
    // Cleared before the send suspends, so that a wish raised in the meantime is not wiped out.
    needsFullRefreshAfterResize_ = false;
    co_await sendUpdateRequest(io, false, width, height);
  } else if (!continuousUpdatesActive_) {
    co_await sendUpdateRequest(io, true, width, height);
  }
}

asio::awaitable<void> ZanvoClientSession::enableContinuousUpdatesIfSupported(
    std::shared_ptr<ZanvoStreamIO> io, std::shared_ptr<ClientFrameDecodeWorker> worker) {
  // The size is fetched first and the flags are read after this suspension, so a pause that came
  // in between is respected.
  const auto [width, height] = co_await worker->framebufferSize();
  if (!videoDecodingEnabled_ || !supportsContinuousUpdates_ || continuousUpdatesActive_ || width < 1 || height < 1) {
    co_return;
  }
  // Set before the send, so a second call during the suspension finds the updates active and does
  // not enable them twice.
  continuousUpdatesActive_ = true;
  co_await sendContinuousUpdates(io, true, uint16_t(width), uint16_t(height));
}

// Fence replies wait for this, so a reply also tells the host that the file data sent ahead of the
// fence has been worked through.
asio::awaitable<void> ZanvoClientSession::fileWorkBarrier() {
  co_await fileInbox_->drainBarrier();
  // The inbox's last chunk may still be finishing.
  co_await waitForDownloadChunks();
}

asio::awaitable<void> ZanvoClientSession::handleControlMessage(Bytes payload) {
  // Download chunks of the plain form skip the JSON reader, their bytes
  // decoded in place; any other payload goes to the general reader.
  if (const auto chunk = ControlChunkCodec::decodeInPlace(ControlChunkCodec::Case::downloadChunk, payload)) {
    std::optional<Bytes> data = std::move(payload);
    co_await queueDownloadChunk(chunk->transferID, chunk->chunkIndex, std::move(data));
    co_return;
  }
  ZanvoControlServerMessage message;
  try {
    message = ZanvoControlCodec::decode<ZanvoControlServerMessage>(payload);
  } catch (const std::exception&) {
    co_return;  // malformed or oversized: dropped, the session goes on
  }
  using M = ZanvoControlServerMessage;
  if (auto* input = std::get_if<M::RemoteInputChanged>(&message.value)) {
    // The stored hello is kept in step with the host, because later copies of it take their
    // capabilities from here.
    if (activeHello_) activeHello_->capabilities.remoteInput = input->enabled;
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::RemoteInputChanged{input->enabled}};
    co_await deliver(std::move(pending));
  }
  } else if (auto* displays = std::get_if<M::DisplaysUpdated>(&message.value)) {
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::DisplaysUpdated{std::move(displays->displays), displays->activeDisplayID}};
    co_await deliver(std::move(pending));
  }
  } else if (auto* mode = std::get_if<M::VideoModeActive>(&message.value)) {
    // Integer division drops the remainder: 2,999,999 bits per second become 2999 kbps.
    metrics_.targetBitrateKbps = mode->bitrateBps / 1000;
    // An empty codec name keeps the last known one in the metrics, while the event below passes
    // the empty name on as it came.
    if (!mode->codec.empty()) metrics_.activeCodec = mode->codec;
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::VideoModeUpdated{mode->codec, metrics_.targetBitrateKbps}};
    co_await deliver(std::move(pending));
  }
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::MetricsUpdated{metrics_}};
    co_await deliver(std::move(pending));
  }
  } else if (auto* sessionMetrics = std::get_if<M::SessionMetrics>(&message.value)) {
    // The round trip time is the host's own measurement, taken over here and not computed from the
    // fences this side answers.
    metrics_.lastFenceRTTMs = sessionMetrics->rttMs;
    metrics_.targetBitrateKbps = sessionMetrics->targetBitrateBps / 1000;
    if (!sessionMetrics->activeCodec.empty()) metrics_.activeCodec = sessionMetrics->activeCodec;
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::MetricsUpdated{metrics_}};
    co_await deliver(std::move(pending));
  }
  } else if (auto* error = std::get_if<M::ControlError>(&message.value)) {
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::ControlError{std::move(error->command), std::move(error->message)}};
    co_await deliver(std::move(pending));
  }
  } else {
    // Whatever has not matched above ends up here, including download chunks that were not in the
    // plain form and came through the JSON reader.
    co_await handleFileTransferControl(std::move(message));
  }
}

}  // namespace zanvo
