/*
 * Runs the server side of a VeNCrypt negotiation as a state machine driven by received bytes.
 * After `start()` has handed out the version text, `receive()` buffers input and calls `advance()`
 * until a message is incomplete or a subtype is agreed. Each step consumes one client message,
 * queues the reply in the caller's `VeNCryptStep` and moves `phase_` on, so messages may arrive
 * split or several at once.
 */
#include "ZanvoRFB/VeNCryptServerHandshake.hpp"

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoRFB/RFBWriter.hpp"

#include <algorithm>

namespace zanvo {

using Kind = VeNCryptServerHandshake::Phase::Kind;

std::string VeNCryptServerHandshake::Phase::name() const {
  switch (kind) {
    case Kind::readyForTLS: return "readyForTLS";
    case Kind::awaitingStart: return "awaitingStart";
    case Kind::awaitingClientVersion: return "awaitingClientVersion";
    case Kind::awaitingSecurityType: return "awaitingSecurityType";
    case Kind::awaitingVeNCryptVersion: return "awaitingVeNCryptVersion";
    case Kind::awaitingSubtypeSelection: return "awaitingSubtypeSelection";
  }
  return "awaitingStart";
}

// An empty list is replaced so that there is always a subtype to offer. A negative
// `maxReasonBytes` counts as 0, which keeps the conversion to an unsigned size from wrapping and
// leaves a capacity of 1024 bytes.
VeNCryptServerHandshake::VeNCryptServerHandshake(std::vector<RFBVeNCryptSubtype> supportedSubtypes, RFBLimits limits)
    : supportedSubtypes_(supportedSubtypes.empty() ? std::vector{RFBVeNCryptSubtype::x509None}
                                                   : std::move(supportedSubtypes)),
      limits_(limits),
      receiveBuffer_(static_cast<std::size_t>(std::max<int64_t>(limits.maxReasonBytes, 0) + 1024)) {}

Bytes VeNCryptServerHandshake::start() {
  if (phase_.kind != Kind::awaitingStart) throw RFBError::invalidStateTransition("awaitingStart", phase_.name());
  phase_ = {Kind::awaitingClientVersion, std::nullopt};
  return RFBVersion::v38.wireData();
}

VeNCryptStep VeNCryptServerHandshake::receive(ByteView data) {
  // Checked before the append, so bytes that come too early are not buffered.
  if (phase_.kind == Kind::awaitingStart) throw RFBError::invalidStateTransition("started", "awaitingStart");
  receiveBuffer_.append(data);
  VeNCryptStep step;
  try {
    while (advance(step)) {
    }
  } catch (const RFBError& e) {
    // Replies queued by earlier steps of this call would be lost with `step`, so the error takes
    // them along.
    throw e.withEarlierOutgoing(std::move(step.outgoing));
  }
  return step;
}

// One unit of the negotiation; false when it must wait for bytes or is done.
bool VeNCryptServerHandshake::advance(VeNCryptStep& step) {
  RFBReader r = receiveBuffer_.makeReader();
  switch (phase_.kind) {
    case Kind::awaitingStart:
    case Kind::readyForTLS:
      return false;
    case Kind::awaitingClientVersion: {
      if (r.remaining() < 12) return false;
      const Bytes text = r.readBytes(12);
      // Consumed before parsing, so a rejected version does not stay in the buffer.
      receiveBuffer_.consume(12);
      const RFBVersion version = RFBVersion::parse(text);
      if (version < RFBVersion::v37) throw RFBError::unsupportedVersion(version.major, version.minor);
      clientVersion_ = version;
      // A list of one security type: count 1, then 19 (0x13), VeNCrypt.
      step.outgoing.push_back({0x01, 0x13});
      phase_ = {Kind::awaitingSecurityType, std::nullopt};
      return true;
    }
    case Kind::awaitingSecurityType: {
      if (r.remaining() < 1) return false;
      const uint8_t type = r.readUInt8();
      receiveBuffer_.consume(1);
      if (type != 19) throw RFBError::unsupportedSecurityType(type);
      // The VeNCrypt version on offer, major 0 and minor 2.
      step.outgoing.push_back({0x00, 0x02});
      phase_ = {Kind::awaitingVeNCryptVersion, std::nullopt};
      return true;
    }
    case Kind::awaitingVeNCryptVersion: {
      if (r.remaining() < 2) return false;
      const uint8_t major = r.readUInt8();
      const uint8_t minor = r.readUInt8();
      receiveBuffer_.consume(2);
      if (major != 0 || minor != 2) {
        throw RFBError::unsupportedVersion(major, minor).withOutgoing({Bytes{0x01}});
      }
      // The count travels in one byte: of 300 subtypes the first 255 are listed, in a frame of 2 +
      // 4 * 255 = 1022 bytes.
      const std::size_t count = std::min<std::size_t>(supportedSubtypes_.size(), 255);
      RFBWriter w(static_cast<std::ptrdiff_t>(2 + 4 * count));
      // Zero accepts the client's version; the count and the subtypes follow in the same frame.
      w.writeUInt8(0x00);
      w.writeUInt8(static_cast<uint8_t>(count));
      for (std::size_t i = 0; i < count; ++i) w.writeUInt32(rawValue(supportedSubtypes_[i]));
      step.outgoing.push_back(w.take());
      phase_ = {Kind::awaitingSubtypeSelection, std::nullopt};
      return true;
    }
    case Kind::awaitingSubtypeSelection: {
      if (r.remaining() < 4) return false;
      const uint32_t selected = r.readUInt32();
      receiveBuffer_.consume(4);
      const auto subtype = rfbVeNCryptSubtypeFromRaw(selected);
      if (!subtype || std::find(supportedSubtypes_.begin(), supportedSubtypes_.end(), *subtype) == supportedSubtypes_.end()) {
        throw RFBError::authenticationFailed("Unsupported VeNCrypt subtype " + std::to_string(selected))
            .withOutgoing({Bytes{0x00}});
      }
      step.outgoing.push_back({0x01});
      step.upgradeToTLS = *subtype;
      phase_ = {Kind::readyForTLS, *subtype};
      // Ends the loop in `receive()`; bytes that came after the selection stay in
      // `receiveBuffer_`.
      return false;
    }
  }
  return false;
}

}  // namespace zanvo
