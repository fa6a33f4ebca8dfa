/*
 * Runs the host side of an RFB connection without doing any input or output itself. `start` must
 * come first and yields the opening bytes; after that `receive` buffers what arrived and calls
 * `advance` until no complete unit is left. The handshake phases are handled in `advance`, while
 * client messages of the running phase go through the parser to `apply`. Both add frames and
 * events to one step, which the caller then sends and handles.
 */
#include "ZanvoRFB/RFBServerStateMachine.hpp"

#include "ZanvoRFB/RFBClientMessage.hpp"
#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBFenceFlags.hpp"
#include "ZanvoRFB/RFBIncrementalParser.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"

#include <algorithm>

namespace zanvo {

namespace {

using M = RFBClientMessage;
using E = RFBServerEvent;

// A four-byte zero status, which means success.
const Bytes kSecurityResultOK{0, 0, 0, 0};
const Bytes kEndOfContinuousUpdates{150};

// Status 1, then the length and text of the reason: 4 + 4 + 25 bytes make the 33 reserved here.
Bytes failedSecurityResult() {
  RFBWriter w(33);
  w.writeUInt32(1);
  const Bytes reason = bytesOf("Unsupported security type");
  w.writeUInt32(static_cast<uint32_t>(reason.size()));
  w.writeBytes(reason);
  return w.take();
}

}  // namespace

std::string RFBServerStateMachine::phaseName(Phase phase) {
  switch (phase) {
    case Phase::awaitingStart: return "awaitingStart";
    case Phase::awaitingClientVersion: return "awaitingClientVersion";
    case Phase::awaitingSecuritySelection: return "awaitingSecuritySelection";
    case Phase::awaitingClientInit: return "awaitingClientInit";
    case Phase::running: return "running";
  }
  // Reached only by a value outside the enum; the switch has no default, so compilers can warn
  // when a new phase is not named.
  return "awaitingStart";
}

// After a VeNCrypt handshake the extensions are forced to none, even if the caller passed some. A
// text encoding given by the caller wins in both modes. A negative stream limit becomes 0, since
// converting it to std::size_t directly would give a huge limit.
RFBServerStateMachine::RFBServerStateMachine(RFBServerInit serverInit, bool allowRemoteInput,
                                             RFBHandshakeMode handshakeMode,
                                             std::optional<RFBAllowedExtensions> allowedExtensions,
                                             std::optional<RFBCutTextEncoding> cutTextEncoding, RFBLimits limits)
    : pixelFormat_(serverInit.pixelFormat),
      serverInit_(std::move(serverInit)),
      allowRemoteInput_(allowRemoteInput),
      handshakeMode_(handshakeMode),
      allowedExtensions_(handshakeMode == RFBHandshakeMode::postVeNCryptTLS
                             ? RFBAllowedExtensions::none
                             : allowedExtensions.value_or(RFBAllowedExtensions::all)),
      cutTextEncoding_(cutTextEncoding.value_or(handshakeMode == RFBHandshakeMode::standardRFB38
                                                    ? RFBCutTextEncoding::utf8
                                                    : RFBCutTextEncoding::isoLatin1)),
      limits_(limits),
      receiveBuffer_(static_cast<std::size_t>(std::max<int64_t>(limits.maxBufferedStreamBytes, 0))) {}

Bytes RFBServerStateMachine::start() {
  if (phase_ != Phase::awaitingStart) throw RFBError::invalidStateTransition("awaitingStart", phaseName(phase_));
  if (handshakeMode_ == RFBHandshakeMode::standardRFB38) {
    phase_ = Phase::awaitingClientVersion;
    return RFBVersion::v38.wireData();
  }
  // Version and security type are not negotiated in this mode, so the success result goes out at
  // once and ClientInit is the next input.
  phase_ = Phase::awaitingClientInit;
  return kSecurityResultOK;
}

RFBServerStep RFBServerStateMachine::receive(ByteView data) {
  if (phase_ == Phase::awaitingStart) throw RFBError::invalidStateTransition("started", "awaitingStart");
  // Throws before any unit is handled when the data would exceed the buffer's limit.
  receiveBuffer_.append(data);
  RFBServerStep step;
  try {
    // One read may hold several units, or only part of one; a partial unit stays buffered for the
    // next call.
    while (advance(step)) {
    }
  } catch (const RFBError& e) {
    // Units before the failing one may have queued frames. They travel with the error, as the step
    // itself is lost when this throws.
    throw e.withEarlierOutgoing(std::move(step.outgoing));
  }
  return step;
}

// One unit; false when the buffered bytes are not enough.
bool RFBServerStateMachine::advance(RFBServerStep& step) {
  switch (phase_) {
    case Phase::awaitingStart:
      return false;
    case Phase::awaitingClientVersion: {
      if (receiveBuffer_.unconsumedCount() < 12) return false;
      const ByteView text = receiveBuffer_.unconsumed().first(12);
      // Copied first, because the view is not valid after the consume below.
      const Bytes copy(text.begin(), text.end());
      receiveBuffer_.consume(12);
      const RFBVersion version = RFBVersion::parse(copy);
      if (version < RFBVersion::v37) throw RFBError::unsupportedVersion(version.major, version.minor);
      clientVersion_ = version;
      phase_ = Phase::awaitingSecuritySelection;
      // A list of one entry: count 1, then type 1 (none).
      step.outgoing.push_back({0x01, 0x01});
      return true;
    }
    case Phase::awaitingSecuritySelection: {
      if (receiveBuffer_.empty()) return false;
      const uint8_t type = receiveBuffer_.unconsumed()[0];
      receiveBuffer_.consume(1);
      // The refusal frame is attached to the error, since a throwing `receive` returns no step to
      // carry it.
      if (type != 1) throw RFBError::unsupportedSecurityType(type).withOutgoing({failedSecurityResult()});
      phase_ = Phase::awaitingClientInit;
      // RFB 3.7 sends no SecurityResult after security type None.
      if (clientVersion_ != RFBVersion::v37) step.outgoing.push_back(kSecurityResultOK);
      return true;
    }
    case Phase::awaitingClientInit: {
      if (receiveBuffer_.empty()) return false;
      const bool shared = receiveBuffer_.unconsumed()[0] != 0;
      receiveBuffer_.consume(1);
      phase_ = Phase::running;
      step.outgoing.push_back(RFBWireCodec::encodeServerInit(serverInit_));
      step.events.push_back(E::ClientInitialized{shared});
      return true;
    }
    case Phase::running: {
      // The message is applied after its bytes are consumed, so it must not hold plain views into
      // the buffer.
      auto result = RFBIncrementalParser::parseClientMessage(receiveBuffer_, limits_, cutTextEncoding_);
      if (result.isNeedMoreData()) return false;
      receiveBuffer_.consume(result.bytesConsumed());
      apply(result.message(), step);
      return true;
    }
  }
  return false;
}

// Brings the negotiated state up to date first, then queues the events, so an event carries the
// values now in force.
void RFBServerStateMachine::apply(const RFBClientMessage& message, RFBServerStep& step) {
  if (const auto* m = message.as<M::SetPixelFormat>()) {
    pixelFormat_ = m->pixelFormat;
    step.events.push_back(E::PixelFormatChanged{m->pixelFormat});
  } else if (const auto* m = message.as<M::SetEncodings>()) {
    // The feature set is rebuilt from the new list; the current continuous-updates switch is
    // passed in because the list itself does not contain it.
    features_ = RFBNegotiatedFeatures::fromEncodings(m->encodings, allowedExtensions_, features_.continuousUpdatesEnabled);
    // Announces support once per connection: a second SetEncodings with the same extension queues
    // no further frame.
    if (features_.supportsContinuousUpdates && !advertisedContinuousUpdatesAck_) {
      step.outgoing.push_back(kEndOfContinuousUpdates);
      advertisedContinuousUpdatesAck_ = true;
    }
    step.events.push_back(E::EncodingsUpdated{features_});
  } else if (const auto* m = message.as<M::FramebufferUpdateRequest>()) {
    step.events.push_back(E::FramebufferUpdateRequested{m->incremental, m->x, m->y, m->width, m->height});
  } else if (const auto* m = message.as<M::KeyEvent>()) {
    if (allowRemoteInput_) {
      step.events.push_back(E::KeyEvent{m->down, m->key});
    } else {
      // Refused input is counted and reported without its key or pointer data, and the connection
      // goes on.
      ++droppedInputCount_;
      step.events.push_back(E::DroppedInputDueToViewOnly{});
    }
  } else if (const auto* m = message.as<M::PointerEvent>()) {
    if (allowRemoteInput_) {
      step.events.push_back(E::PointerEvent{m->buttonMask, m->x, m->y});
    } else {
      ++droppedInputCount_;
      step.events.push_back(E::DroppedInputDueToViewOnly{});
    }
  } else if (const auto* m = message.as<M::ClientCutText>()) {
    step.events.push_back(E::ClipboardText{m->text});
  } else if (const auto* m = message.as<M::EnableContinuousUpdates>()) {
    features_.continuousUpdatesEnabled = m->enable;
    // Switching off is confirmed on the wire; switching on is reported only to the host.
    if (!m->enable) step.outgoing.push_back(kEndOfContinuousUpdates);
    step.events.push_back(E::ContinuousUpdatesChanged{m->enable, m->x, m->y, m->width, m->height});
  } else if (const auto* m = message.as<M::ClientFence>()) {
    // No reply is queued here; the host can build one with `makeFenceReply` when it has handled
    // the event.
    step.events.push_back(E::ClientFence{m->flags, m->payload});
  } else if (const auto* m = message.as<M::ZanvoControl>()) {
    // Without the negotiated feature the message is ignored; its bytes are already consumed, so
    // the next message still starts at the right place.
    if (features_.supportsZanvoControl) step.events.push_back(E::ZanvoControl{m->payload});
  }
}

// Returns nothing unless the request bit is set, so a fence that is itself a reply is not answered
// again. The payload goes back unchanged, and flags outside the supported reply mask are cleared.
std::optional<Bytes> RFBServerStateMachine::makeFenceReply(uint32_t flags, ByteView payload) {
  if ((flags & RFBFenceFlags::request) == 0) return std::nullopt;
  const RFBServerMessage reply =
      RFBServerMessage::ServerFence{flags & RFBFenceFlags::supportedServerReplyFlags, Bytes(payload.begin(), payload.end())};
  return RFBWireCodec::encode(reply, RFBCutTextEncoding::utf8);
}

}  // namespace zanvo
