/*
 * Runs the viewer's half of an RFB connection: `receive` appends bytes to the buffer, then calls
 * `advance` until a step cannot complete. Each phase takes its unit from the buffer, puts reply
 * frames and events into the shared `RFBClientStep` and moves `phase_` forward, never back. The
 * handshake ends in `readServerInit`, which records the framebuffer size. From then on the
 * incremental parser yields one server message per turn, and `pendingUpdate_` carries a
 * half-received framebuffer update from one call to the next.
 */
#include "ZanvoRFB/RFBClientStateMachine.hpp"

#include "ZanvoRFB/RFBClientMessage.hpp"
#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBFenceFlags.hpp"
#include "ZanvoRFB/RFBSecurityTypeList.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"

#include <algorithm>

namespace zanvo {

namespace {

// A reason that is not valid UTF-8 is replaced whole by the fallback. An empty reason counts as
// valid and stays empty.
std::string reasonOr(ByteView reason, const char* fallback) {
  return isValidUTF8(reason) ? std::string(reason.begin(), reason.end()) : fallback;
}

}  // namespace

std::string RFBClientStateMachine::phaseName(Phase phase) {
  switch (phase) {
    case Phase::awaitingServerVersion: return "awaitingServerVersion";
    case Phase::awaitingSecurityTypes: return "awaitingSecurityTypes";
    case Phase::awaitingSecurityResult: return "awaitingSecurityResult";
    case Phase::awaitingServerInit: return "awaitingServerInit";
    case Phase::running: return "running";
  }
  return "awaitingServerVersion";
}

// `phase_` and the default text encoding both follow from the handshake mode. A negative buffer
// limit is raised to 0 first, because the cast to an unsigned size would turn it into a huge one.
RFBClientStateMachine::RFBClientStateMachine(RFBPixelFormat preferredPixelFormat,
                                             const std::vector<RFBEncoding>& preferredEncodings, bool sharedSession,
                                             RFBHandshakeMode handshakeMode,
                                             std::optional<RFBCutTextEncoding> cutTextEncoding, RFBLimits limits)
    : phase_(handshakeMode == RFBHandshakeMode::standardRFB38 ? Phase::awaitingServerVersion
                                                              : Phase::awaitingSecurityResult),
      activePixelFormat_(preferredPixelFormat),
      sharedSession_(sharedSession),
      cutTextEncoding_(cutTextEncoding.value_or(handshakeMode == RFBHandshakeMode::standardRFB38
                                                    ? RFBCutTextEncoding::utf8
                                                    : RFBCutTextEncoding::isoLatin1)),
      limits_(limits),
      receiveBuffer_(static_cast<std::size_t>(std::max<int64_t>(limits.maxBufferedStreamBytes, 0))) {
  // Kept as wire numbers in the caller's order, since RFB reads the SetEncodings list as an order
  // of preference.
  preferredEncodings_.reserve(preferredEncodings.size());
  for (RFBEncoding e : preferredEncodings) preferredEncodings_.push_back(rawValue(e));
}

RFBClientStep RFBClientStateMachine::receive(ByteView data) {
  // Outside the try block: no frame exists yet, so an error from here has none to carry.
  receiveBuffer_.append(data);
  RFBClientStep step;
  try {
    // One chunk may hold several units, so the loop runs until a phase lacks bytes. What is left
    // stays buffered for the next call.
    while (advance(step)) {
    }
  } catch (const RFBError& e) {
    // `step` is lost once the exception leaves, so its frames travel inside the error, ahead of
    // those the error already had. Its events are not carried along.
    throw e.withEarlierOutgoing(std::move(step.outgoing));
  }
  return step;
}

bool RFBClientStateMachine::advance(RFBClientStep& step) {
  switch (phase_) {
    case Phase::awaitingServerVersion: {
      // The version message has a fixed length of 12 bytes, such as "RFB 003.008" and a newline.
      if (receiveBuffer_.unconsumedCount() < 12) return false;
      const ByteView text = receiveBuffer_.unconsumed().first(12);
      // Copied because `text` only views bytes that the next line consumes.
      const Bytes copy(text.begin(), text.end());
      receiveBuffer_.consume(12);
      const RFBVersion version = RFBVersion::parse(copy);
      if (version < RFBVersion::v37) throw RFBError::unsupportedVersion(version.major, version.minor);
      serverVersion_ = version;
      // Never answer with a version above the server's.
      step.outgoing.push_back((version == RFBVersion::v37 ? RFBVersion::v37 : RFBVersion::v38).wireData());
      phase_ = Phase::awaitingSecurityTypes;
      return true;
    }
    case Phase::awaitingSecurityTypes:
      return readSecurityTypes(step);
    case Phase::awaitingSecurityResult:
      return readSecurityResult(step);
    case Phase::awaitingServerInit:
      return readServerInit(step);
    case Phase::running: {
      // The active pixel format is passed on every turn, so a change made during an update applies
      // to the rectangles not parsed yet.
      auto message = RFBIncrementalParser::parseServerMessage(receiveBuffer_, pendingUpdate_, activePixelFormat_,
                                                              limits_, cutTextEncoding_, framebufferSize_);
      if (!message) return false;
      // Must come before the message is moved into the event below, and before the next turn,
      // whose update is bounded by the new size.
      if (const auto* update = message->as<RFBServerMessage::FramebufferUpdate>()) noteResizes(*update);
      // Built in place: GCC 12 misreports a moved-from temporary variant here.
      auto& event = step.events.emplace_back().value.emplace<RFBClientEvent::ServerMessage>();
      event.message.value = std::move(message->value);
      return true;
    }
  }
  return false;
}

bool RFBClientStateMachine::readSecurityTypes(RFBClientStep& step) {
  if (!takeSecurityTypeList(receiveBuffer_, limits_, "securityReason", 1)) return false;
  // Selects security type None, the same number 1 that was asked for in the list above.
  step.outgoing.push_back({0x01});
  if (serverVersion_ == RFBVersion::v37) {
    // RFB 3.7 sends no SecurityResult after security type None.
    step.outgoing.push_back(clientInit());
    phase_ = Phase::awaitingServerInit;
  } else {
    phase_ = Phase::awaitingSecurityResult;
  }
  return true;
}

// Reads through a separate reader and consumes only when the whole result is there, so returning
// false leaves the buffer as it was and the next call starts again at the status.
bool RFBClientStateMachine::readSecurityResult(RFBClientStep& step) {
  RFBReader r = receiveBuffer_.makeReader();
  if (r.remaining() < 4) return false;
  const uint32_t status = r.readUInt32();
  if (status == 0) {
    receiveBuffer_.consume(4);
    step.outgoing.push_back(clientInit());
    phase_ = Phase::awaitingServerInit;
    return true;
  }
  if (r.remaining() < 4) return false;
  const uint32_t length = r.readUInt32();
  // Checked before waiting for the text, so an oversized length fails at once instead of filling
  // the buffer.
  if (length > limits_.maxReasonBytes) throw RFBError::payloadLimitExceeded("authReason", length, limits_.maxReasonBytes);
  if (r.remaining() < length) return false;
  const std::string reason = reasonOr(r.readView(length), "Authentication rejected");
  // Status and length take 4 bytes each: a 20-byte reason consumes 28. The text has already been
  // copied into `reason`.
  receiveBuffer_.consume(8 + length);
  throw RFBError::authenticationFailed(reason);
}

bool RFBClientStateMachine::readServerInit(RFBClientStep& step) {
  auto result = RFBIncrementalParser::parseServerInit(receiveBuffer_, limits_);
  if (result.isNeedMoreData()) return false;
  receiveBuffer_.consume(result.bytesConsumed());
  serverInit_ = result.message();
  framebufferSize_ = {serverInit_->width, serverInit_->height};
  phase_ = Phase::running;
  using M = RFBClientMessage;
  // The format and the encodings go out before the first update request, so that the server knows
  // both when it answers. `framebufferSize_` is already set, which the first update needs for its
  // byte bound.
  step.outgoing.push_back(RFBWireCodec::encode(M::SetPixelFormat{activePixelFormat_}, cutTextEncoding_));
  step.outgoing.push_back(RFBWireCodec::encode(M::SetEncodings{preferredEncodings_}, cutTextEncoding_));
  step.outgoing.push_back(RFBWireCodec::encode(
      M::FramebufferUpdateRequest{false, 0, 0, serverInit_->width, serverInit_->height}, cutTextEncoding_));
  step.events.push_back(RFBClientEvent::Initialized{*serverInit_});
  return true;
}

// As the viewer's decoder does: every size rectangle with both sides set
// resizes, the last one wins.
void RFBClientStateMachine::noteResizes(const RFBServerMessage::FramebufferUpdate& update) {
  for (const auto& rectangle : update.rectangles) {
    // Other rectangles use width and height for the area they paint, so only these two kinds may
    // change the size.
    const bool resizes = rectangle.payload.is<RFBRectanglePayload::DesktopSize>() ||
                         rectangle.payload.is<RFBRectanglePayload::ExtendedDesktopSize>();
    if (resizes && rectangle.header.width > 0 && rectangle.header.height > 0) {
      framebufferSize_ = {rectangle.header.width, rectangle.header.height};
    }
  }
}

std::optional<Bytes> RFBClientStateMachine::makeFenceReply(uint32_t flags, ByteView payload) {
  // Without the request bit the fence is itself a reply, and answering it would make the peers
  // echo each other.
  if ((flags & RFBFenceFlags::request) == 0) return std::nullopt;
  // The mask also drops the request bit, so the reply asks for nothing: flags 0x80000003 become 3.
  const RFBClientMessage reply =
      RFBClientMessage::ClientFence{flags & RFBFenceFlags::supportedClientReplyFlags, Bytes(payload.begin(), payload.end())};
  return RFBWireCodec::encode(reply, RFBCutTextEncoding::utf8);
}

}  // namespace zanvo
