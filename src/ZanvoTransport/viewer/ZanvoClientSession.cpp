// The client session's record, its single teardown, and what the viewer
// sends: input, clipboard, control commands, pause and resume.
#include "ZanvoTransport/viewer/ZanvoClientSession.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/files/FileTransferError.hpp"

#include <boost/asio/this_coro.hpp>

namespace asio = boost::asio;

namespace zanvo {

// The session has to be owned by a `shared_ptr` from the start, because the bodies below call
// `shared_from_this` and `weak_from_this`. The constructor is private, out of reach for
// `std::make_shared`, hence the plain `new`.
std::shared_ptr<ZanvoClientSession> ZanvoClientSession::create(asio::any_io_executor executor,
                                                               asio::any_io_executor decodeExecutor,
                                                               std::shared_ptr<const DeviceIdentity> identity,
                                                               std::shared_ptr<TrustStore> trustStore,
                                                               std::string clientName,
                                                               ClipboardPolicy requestedClipboard, Timing timing) {
  return std::shared_ptr<ZanvoClientSession>(new ZanvoClientSession(std::move(executor), std::move(decodeExecutor),
                                                                    std::move(identity), std::move(trustStore),
                                                                    std::move(clientName), requestedClipboard, timing));
}

// Initialization order matters here. The base class copies `executor` before the member list moves
// from it, and `fileInbox_` is built from `ioExecutor_`, not from the emptied parameter, so
// `ioExecutor_` must stay declared before `fileInbox_`.
ZanvoClientSession::ZanvoClientSession(asio::any_io_executor executor, asio::any_io_executor decodeExecutor,
                                       std::shared_ptr<const DeviceIdentity> identity,
                                       std::shared_ptr<TrustStore> trustStore, std::string clientName,
                                       ClipboardPolicy requestedClipboard, Timing timing)
    : StrandActor(executor),
      logger_(std::string(ZanvoCoreConstants::bundleIdentifier), "ClientSession"),
      ioExecutor_(std::move(executor)),
      decodeExecutor_(std::move(decodeExecutor)),
      identity_(std::move(identity)),
      trustStore_(std::move(trustStore)),
      clientName_(std::move(clientName)),
      requestedClipboard_(requestedClipboard),
      timing_(timing),
      fileInbox_(BoundedFileInbox::make(ioExecutor_, BoundedFileInbox::viewerCapacity)) {}

void ZanvoClientSession::markTransferTerminal(const boost::uuids::uuid& id) {
  // The size is checked before the insert: at 256 entries the check passes and the set grows to
  // 257; the next call empties it and leaves one entry. That happens even when `id` was already in
  // the set, and earlier transfers are then no longer known as ended.
  if (terminalTransferIDs_.size() > 256) terminalTransferIDs_.clear();
  terminalTransferIDs_.insert(id);
}

// Waits until the owner's callback has finished, so events awaited one after another arrive in
// that order. A `std::exception` from the callback is logged and goes no further, so the caller
// carries on.
asio::awaitable<void> ZanvoClientSession::deliver(ZanvoClientSessionEvent event) {
  // A copy: finish may clear the field while the callback runs.
  auto callback = eventCallback_;
  // After `finish` has taken the callback away, later events are dropped here.
  if (!callback) co_return;
  try {
    co_await callback(std::move(event));
  } catch (const std::exception& e) {
    logger_.error("Event callback failed: {}", logPublic(e.what()));
  }
}

asio::awaitable<void> ZanvoClientSession::stop() {
  return onStrand(stopBody());
}

asio::awaitable<void> ZanvoClientSession::stopBody() {
  // Keeps the session alive across the awaits, even if the owner drops its last reference during
  // teardown.
  auto self = shared_from_this();
  co_await finish(std::nullopt, false);
}

asio::awaitable<void> ZanvoClientSession::finish(std::optional<std::string> reason, bool notify) {
  auto self = shared_from_this();
  // Check and set happen with no await between them, so only one caller does the teardown. A
  // second caller arriving during it returns at once, without waiting for the stream to close.
  if (didFinish_) co_return;
  didFinish_ = true;
  isStopped_ = true;
  if (verificationControl_) {
    verificationControl_->cancelAll();
    verificationControl_.reset();
  }
  // The run ends itself by calling this; cancelling its own task would make
  // the awaits below throw.
  if (!runIsEnding_) receiveTask_.cancel();
  // Needs `reason` intact, so it comes before the move into the last event. The stream is still in
  // its field at this point, but `isStopped_` already makes `controlStream` refuse it.
  co_await endFileTransfers(reason);
  pendingSyncNextFences_.clear();
  // The caller may itself have been cancelled (a stop racing a connect):
  // closing the stream and the last event must still happen.
  co_await asio::this_coro::reset_cancellation_state();
  // Emptied before the close is awaited: whatever runs on the strand meanwhile finds no stream, so
  // input is dropped and a clipboard send answers unavailable.
  if (auto io = std::move(streamIO_)) {
    streamIO_.reset();
    try {
      // An error while closing is swallowed, since the last event must still go out.
      co_await io->close();
    } catch (...) {
    }
  }
  auto callback = std::move(eventCallback_);
  // The explicit null leaves no doubt about the moved-from field, so `deliver` can send nothing
  // after the last event.
  eventCallback_ = nullptr;
  if (notify && callback) {
    try {
      ZanvoClientSessionEvent last{ZanvoClientSessionEvent::Disconnected{std::move(reason)}};
      co_await callback(std::move(last));
    } catch (const std::exception& e) {
      logger_.error("Event callback failed: {}", logPublic(e.what()));
    }
  }
}

// Input ---------------------------------------------------------------------

asio::awaitable<void> ZanvoClientSession::sendPointer(uint8_t buttonMask, uint16_t x, uint16_t y) {
  return onStrand(sendInputBody({RFBClientMessage::PointerEvent{buttonMask, x, y}}));
}

asio::awaitable<void> ZanvoClientSession::sendKey(bool down, uint32_t keysym) {
  return onStrand(sendInputBody({RFBClientMessage::KeyEvent{down, keysym}}));
}

// The messages are built before the hop to the strand; this touches no session state, only the
// strokes passed in.
asio::awaitable<void> ZanvoClientSession::sendKeySequence(std::vector<KeyStroke> strokes) {
  std::vector<RFBClientMessage> messages;
  messages.reserve(strokes.size());
  for (const auto& stroke : strokes) messages.emplace_back(RFBClientMessage::KeyEvent{stroke.down, stroke.keysym});
  return onStrand(sendInputBody(std::move(messages)));
}

// Without a hello, the remote input capability, a stream or messages, this returns quietly.
// Encoding happens outside the `try`, so an encoding error reaches the caller while a write error
// does not.
asio::awaitable<void> ZanvoClientSession::sendInputBody(std::vector<RFBClientMessage> messages) {
  auto self = shared_from_this();
  // A view-only viewer sends nothing at all; the host is not told.
  if (!activeHello_ || !activeHello_->capabilities.remoteInput) co_return;
  // A local copy keeps the stream object alive during the write, as `finish` may clear the field
  // meanwhile.
  auto io = streamIO_;
  if (!io || messages.empty()) co_return;
  std::vector<Bytes> encoded;
  encoded.reserve(messages.size());
  for (const auto& message : messages) encoded.push_back(RFBWireCodec::encode(message, cutTextEncoding()));
  try {
    co_await io->sendBatch(std::move(encoded));
  } catch (const CancellationError&) {
    // Cancellation is not a connection failure: it is passed on so that the cancelled caller
    // stops.
    throw;
  } catch (...) {
    // A dead connection is the receive loop's to report.
  }
}

asio::awaitable<ClipboardSendResult> ZanvoClientSession::sendClipboard(std::string text) {
  return onStrand(sendClipboardBody(std::move(text)));
}

asio::awaitable<ClipboardSendResult> ZanvoClientSession::sendClipboardBody(std::string text) {
  auto self = shared_from_this();
  auto io = streamIO_;
  if (effectiveClipboardPolicy_ == ClipboardPolicy::off || !io) co_return ClipboardSendResult::unavailable();
  // The limit is checked in the encoding used on the wire, Latin-1 on the VeNCrypt road and UTF-8
  // otherwise. Text over it is not sent; the owner gets both an event and the result, and the
  // session goes on.
  if (auto tooLarge = checkClipboardTextSize(text, cutTextEncoding())) {
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::ControlError{"clipboard", std::string(clipboardTooLargeMessage)}};
    co_await deliver(std::move(pending));
  }
    co_return ClipboardSendResult::tooLarge(tooLarge->first, tooLarge->second);
  }
  // Carries the error text out of the handler, because C++ does not allow `co_await` inside a
  // `catch` block and the event has to be awaited.
  std::optional<std::string> failure;
  try {
    const RFBClientMessage message{RFBClientMessage::ClientCutText{std::move(text)}};
    // Inside the `try`, so text that cannot be encoded is reported like a failed write: an event,
    // then unavailable.
    Bytes encoded = RFBWireCodec::encode(message, cutTextEncoding());
    co_await io->send(std::move(encoded));
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    {
    ZanvoClientSessionEvent pending{ZanvoClientSessionEvent::ControlError{"clipboard", *failure}};
    co_await deliver(std::move(pending));
  }
    co_return ClipboardSendResult::unavailable();
  }
  co_return ClipboardSendResult::sent();
}

asio::awaitable<void> ZanvoClientSession::sendControlMessage(ZanvoControlClientMessage message) {
  return onStrand(sendControlMessageBody(std::move(message)));
}

asio::awaitable<void> ZanvoClientSession::selectDisplay(uint32_t displayID) {
  return sendControlMessage(ZanvoControlClientMessage::SelectDisplay{displayID});
}

asio::awaitable<void> ZanvoClientSession::setVideoMode(VideoCodecPreference preference) {
  return sendControlMessage(ZanvoControlClientMessage::SetVideoMode{preference});
}

std::shared_ptr<ZanvoStreamIO> ZanvoClientSession::controlStream() const {
  // A standard VNC server knows no control messages: nothing is written.
  if (isVeNCryptInterop_) {
    throw FileTransferError::policyDenied("Control extensions require a native Pellimor connection");
  }
  auto io = streamIO_;
  // The null check alone is not enough: `finish` sets `isStopped_` first and still holds the
  // stream while it ends the file transfers.
  if (!io || isStopped_) throw TransportError::connectionClosed();
  return io;
}

asio::awaitable<void> ZanvoClientSession::sendEncodedControl(Bytes message) {
  auto self = shared_from_this();
  auto io = controlStream();
  co_await io->send(std::move(message));
}

asio::awaitable<void> ZanvoClientSession::sendControlMessageBody(ZanvoControlClientMessage message) {
  auto self = shared_from_this();
  // Looked up before encoding, so a stopped session reports the closed connection even for a
  // message that could not be encoded. The message is then wrapped twice: as JSON, and that as an
  // RFB control message.
  auto io = controlStream();
  Bytes json = ZanvoControlCodec::encode(message);
  const RFBClientMessage control{RFBClientMessage::ZanvoControl{std::move(json)}};
  Bytes encoded = RFBWireCodec::encode(control, cutTextEncoding());
  co_await io->send(std::move(encoded));
}

// Pause and resume ------------------------------------------------------------

asio::awaitable<void> ZanvoClientSession::setVideoDecodingEnabled(bool enabled) {
  return onStrand(setVideoDecodingEnabledBody(enabled));
}

asio::awaitable<void> ZanvoClientSession::setVideoDecodingEnabledBody(bool enabled) {
  auto self = shared_from_this();
  // Stored at once: the run sends no follow-up request after a pause from
  // its next check on, before the lifecycle task gets to run.
  videoDecodingEnabled_ = enabled;
  // No await lies between here and storing the new task, so each call queues behind the newest one
  // and the chain cannot fork. For pause, resume, pause in quick succession the generations are 1,
  // 2 and 3, and each step waits for the one before.
  const uint64_t generation = videoLifecycleGeneration_ + 1;
  videoLifecycleGeneration_ = generation;
  auto predecessor = videoLifecycleTask_;
  // The step gets a weak reference, so a queued task does not itself keep the session alive.
  auto task = std::make_shared<Task>(Task::start(strand(), videoLifecycleStep(weak_from_this(), predecessor, enabled)));
  videoLifecycleTask_ = task;
  co_await task->wait();
  // Only the newest call clears the field. If call 1 wakes when the generation is already 3, the
  // field holds call 3's task, which a later call must still wait for.
  if (videoLifecycleGeneration_ == generation) videoLifecycleTask_.reset();
}

asio::awaitable<void> ZanvoClientSession::videoLifecycleStep(std::weak_ptr<ZanvoClientSession> weak,
                                                             std::shared_ptr<Task> predecessor, bool enabled) {
  if (predecessor) co_await predecessor->wait();
  // Lets go of the finished task before the real work, so steps do not hold on to their
  // predecessors.
  predecessor.reset();
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->applyVideoDecodingEnabled(enabled);
}

// Applies one pause or resume. The heartbeat is switched first, even before a worker exists. A
// write failure in the request part ends the session with an event, unlike in `sendInputBody`.
asio::awaitable<void> ZanvoClientSession::applyVideoDecodingEnabled(bool enabled) {
  if (auto io = streamIO_) co_await io->setHeartbeatSuspended(!enabled);
  auto worker = frameDecodeWorker_;
  if (!worker) co_return;  // the run hands the worker the flag when it builds it
  const bool changed = co_await worker->setVideoDecodingEnabled(enabled);
  // Read again because the session may have finished while the worker was switching.
  auto io = streamIO_;
  if (isStopped_ || !io) co_return;
  std::optional<std::string> failure;
  try {
    if (enabled) {
      // Decoding was already on, so no picture was missed and nothing needs asking for.
      if (!changed) co_return;
      const auto [width, height] = co_await worker->framebufferSize();
      // The desktop has no size yet, so there is no area to request.
      if (width < 1 || height < 1) co_return;
      // The full request that follows also covers a refresh still owed after a resize.
      needsFullRefreshAfterResize_ = false;
      // Not incremental: changes made during the pause were not decoded, so the whole desktop is
      // needed before continuous updates build on it.
      co_await sendUpdateRequest(io, false, uint16_t(width), uint16_t(height));
      co_await enableContinuousUpdatesIfSupported(io, worker);
      logger_.notice("Resumed video decoding; requested full framebuffer");
    } else {
      const bool wasActive = continuousUpdatesActive_;
      // Cleared before the write is awaited, so code running meanwhile already sees continuous
      // updates as off. If they were not active, a pause writes no message here.
      continuousUpdatesActive_ = false;
      if (wasActive) {
        co_await sendContinuousUpdates(io, false, 0, 0);
        logger_.notice("Paused remote framebuffer updates");
      }
    }
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Outside the handler because `finish` must be awaited. The early `co_return`s above never get
  // here, and cancellation is rethrown without ending the session.
  if (failure) co_await finish(*failure, true);
}

// The area starts at the top left corner, so width and height describe it fully: 1920 by 1080
// covers columns 0 to 1919 and rows 0 to 1079. `io` is taken by value, which keeps the stream
// alive through the write; write errors go to the caller.
asio::awaitable<void> ZanvoClientSession::sendUpdateRequest(std::shared_ptr<ZanvoStreamIO> io, bool incremental,
                                                            uint16_t width, uint16_t height) {
  Bytes message = RFBWireCodec::encode(RFBClientMessage::FramebufferUpdateRequest{incremental, 0, 0, width, height},
                                       cutTextEncoding());
  co_await io->send(std::move(message));
}

// Starts or stops updates the host sends without being asked each time. A pause passes 0 by 0 with
// `enable` false, and write errors go to the caller as in `sendUpdateRequest`.
asio::awaitable<void> ZanvoClientSession::sendContinuousUpdates(std::shared_ptr<ZanvoStreamIO> io, bool enable,
                                                                uint16_t width, uint16_t height) {
  Bytes message =
      RFBWireCodec::encode(RFBClientMessage::EnableContinuousUpdates{enable, 0, 0, width, height}, cutTextEncoding());
  co_await io->send(std::move(message));
}

}  // namespace zanvo
