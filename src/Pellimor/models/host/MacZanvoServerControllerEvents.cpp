// What the listener, the capture and the pasteboard report, and the handlers
// the start hands them.
#include "Pellimor/models/host/MacZanvoServerController.hpp"

#include "Pellimor/models/common/ByteCountFormatter.hpp"

#include <boost/asio/post.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace pellimor {

namespace asio = boost::asio;
using zanvo::ZanvoServerEvent;

// ---- Approval and event handlers ------------------------------------------------

zanvo::ApprovalHandler MacZanvoServerController::pairingApprovalHandler(const boost::uuids::uuid& operationID) {
  // The weak handle keeps the listener's copy of this handler from holding the controller alive.
  // The operation ID ties each question to the start that made the handler.
  return [weak = Weak(alive_), operationID](zanvo::PairingChallenge challenge) {
    return requestHostApproval(weak, MacIncomingConnectionRequest::pairing(std::move(challenge)), operationID);
  };
}

zanvo::VeNCryptApprovalHandler MacZanvoServerController::vencryptApprovalHandler(
    const boost::uuids::uuid& operationID) {
  // Takes the same path as a pairing request; the kind of request decides which audit line is
  // written.
  return [weak = Weak(alive_), operationID](zanvo::VeNCryptApprovalRequest request) {
    return requestHostApproval(weak, MacIncomingConnectionRequest::vencrypt(std::move(request)), operationID);
  };
}

// Brings the question to the main actor and waits there for the answer of the approval queue. If
// the controller is gone, or the question belongs to an earlier start, the answer is no and
// nothing is queued.
asio::awaitable<bool> MacZanvoServerController::requestHostApproval(Weak weak, MacIncomingConnectionRequest request,
                                                                    boost::uuids::uuid operationID) {
  // As a local struct it may use the controller members this method may use, and its static
  // coroutine keeps its arguments in its own frame.
  struct OnMain {
    static asio::awaitable<bool> ask(Weak weak, MacIncomingConnectionRequest request, boost::uuids::uuid operationID) {
      auto* self = lock(weak);
      // Checked after the hop, not before it: sharing may have stopped or started anew while the
      // question was on its way.
      if (!self || !self->activeOperationID_ || *self->activeOperationID_ != operationID) co_return false;
      if (const auto* pairing = request.pairingChallenge()) {
        self->appendAudit("Pairing request from " + pairing->peerDisplayName + " [" + pairing->verificationCode + "]");
      } else if (const auto* vencrypt = request.vencryptRequest()) {
        self->appendAudit("VeNCrypt viewer request from " + vencrypt->peerEndpoint);
      }
      // The listener bounds this wait by cancelling it; the queue answers no.
      co_return co_await self->incomingApprovals_.requestApproval(std::move(request));
    }
  };
  auto* self = lock(weak);
  if (!self) co_return false;
  const MainActorHop& hop = self->hop_;
  co_return co_await hop.run(OnMain::ask(weak, std::move(request), operationID));
}

// Wraps each listener event in a hop to the main actor, where handleServerEvent may touch the
// controller's state. The controller is locked twice, first to find the hop and then again on
// arrival, as it can go away in between.
zanvo::ServerEventHandler MacZanvoServerController::serverEventHandler(const boost::uuids::uuid& operationID) {
  struct OnMain {
    static asio::awaitable<void> handle(Weak weak, ZanvoServerEvent event, boost::uuids::uuid operationID) {
      if (auto* self = lock(weak)) self->handleServerEvent(event, operationID);
      co_return;
    }
    static asio::awaitable<void> hop(Weak weak, ZanvoServerEvent event, boost::uuids::uuid operationID) {
      auto* self = lock(weak);
      if (!self) co_return;
      const MainActorHop& hop = self->hop_;
      co_await hop.run(handle(weak, std::move(event), operationID));
    }
  };
  return [weak = Weak(alive_), operationID](ZanvoServerEvent event) {
    return OnMain::hop(weak, std::move(event), operationID);
  };
}

// ---- Server events ----------------------------------------------------------------

void MacZanvoServerController::handleServerEvent(const ZanvoServerEvent& event, const boost::uuids::uuid& operationID) {
  // Events of an earlier start never touch the current state.
  if (!activeOperationID_ || *activeOperationID_ != operationID) return;
  using E = ZanvoServerEvent;
  // At most one branch runs for an event, and a kind without a branch is ignored.
  if (const auto* e = event.as<E::Listening>()) {
    observers_.assign(boundPort_, e->port, Field::boundPort);
  } else if (const auto* e = event.as<E::VencryptListening>()) {
    observers_.assign(boundVeNCryptPort_, std::optional<uint16_t>(e->port), Field::boundVeNCryptPort);
  } else if (const auto* e = event.as<E::RelayInvitationUpdated>()) {
    handleRelayInvitationUpdate(e->invitation);
  } else if (const auto* e = event.as<E::ClientConnected>()) {
    activeClients_.push_back(e->info);
    observers_.notify(Field::activeClients);
    appendAudit("Connected [" + e->info.transportLabel + "]: " + e->info.name + " (" +
                e->info.fingerprint.shortFingerprint() + ")");
  } else if (const auto* e = event.as<E::ClientCapabilitiesChanged>()) {
    // Changes the entry that ClientConnected added; it never adds one.
    updateClientCapabilities(e->info);
  } else if (const auto* e = event.as<E::ClientDisconnected>()) {
    handleClientDisconnected(e->id, e->reason);
  } else if (const auto* e = event.as<E::KeyEvent>()) {
    // Asked for each event, because the answer can change while a viewer is connected. When it is
    // no, the event is dropped, not kept for later.
    if (isRemoteInputEffective()) inputInjector_->handleKeyEvent(e->clientID, e->down, e->keysym);
  } else if (const auto* e = event.as<E::PointerEvent>()) {
    if (isRemoteInputEffective()) {
      // The geometry is read for each event, so a pointer position is placed by the display
      // captured now, not by the one captured when the viewer connected.
      inputInjector_->handlePointerEvent(e->clientID, e->buttonMask, e->x, e->y, captureGeometry());
    }
  } else if (const auto* e = event.as<E::ClipboardReceived>()) {
    // Any policy but off lets a viewer's text in. The other direction needs the bidirectional
    // policy, see startCapture.
    if (settings_.clipboardPolicy != zanvo::ClipboardPolicy::off) clipboardBridge_.writeText(e->text);
  } else if (const auto* e = event.as<E::DroppedViewOnlyInput>()) {
    // The first 8 of the UUID's 36 characters are enough to tell viewers apart in a log.
    logger_.debug("Dropped view-only input from {}", zanvo::logPublic(boost::uuids::to_string(e->clientID).substr(0, 8)));
  } else if (const auto* e = event.as<E::DisplaySelectionRequested>()) {
    // Switching displays involves waiting and this handler is a plain function, so the switch runs
    // as a side task. Both IDs are copied into its frame, since the event need not outlive this
    // call.
    struct Switch {
      static asio::awaitable<void> run(Weak weak, uint32_t displayID, boost::uuids::uuid viewer) {
        if (auto* self = lock(weak)) co_await self->selectDisplay(displayID, viewer);
      }
    };
    spawnSideTask(Switch::run(Weak(alive_), e->displayID, e->clientID));
  } else if (const auto* e = event.as<E::FileTransferAudit>()) {
    appendAudit(e->sentence);
  }
}

// Mirrors the pane's invitation into observed state and writes an audit line for each state but
// waiting.
void MacZanvoServerController::handleRelayInvitationUpdate(const zanvo::RelayInvitation& invitation) {
  // A code prepared for one known viewer (a cloud connect request) is not the
  // pane's one-time code.
  if (invitation.expectedViewerFingerprint) return;
  // Final states are stored as well, so observers can see how the invitation ended. Nothing here
  // clears it.
  observers_.assign(activeRelayInvitation_, std::optional<zanvo::RelayInvitation>(invitation),
                    Field::activeRelayInvitation);
  using Kind = zanvo::RelayInvitationState::Kind;
  // The code stays out of the system log, as it does when it is issued.
  switch (invitation.state.kind) {
    case Kind::waiting:
      break;
    case Kind::claimed:
      appendAudit("Relay code ", invitation.sessionCode, " claimed by viewer");
      break;
    case Kind::used:
      appendAudit("Relay code ", invitation.sessionCode, " used");
      break;
    case Kind::expired:
      appendAudit("Relay code ", invitation.sessionCode, " expired");
      break;
    case Kind::canceled:
      appendAudit("Relay code ", invitation.sessionCode, " canceled");
      break;
    // The one state that also sets the last error; its audit line gives the cause instead of the
    // code.
    case Kind::failed: {
      const std::string sentence = "Relay invitation failed: " + invitation.state.failure;
      setLastError(sentence);
      appendAudit(sentence);
      break;
    }
  }
}

// Replaces the whole entry with the same ID. An unknown ID is ignored, so a change that arrives
// after the disconnect cannot bring the viewer back into the list.
void MacZanvoServerController::updateClientCapabilities(const zanvo::ActiveClientInfo& info) {
  for (auto& client : activeClients_) {
    if (client.id != info.id) continue;
    client = info;
    observers_.notify(Field::activeClients);
    return;
  }
}

void MacZanvoServerController::handleClientDisconnected(const boost::uuids::uuid& id,
                                                        const std::optional<std::string>& reason) {
  // The name is looked up before the entry is erased. A viewer that is not in the list is reported
  // by its UUID.
  std::string name = boost::uuids::to_string(id);
  for (const auto& client : activeClients_) {
    if (client.id == id) {
      name = client.name;
      break;
    }
  }
  // Observers hear of a change only if an entry really went.
  const auto removed = std::erase_if(activeClients_, [&](const auto& client) { return client.id == id; });
  if (removed > 0) observers_.notify(Field::activeClients);
  // Runs even if no entry was found, so input the viewer was still holding does not stay pressed.
  inputInjector_->releaseAll(id);
  std::string sentence = "Disconnected: " + name;
  // With the name "Studio" and the reason "timeout" the line reads "Disconnected: Studio
  // (timeout)".
  if (reason) sentence += " (" + *reason + ")";
  appendAudit(sentence);
}

// Gives the picture's size in pixels and the display's bounds in points, as the two can differ: a
// Retina display of 1440 x 900 points may be captured at 2880 x 1800 pixels. The origin matters
// with several displays, where it need not be 0, 0.
MacInputInjector::CaptureGeometry MacZanvoServerController::captureGeometry() const {
  const auto& size = captureService_.capturedPixelSize();
  const auto& bounds = captureService_.displayPointBounds();
  return MacInputInjector::CaptureGeometry{static_cast<double>(size.width), static_cast<double>(size.height),
                                           bounds.x, bounds.y, bounds.width, bounds.height};
}

// ---- Capture -------------------------------------------------------------------------

CaptureFrameHandler MacZanvoServerController::frameHandler(std::shared_ptr<CaptureFrameMailbox> mailbox,
                                                           const boost::uuids::uuid& operationID,
                                                           uint64_t generation) {
  // Runs on the capture strand; every frame passes through the main actor,
  // which drops those of an older start or capture generation.
  return [weak = Weak(alive_), main = mainActor_, mailbox, operationID, generation](
             std::shared_ptr<const zanvo::CapturedFrame> frame, zanvo::FrameDamageHints hints) {
    // The executor was captured by itself, so the capture strand can post without touching the
    // controller. The closure is mutable so that the frame can be moved out of it again.
    asio::post(main, [weak, mailbox, operationID, generation, frame = std::move(frame), hints = std::move(hints)]() mutable {
      if (auto* self = lock(weak)) self->handleFrame(mailbox, operationID, generation, std::move(frame), hints);
    });
  };
}

// Runs on the main actor. A start can see more than one capture, so the operation ID alone is not
// enough: once generation 4 has begun, a late frame of generation 3 is dropped although its
// operation ID still matches.
void MacZanvoServerController::handleFrame(const std::shared_ptr<CaptureFrameMailbox>& mailbox,
                                           const boost::uuids::uuid& operationID, uint64_t generation,
                                           std::shared_ptr<const zanvo::CapturedFrame> frame,
                                           const zanvo::FrameDamageHints& hints) {
  if (!activeOperationID_ || *activeOperationID_ != operationID) return;
  if (generation != captureOperationGeneration_) return;
  if (readyCaptureGeneration_ != generation) {
    // The first frame of a capture makes remote input effective.
    observers_.assign(readyCaptureGeneration_, std::optional<uint64_t>(generation), Field::readyCaptureGeneration);
    // Comes after the assignment, so that the new ready generation counts when the state is worked
    // out.
    syncRemoteInputState();
  }
  mailbox->submit(std::move(frame), hints);
}

CaptureStopHandler MacZanvoServerController::stopHandler() {
  return [weak = Weak(alive_), main = mainActor_](CaptureTerminationReason reason) {
    // The reason is kept in the closure, since the work runs later on the main actor and not in
    // the capture's callback.
    asio::post(main, [weak, reason = std::move(reason)] {
      if (auto* self = lock(weak)) self->captureDidStop(reason);
    });
  };
}

// Handles a capture that ended while the server may still be listening. The ready generation is
// cleared and held input released in every case; the lifecycle and the messages change only while
// running.
void MacZanvoServerController::captureDidStop(const CaptureTerminationReason& reason) {
  observers_.assign(readyCaptureGeneration_, std::nullopt, Field::readyCaptureGeneration);
  releaseAllHeldInput();
  // In the starting or stopped state the lifecycle must not be turned into running by a late
  // report.
  if (!lifecycle_.isRunning()) return;
  // Running without capture: the listener is left alone here, and only the picture is gone.
  setLifecycle(MacHostLifecycleState::running(false));
  // Only a failure becomes the last error; an end through the system UI is just recorded.
  if (reason.kind == CaptureTerminationReason::Kind::failed) {
    setLastError("Screen capture stopped: " + reason.description);
    appendAudit("Screen capture failed: " + reason.description);
  } else {
    appendAudit("Screen capture stopped by system UI");
  }
}

// ---- Clipboard -------------------------------------------------------------------------

asio::awaitable<void> MacZanvoServerController::sendLocalClipboard(Weak weak,
                                                                   std::weak_ptr<HostServerListener> weakListener,
                                                                   std::string text) {
  // The text belongs to the listener that polling was started for. If that one is gone, the text
  // is dropped and not passed to a later listener. The strong reference then lasts through the
  // send.
  auto listener = weakListener.lock();
  if (!listener) co_return;
  const auto results = co_await listener->sendClipboard(std::move(text));
  // Locked only after the wait, as the controller is needed just for the report.
  auto* self = lock(weak);
  if (!self) co_return;
  // One report however many viewers refused it.
  for (const auto& result : results) {
    if (result.kind != zanvo::ClipboardSendResult::Kind::tooLarge) continue;
    self->setLastError("Clipboard exceeds " + formatFileByteCount(result.limit) + ".");
    break;
  }
}

}  // namespace pellimor
