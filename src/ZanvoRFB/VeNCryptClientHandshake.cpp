/*
 * Runs the viewer's side of the VeNCrypt negotiation as a state machine over buffered input.
 * `receive` appends bytes and calls `advance` until a phase lacks data or the subtype is accepted.
 * Each step that succeeds consumes its bytes, may queue a reply and sets the next phase, so
 * messages may arrive split or joined. The phase also carries the chosen subtype from the moment
 * it is requested until TLS can start.
 */
#include "ZanvoRFB/VeNCryptClientHandshake.hpp"

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBSecurityTypeList.hpp"
#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoRFB/RFBWriter.hpp"

#include <algorithm>

namespace zanvo {

using Kind = VeNCryptClientHandshake::Phase::Kind;

std::string VeNCryptClientHandshake::Phase::name() const {
  switch (kind) {
    case Kind::awaitingSubtypeStatus: return "awaitingSubtypeStatus";
    case Kind::readyForTLS: return "readyForTLS";
    case Kind::awaitingServerVersion: return "awaitingServerVersion";
    case Kind::awaitingSecurityTypes: return "awaitingSecurityTypes";
    case Kind::awaitingVeNCryptVersion: return "awaitingVeNCryptVersion";
    case Kind::awaitingVersionStatus: return "awaitingVersionStatus";
    case Kind::awaitingSubtypeList: return "awaitingSubtypeList";
  }
  return "awaitingServerVersion";
}

// A negative reason limit counts as 0, leaving 1024 bytes. The longest subtype list, 1 + 255 * 4 =
// 1021 bytes, fits in that.
VeNCryptClientHandshake::VeNCryptClientHandshake(std::vector<RFBVeNCryptSubtype> preferredSubtypes, RFBLimits limits)
    : preferredSubtypes_(preferredSubtypes.empty() ? std::vector{RFBVeNCryptSubtype::x509None}
                                                   : std::move(preferredSubtypes)),
      limits_(limits),
      receiveBuffer_(static_cast<std::size_t>(std::max<int64_t>(limits.maxReasonBytes, 0) + 1024)) {}

VeNCryptStep VeNCryptClientHandshake::receive(ByteView data) {
  receiveBuffer_.append(data);
  VeNCryptStep step;
  try {
    while (advance(step)) {
    }
  } catch (const RFBError& e) {
    // The step is lost when an error leaves this call, so replies already queued travel on the
    // error instead.
    throw e.withEarlierOutgoing(std::move(step.outgoing));
  }
  return step;
}

// Handles at most one message; true means the phase moved on and buffered bytes may complete
// another. Reading through `r` leaves the buffer as it was until `consume`, so returning false
// early lets the next call start again at the same byte.
bool VeNCryptClientHandshake::advance(VeNCryptStep& step) {
  RFBReader r = receiveBuffer_.makeReader();
  switch (phase_.kind) {
    case Kind::readyForTLS:
      // Bytes that arrive after the agreement stay in the buffer unread.
      return false;
    case Kind::awaitingServerVersion: {
      if (r.remaining() < 12) return false;
      const Bytes text = r.readBytes(12);
      receiveBuffer_.consume(12);
      const RFBVersion version = RFBVersion::parse(text);
      if (version < RFBVersion::v37) throw RFBError::unsupportedVersion(version.major, version.minor);
      // Never answer with a version above the server's.
      step.outgoing.push_back((version == RFBVersion::v37 ? RFBVersion::v37 : RFBVersion::v38).wireData());
      phase_ = {Kind::awaitingSecurityTypes, std::nullopt};
      return true;
    }
    case Kind::awaitingSecurityTypes:
      return readSecurityTypes(step);
    case Kind::awaitingVeNCryptVersion: {
      if (r.remaining() < 2) return false;
      const uint8_t major = r.readUInt8();
      const uint8_t minor = r.readUInt8();
      receiveBuffer_.consume(2);
      if (major != 0 || minor < 2) throw RFBError::unsupportedVersion(major, minor);
      step.outgoing.push_back({0x00, 0x02});
      phase_ = {Kind::awaitingVersionStatus, std::nullopt};
      return true;
    }
    case Kind::awaitingVersionStatus: {
      if (r.remaining() < 1) return false;
      const uint8_t status = r.readUInt8();
      receiveBuffer_.consume(1);
      // Zero means accepted here, whereas the subtype status further down uses 1.
      if (status != 0) {
        throw RFBError::authenticationFailed("Server rejected VeNCrypt 0.2 (status " + std::to_string(status) + ")");
      }
      phase_ = {Kind::awaitingSubtypeList, std::nullopt};
      return true;
    }
    case Kind::awaitingSubtypeList:
      return readSubtypeList(step);
    case Kind::awaitingSubtypeStatus: {
      if (r.remaining() < 1) return false;
      const uint8_t status = r.readUInt8();
      receiveBuffer_.consume(1);
      // Set by `readSubtypeList`, the only place that enters this phase, so the optional holds a
      // value.
      const RFBVeNCryptSubtype choice = *phase_.subtype;
      if (status != 1) {
        throw RFBError::authenticationFailed("Server rejected VeNCrypt subtype " + std::string(displayName(choice)));
      }
      step.upgradeToTLS = choice;
      phase_ = {Kind::readyForTLS, choice};
      // Stops the loop although the phase changed, because what follows belongs to TLS.
      return false;
    }
  }
  return false;
}

bool VeNCryptClientHandshake::readSecurityTypes(VeNCryptStep& step) {
  // False means the list is still incomplete. 19 is the VeNCrypt security type, sent back as 0x13
  // on the next line.
  if (!takeSecurityTypeList(receiveBuffer_, limits_, "vencryptReason", 19)) return false;
  step.outgoing.push_back({0x13});
  phase_ = {Kind::awaitingVeNCryptVersion, std::nullopt};
  return true;
}

bool VeNCryptClientHandshake::readSubtypeList(VeNCryptStep& step) {
  RFBReader r = receiveBuffer_.makeReader();
  if (r.remaining() < 1) return false;
  const uint8_t count = r.readUInt8();
  if (count == 0) {
    receiveBuffer_.consume(1);
    throw RFBError::noSupportedSecurityTypes();
  }
  // The count byte has not been consumed yet, so it is read again once the whole list is there;
  // two subtypes need 9 bytes.
  if (r.remaining() < std::size_t{count} * 4) return false;
  std::vector<uint32_t> offered(count);
  for (uint32_t& value : offered) value = r.readUInt32();
  receiveBuffer_.consume(1 + std::size_t{count} * 4);
  // The viewer's order decides, not the server's: preferring 260 then 257 against an offer of 257,
  // 260 picks 260.
  for (RFBVeNCryptSubtype preferred : preferredSubtypes_) {
    if (std::find(offered.begin(), offered.end(), rawValue(preferred)) == offered.end()) continue;
    RFBWriter w(4);
    w.writeUInt32(rawValue(preferred));
    step.outgoing.push_back(w.take());
    phase_ = {Kind::awaitingSubtypeStatus, preferred};
    return true;
  }
  throw RFBError::noSupportedSecurityTypes();
}

}  // namespace zanvo
