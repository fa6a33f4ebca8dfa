/*
 * Runs one client's session on its strand, from the first RFB bytes to the final disconnect event.
 * The receive loop feeds incoming bytes to the state machine, sends what the machine answers and
 * then handles its events: some become host events, others go to the frame, file-transfer or
 * control-message code. Public methods hop onto the strand and run a matching body there, so they
 * share state with the loop without locks. Other work can still run at each co_await, which is why
 * flags are checked again afterwards. Every ending goes through closeNow, which acts once.
 */
#include "ZanvoTransport/host/ZanvoServerSession.hpp"

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRelayProtocol/ControlChunkCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoSupport/CancellationError.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace zanvo {

namespace {

// Turns a failure into the text for the disconnect event. No failure and a cancellation both give
// nullopt, because neither is an error to show to the host.
std::optional<std::string> reasonOf(const std::exception_ptr& failure) {
  if (!failure || Task::isCancellation(failure)) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("Unknown failure");
  }
}

// Needed because the bodies switch off throwing on cancellation: the receive loop has to ask for
// itself.
asio::awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// The bodies call shared_from_this, which works only if a shared_ptr already owns the session, so
// sessions are made here.
std::shared_ptr<ZanvoServerSession> ZanvoServerSession::create(asio::any_io_executor executor, ActiveClientInfo info,
                                                               std::shared_ptr<ZanvoStreamIO> io,
                                                               ServerCapabilities capabilities,
                                                               RFBServerStateMachine machine,
                                                               std::shared_ptr<FrameEncodingWorker> encodingWorker,
                                                               int64_t width, int64_t height,
                                                               ServerSessionTimings timings,
                                                               std::shared_ptr<FileTransferService> fileTransferService) {
  return std::shared_ptr<ZanvoServerSession>(new ZanvoServerSession(std::move(executor), std::move(info),
                                                                    std::move(io), std::move(capabilities),
                                                                    std::move(machine), std::move(encodingWorker),
                                                                    width, height, timings,
                                                                    std::move(fileTransferService)));
}

// The executor is copied into the base class, not moved, because the file inbox at the end of the
// list needs it too. Width and height are raised to at least 1, so a 0 by 0 start becomes 1 by 1.
ZanvoServerSession::ZanvoServerSession(asio::any_io_executor executor, ActiveClientInfo info,
                                       std::shared_ptr<ZanvoStreamIO> io, ServerCapabilities capabilities,
                                       RFBServerStateMachine machine,
                                       std::shared_ptr<FrameEncodingWorker> encodingWorker, int64_t width,
                                       int64_t height, ServerSessionTimings timings,
                                       std::shared_ptr<FileTransferService> fileTransferService)
    : StrandActor(executor),
      info_(std::move(info)),
      io_(std::move(io)),
      capabilities_(std::move(capabilities)),
      machine_(std::move(machine)),
      encodingWorker_(std::move(encodingWorker)),
      timings_(timings),
      currentWidth_(std::max<int64_t>(width, 1)),
      currentHeight_(std::max<int64_t>(height, 1)),
      fileTransferService_(std::move(fileTransferService)),
      fileInbox_(BoundedFileInbox::make(executor, BoundedFileInbox::hostCapacity)) {}

// ---------------------------------------------------------------------------
// Events

asio::awaitable<void> ZanvoServerSession::emit(ZanvoServerEvent event) {
  co_await deliverServerEvent(onEventCallback_, std::move(event), strand());
}

asio::awaitable<void> ZanvoServerSession::announceConnected(ServerEventHandler handler) {
  return onStrand(announceBody(std::move(handler)));
}

// Tells the host of the new client and makes sure a disconnect is never delivered before that
// event has been taken. While announcing_ is set, closeNow stores its reason instead of sending
// the event, and this method sends it afterwards.
asio::awaitable<void> ZanvoServerSession::announceBody(ServerEventHandler handler) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  // A session that has already ended is not announced, so the host gets neither a connect nor a
  // disconnect event from here.
  if (didFinish_ || !handler) co_return;
  // Stored before the wait, so that a close during the announcement finds a handler and leaves its
  // event behind.
  onEventCallback_ = handler;
  announcing_ = true;
  ZanvoServerEvent connected = ZanvoServerEvent::ClientConnected{info_};
  co_await deliverServerEvent(handler, std::move(connected), strand());
  announcing_ = false;
  // A close that ran while the host took the announcement left its event here.
  if (deferredDisconnect_) {
    // The local handler is used because closeNow has already emptied onEventCallback_ by this
    // point.
    auto reason = std::move(*deferredDisconnect_);
    deferredDisconnect_.reset();
    ZanvoServerEvent disconnected = ZanvoServerEvent::ClientDisconnected{info_.id, std::move(reason)};
    co_await deliverServerEvent(handler, std::move(disconnected), strand());
  }
}

// ---------------------------------------------------------------------------
// Start and receive loop

asio::awaitable<void> ZanvoServerSession::start(ServerEventHandler onEvent) {
  return onStrand(startBody(std::move(onEvent)));
}

// Sends the machine's opening bytes, then receives until the session ends. It returns only after
// closeNow has been called, so awaiting start() means awaiting the client's whole stay.
asio::awaitable<void> ZanvoServerSession::startBody(ServerEventHandler onEvent) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  if (didFinish_) co_return;
  // A handler set by announceConnected stays; the one passed here counts only if there was none.
  if (!onEventCallback_) onEventCallback_ = std::move(onEvent);
  std::exception_ptr failure;
  try {
    Bytes first = machine_.start();
    co_await io_->send(std::move(first));
    // Bytes the stream already holds are older than anything a new receive brings, so they are
    // processed first to keep the client's order.
    Bytes buffered = co_await io_->drainStaging();
    if (!buffered.empty()) co_await processIncoming(std::move(buffered));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await closeAfterFailure(failure);
    co_return;
  }
  for (;;) {
    // Handling the last chunk may have closed the session, or the task may have been cancelled.
    // closeNow returns at once if the close is already done.
    if (isClosed_ || co_await isCancelled()) {
      co_await closeNow(std::nullopt);
      co_return;
    }
    try {
      Bytes chunk = co_await io_->receiveChunk(receiveChunkBytes);
      co_await processIncoming(std::move(chunk));
    } catch (...) {
      failure = std::current_exception();
    }
    // Handled outside the catch block, where co_await is allowed.
    if (failure) {
      co_await closeAfterFailure(failure);
      co_return;
    }
  }
}

// Closing the stream makes a pending receive fail. That failure is a result of the close, not its
// cause, so once isClosed_ is set no reason is passed on.
asio::awaitable<void> ZanvoServerSession::closeAfterFailure(std::exception_ptr failure) {
  std::optional<std::string> reason = isClosed_ ? std::nullopt : reasonOf(failure);
  co_await closeNow(std::move(reason));
}

// Advances the protocol by one chunk. The machine's replies go out before its events are handled,
// and events are handled one at a time, so the next receive waits until the host has dealt with
// them. An exception from here ends the session through the receive loop.
asio::awaitable<void> ZanvoServerSession::processIncoming(Bytes data) {
  // The error is copied out of the catch block because its remaining bytes must be sent with
  // co_await.
  RFBServerStep step;
  std::optional<RFBError> refused;
  try {
    step = machine_.receive(data);
  } catch (const RFBError& e) {
    refused = e;
  }
  if (refused) {
    // What the machine produced before failing (a refused security type's
    // result) still goes out.
    try {
      std::vector<Bytes> frames = refused->outgoing();
      // A failure to send is swallowed so that the refusal itself, thrown below, stays the
      // reported reason.
      co_await io_->sendBatch(std::move(frames));
    } catch (...) {
    }
    throw *refused;
  }
  if (!step.outgoing.empty()) co_await io_->sendBatch(std::move(step.outgoing));
  for (auto& event : step.events) {
    co_await handle(std::move(event));
  }
}

bool ZanvoServerSession::controlNegotiated() const { return machine_.features().supportsZanvoControl; }

// Handles one machine event. Input, clipboard text and dropped input only fill in report, which is
// emitted once at the end; the other branches do their work in place. A write that throws here
// reaches the receive loop and closes the session.
asio::awaitable<void> ZanvoServerSession::handle(RFBServerEvent event) {
  using E = RFBServerEvent;
  std::optional<ZanvoServerEvent> report;
  if (const auto* updated = event.as<E::EncodingsUpdated>()) {
    // Without the control extension the client could not read the two messages below.
    if (!updated->features.supportsZanvoControl) co_return;
    if (capabilities_.remoteInputUpdates) {
      const ZanvoControlServerMessage changed = ZanvoControlServerMessage::RemoteInputChanged{capabilities_.remoteInput};
      // Unlike the display list below, this write may throw and so end the session: the client
      // must not be left with a wrong idea of its input permission.
      co_await writeControl(changed);
    }
    if (!capabilities_.displays.empty()) {
      const ZanvoControlServerMessage displays =
          ZanvoControlServerMessage::DisplaysUpdated{capabilities_.displays, capabilities_.activeDisplayID};
      co_await writeControlQuietly(displays);
    }
  } else if (const auto* request = event.as<E::FramebufferUpdateRequested>()) {
    co_await handleUpdateRequest(request->incremental, request->x, request->y, request->width, request->height);
  } else if (const auto* continuous = event.as<E::ContinuousUpdatesChanged>()) {
    setContinuousUpdates(continuous->enabled, continuous->x, continuous->y, continuous->width, continuous->height);
  } else if (const auto* key = event.as<E::KeyEvent>()) {
    report = ZanvoServerEvent::KeyEvent{info_.id, key->down, key->key};
  } else if (const auto* pointer = event.as<E::PointerEvent>()) {
    report = ZanvoServerEvent::PointerEvent{info_.id, pointer->buttonMask, pointer->x, pointer->y};
  } else if (auto* text = std::get_if<E::ClipboardText>(&event.value)) {
    // Text from the client needs only a policy other than off. The other direction, in
    // sendClipboardBody, needs bidirectional.
    if (info_.clipboardPolicy != ClipboardPolicy::off) {
      report = ZanvoServerEvent::ClipboardReceived{info_.id, std::move(text->text)};
    }
  } else if (const auto* fence = event.as<E::ClientFence>()) {
    // A fence with a reply is a request from the client. Without one it is taken as the client's
    // answer to a fence this session sent.
    if (auto reply = RFBServerStateMachine::makeFenceReply(fence->flags, fence->payload)) {
      // The reply follows every file-transfer job queued before the fence,
      // and the answers those jobs started.
      co_await fileInbox_->drainBarrier();
      co_await waitForFileAnswers();
      co_await io_->send(std::move(*reply));
    } else {
      co_await handleFenceResponse(fence->flags, fence->payload);
    }
  } else if (auto* control = std::get_if<E::ZanvoControl>(&event.value)) {
    co_await handleControlClientMessage(std::move(control->payload));
  } else if (event.is<E::DroppedInputDueToViewOnly>()) {
    report = ZanvoServerEvent::DroppedViewOnlyInput{info_.id};
  }
  // clientInitialized and pixelFormatChanged need nothing: the machine keeps
  // the format and the next encode request carries it.
  if (report) co_await emit(std::move(*report));
}

// ---------------------------------------------------------------------------
// Control channel

asio::awaitable<void> ZanvoServerSession::handleControlClientMessage(Bytes payload) {
  // Control messages count only after the client has announced the extension; earlier ones are
  // dropped without an answer.
  if (!controlNegotiated()) co_return;
  using C = ZanvoControlClientMessage;
  // Upload chunks of the plain form skip the JSON reader, their bytes
  // decoded in place; any other payload goes to the general reader.
  if (const auto chunk = ControlChunkCodec::decodeInPlace(ControlChunkCodec::Case::uploadChunk, payload)) {
    // The message carries an empty string for its data because the chunk's bytes were decoded
    // inside payload, which is moved along beside it. This saves a copy of each upload chunk.
    ZanvoControlClientMessage upload = C::UploadChunk{chunk->transferID, chunk->chunkIndex, std::string()};
    co_await handleFileTransferMessage(std::move(upload), std::move(payload));
    co_return;
  }
  ZanvoControlClientMessage message;
  try {
    message = ZanvoControlCodec::decode<ZanvoControlClientMessage>(payload);
  } catch (const ControlEnvelopeError&) {
    co_return;  // a message this host does not understand is ignored
  }
  // The host is asked to switch only to a display in the current list. With displays 1 and 2, a
  // request for 3 sends back "Display 3 is not available" and raises no host event.
  if (const auto* select = std::get_if<C::SelectDisplay>(&message.value)) {
    const bool known = std::any_of(capabilities_.displays.begin(), capabilities_.displays.end(),
                                   [&](const DisplayDescriptor& d) { return d.id == select->displayID; });
    if (known) {
      ZanvoServerEvent request = ZanvoServerEvent::DisplaySelectionRequested{info_.id, select->displayID};
      co_await emit(std::move(request));
    } else {
      const ZanvoControlServerMessage error = ZanvoControlServerMessage::ControlError{
          "selectDisplay", "Display " + std::to_string(select->displayID) + " is not available"};
      co_await writeControlQuietly(error);
    }
  } else if (const auto* mode = std::get_if<C::SetVideoMode>(&message.value)) {
    // The worker needs the client's present features and pixel format to settle which codec the
    // preference leads to. The client is then told the result, which may differ from its wish.
    const VideoModeSnapshot state =
        co_await encodingWorker_->setPreference(mode->preference, machine_.features(), machine_.pixelFormat());
    // A later lossless pass makes sense only if the client holds a lossy picture and left the
    // choice to automatic.
    needsLosslessRepairFlag_ = state.hasLossyBaseline && state.preference == VideoCodecPreference::automatic;
    const ZanvoControlServerMessage active =
        ZanvoControlServerMessage::VideoModeActive{state.codecDescription, state.targetBitrateBps};
    co_await writeControlQuietly(active);
    // A still screen delivers no new frame, so the last one is queued again with a full comparison
    // to show the new mode. The closed check is repeated because the waits above let a close run.
    if (latestSubmittedFrame_ && !isClosed_) {
      damageAccumulator_.forceFullComparison();
      pendingFrame_ = latestSubmittedFrame_;
      schedulePumpIfNeeded();
    }
  } else {
    // The nullopt says that there are no separately decoded bytes: any data is inside the message
    // itself.
    co_await handleFileTransferMessage(std::move(message), std::nullopt);
  }
}

// Encodes twice, first as a control message and then as an RFB message around it. A failed send is
// thrown to the caller, who decides whether it ends the session.
asio::awaitable<void> ZanvoServerSession::writeControl(const ZanvoControlServerMessage& message) {
  // Every value is named before it is awaited: g++ 12 may destroy a
  // temporary of a co_await expression twice.
  RFBServerMessage wrapped = RFBServerMessage::ZanvoControl{ZanvoControlCodec::encode(message)};
  Bytes bytes = RFBWireCodec::encode(wrapped, machine_.cutTextEncoding());
  co_await io_->send(std::move(bytes));
}

asio::awaitable<void> ZanvoServerSession::writeControlQuietly(const ZanvoControlServerMessage& message) {
  // Informational: a broken stream is found by the next read or write.
  try {
    co_await writeControl(message);
  } catch (...) {
  }
}

asio::awaitable<void> ZanvoServerSession::sendControl(ZanvoControlServerMessage message) {
  return onStrand(sendControlBody(std::move(message)));
}

// Does not check for a closed session or for negotiation, so the caller must know the client takes
// control messages and must handle a failed send.
asio::awaitable<void> ZanvoServerSession::sendControlBody(ZanvoControlServerMessage message) {
  auto self = shared_from_this();
  co_await writeControl(message);
}

asio::awaitable<void> ZanvoServerSession::sendEncodedControl(Bytes message) {
  return onStrand(sendEncodedControlBody(std::move(message)));
}

// The bytes go out as given, without the two encodings of writeControl, so the caller must pass a
// complete wire message.
asio::awaitable<void> ZanvoServerSession::sendEncodedControlBody(Bytes message) {
  auto self = shared_from_this();
  co_await io_->send(std::move(message));
}

asio::awaitable<void> ZanvoServerSession::sendControlError(std::string code, std::string message) {
  return onStrand(sendControlErrorBody(std::move(code), std::move(message)));
}

// Also called directly by sendClipboardBody, which is already on the strand. It does nothing when
// the session is not running or the client lacks the extension, so callers need not check first.
asio::awaitable<void> ZanvoServerSession::sendControlErrorBody(std::string code, std::string message) {
  auto self = shared_from_this();
  if (isClosed_ || !isRunning() || !controlNegotiated()) co_return;
  const ZanvoControlServerMessage error = ZanvoControlServerMessage::ControlError{std::move(code), std::move(message)};
  co_await writeControlQuietly(error);
}

// ---------------------------------------------------------------------------
// Clipboard, remote input, displays

asio::awaitable<ClipboardSendResult> ZanvoServerSession::sendClipboard(std::string text) {
  return onStrand(sendClipboardBody(std::move(text)));
}

// Sends host text to the client and reports what became of it. Text that is too large leaves the
// session open and returns the two sizes found by the check; a failed send closes the session and
// returns unavailable.
asio::awaitable<ClipboardSendResult> ZanvoServerSession::sendClipboardBody(std::string text) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  // Both the session's capabilities and the client's own policy must allow it; a receive-only
  // client therefore gets unavailable, not an error.
  if (isClosed_ || !isRunning() || capabilities_.clipboardPolicy == ClipboardPolicy::off ||
      info_.clipboardPolicy != ClipboardPolicy::bidirectional) {
    co_return ClipboardSendResult::unavailable();
  }
  // The size is checked with the encoding that will be used to send, and before text is moved into
  // the message.
  if (auto tooLarge = checkClipboardTextSize(text, machine_.cutTextEncoding())) {
    co_await sendControlErrorBody("clipboard", std::string(clipboardTooLargeMessage));
    co_return ClipboardSendResult::tooLarge(tooLarge->first, tooLarge->second);
  }
  std::exception_ptr failure;
  try {
    const RFBServerMessage cutText = RFBServerMessage::ServerCutText{std::move(text)};
    Bytes bytes = RFBWireCodec::encode(cutText, machine_.cutTextEncoding());
    co_await io_->send(std::move(bytes));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await closeAfterFailure(failure);
    co_return ClipboardSendResult::unavailable();
  }
  co_return ClipboardSendResult::sent();
}

asio::awaitable<void> ZanvoServerSession::updateRemoteInput(bool allowed) {
  return onStrand(updateRemoteInputBody(allowed));
}

// Applies the host's input permission to this client and tells the host and then the client. The
// client's own preference can only narrow it: allowed with a client that does not prefer input
// still gives false. An unchanged result ends here, with no event and no message.
asio::awaitable<void> ZanvoServerSession::updateRemoteInputBody(bool allowed) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  const bool effective = allowed && info_.remoteInputPreferred;
  if (effective == capabilities_.remoteInput) co_return;
  // Marks this change so that an older one can notice it has been overtaken. If version 1 is
  // waiting in emit while version 2 runs, version 1 finds 2 in the member afterwards and sends
  // nothing, so the client does not get an outdated value last.
  const uint64_t version = ++remoteInputUpdateVersion_;
  capabilities_.remoteInput = effective;
  info_.remoteInputAllowed = effective;
  // Set before the first wait below, so a slow event handler does not delay the new permission.
  machine_.setAllowRemoteInput(effective);
  if (onEventCallback_) {
    ZanvoServerEvent changed = ZanvoServerEvent::ClientCapabilitiesChanged{info_};
    co_await emit(std::move(changed));
  }
  if (isClosed_ || version != remoteInputUpdateVersion_ || !capabilities_.remoteInputUpdates || !isRunning() ||
      !controlNegotiated()) {
    co_return;
  }
  std::exception_ptr failure;
  try {
    const ZanvoControlServerMessage changed = ZanvoControlServerMessage::RemoteInputChanged{effective};
    co_await writeControl(changed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await closeAfterFailure(failure);
}

asio::awaitable<void> ZanvoServerSession::updateDisplays(std::vector<DisplayDescriptor> displays,
                                                         std::optional<uint32_t> activeDisplayID) {
  return onStrand(updateDisplaysBody(std::move(displays), activeDisplayID));
}

// Stores a new display list and informs the client if it can be told. Earlier damage state belongs
// to the old arrangement, so the worker is reset, the next frame is compared in full and a planned
// lossless repair is dropped.
asio::awaitable<void> ZanvoServerSession::updateDisplaysBody(std::vector<DisplayDescriptor> displays,
                                                             std::optional<uint32_t> activeDisplayID) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  co_await encodingWorker_->resetDamageState();
  damageAccumulator_.forceFullComparison();
  cancelLosslessRepair();
  // Must be read before displays is moved from on the next line. One display gives false, two give
  // true.
  capabilities_.multiMonitor = displays.size() > 1;
  capabilities_.displays = std::move(displays);
  capabilities_.activeDisplayID = activeDisplayID;
  // The list is kept even when it cannot be sent yet; handle() sends it once the client announces
  // the extension.
  if (isClosed_ || !isRunning() || !controlNegotiated()) co_return;
  const ZanvoControlServerMessage updated =
      ZanvoControlServerMessage::DisplaysUpdated{capabilities_.displays, capabilities_.activeDisplayID};
  co_await writeControlQuietly(updated);
}

asio::awaitable<ActiveClientInfo> ZanvoServerSession::currentInfo() { return onStrand(currentInfoBody()); }

// Returns a copy taken on the strand, so the caller never sees the info halfway through a change.
asio::awaitable<ActiveClientInfo> ZanvoServerSession::currentInfoBody() {
  auto self = shared_from_this();
  co_return info_;
}

// ---------------------------------------------------------------------------
// Close

asio::awaitable<void> ZanvoServerSession::close(std::optional<std::string> reason) {
  return onStrand(closeBody(std::move(reason)));
}

asio::awaitable<void> ZanvoServerSession::closeBody(std::optional<std::string> reason) {
  // A caller that is itself being cancelled must still be able to finish the close.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  co_await closeNow(std::move(reason));
}

// Ends the session once, whoever asks first: the receive loop, close() or a failed send. The first
// caller's reason is the one reported. A second caller returns at once, possibly before the first
// has finished the waits below.
asio::awaitable<void> ZanvoServerSession::closeNow(std::optional<std::string> reason) {
  if (didFinish_) co_return;
  // Both flags are set before anything is awaited, so code that runs during the waits already sees
  // the session as closed.
  didFinish_ = true;
  isClosed_ = true;
  // The background tasks are stopped and their frames and fence records released before the stream
  // goes away.
  framePumpTask_.cancel();
  cancelLosslessRepair();
  fenceWatchdogTask_.cancel();
  pendingFenceInstants_.clear();
  pendingFenceBytes_.clear();
  pendingFrame_.reset();
  latestSubmittedFrame_.reset();
  // File transfers are closed while the stream is still open and removed only after it has closed;
  // keep this order when adding steps.
  co_await closeFileTransfers();
  co_await encodingWorker_->invalidateVideo();
  co_await io_->close();
  co_await removeFileTransfers();
  // Taking the handler out leaves the member empty, so the disconnect event can be delivered only
  // once.
  ServerEventHandler handler = std::exchange(onEventCallback_, nullptr);
  if (!handler) co_return;
  // Sending the event now could overtake the connect event, so it is left to announceBody.
  if (announcing_) {
    // The host is still taking clientConnected: it hears of the end next.
    deferredDisconnect_ = std::move(reason);
    co_return;
  }
  ZanvoServerEvent disconnected = ZanvoServerEvent::ClientDisconnected{info_.id, std::move(reason)};
  co_await deliverServerEvent(handler, std::move(disconnected), strand());
}

// ---------------------------------------------------------------------------
// Test probes

asio::awaitable<ZanvoServerSession::Snapshot> ZanvoServerSession::snapshot() { return onStrand(snapshotBody()); }

// Reads all values in one go on the strand, with no wait in between, so they fit together.
asio::awaitable<ZanvoServerSession::Snapshot> ZanvoServerSession::snapshotBody() {
  auto self = shared_from_this();
  Snapshot s;
  s.isClosed = isClosed_;
  s.fencesInFlight = pendingFenceInstants_.size();
  // Adds up the bytes sent under fences the client has not answered: two open fences of 1000 and
  // 500 bytes give 1500.
  for (const auto& [token, bytes] : pendingFenceBytes_) s.unansweredBytes += bytes;
  s.maxInFlightFences = maxInFlightFences_;
  s.nextFenceToken = nextFenceToken_;
  s.pumping = isPumpingFrames_;
  s.tasksRunning = framePumpTask_.isRunning() || losslessRepairTask_.isRunning() || fenceWatchdogTask_.isRunning();
  co_return s;
}

asio::awaitable<void> ZanvoServerSession::setNextFenceTokenForTesting(uint32_t token) {
  return onStrand(setNextFenceTokenBody(token));
}

// Sets the token on the strand, where the session's own code uses it, so a test can start from a
// chosen number.
asio::awaitable<void> ZanvoServerSession::setNextFenceTokenBody(uint32_t token) {
  auto self = shared_from_this();
  nextFenceToken_ = token;
  co_return;
}

}  // namespace zanvo
