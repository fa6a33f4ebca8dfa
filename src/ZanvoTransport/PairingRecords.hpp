#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"
#include "ZanvoIdentity/PairingNonces.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zanvo {

/// Which part of the pairing exchange an end takes: the host commits and
/// reveals, the viewer answers; `none` where the peer takes no part (a
/// standard VNC server).
enum class PairingRole { none, host, viewer };

/// The type byte of a pairing record.
enum class PairingRecordType : uint8_t {
  /// Host → viewer, first: SHA-256 commitment to the host's nonce.
  commitment = 0x01,
  /// Viewer → host, only after the commitment arrived: the viewer's nonce.
  viewerNonce = 0x02,
  /// Host → viewer, only after the viewer's nonce arrived: the host's nonce.
  hostNonce = 0x03,
  /// Host → viewer instead of a commitment: too many new devices asked to
  /// pair lately; the payload is 32 zero bytes.
  hostBusy = 0x04,
};

/// The fixed-size records of the commit-then-reveal exchange that runs on
/// every native and relay connection after the peer's identity is checked
/// and before any prompt or session byte: host → commitment, viewer →
/// nonce, host → nonce. Each record is one type byte and 32 bytes.
struct PairingRecord {
  static constexpr std::size_t payloadBytes = 32;
  static constexpr std::size_t wireBytes = 1 + payloadBytes;

  /// The type byte followed by `payload`, which must hold `payloadBytes`.
  static Bytes encode(PairingRecordType type, ByteView payload);

  /// The reason of the `IdentityError::invalidPeerCertificate` thrown for a
  /// record of the wrong type or size, and for a peer that sends before its
  /// turn.
  static constexpr std::string_view outOfOrderReason = "Pairing exchange out of order";
  /// The reason of the `IdentityError::invalidPeerCertificate` a viewer
  /// throws when the host's nonce does not open its commitment: someone
  /// changed one of them on the way.
  static constexpr std::string_view mismatchReason = "Pairing commitment does not match the host's nonce";
  /// The detail of the `TransportError::connectionFailed` a viewer throws
  /// when the host answers with `hostBusy`.
  static constexpr std::string_view hostBusyMessage =
      "The host has had too many new pairing requests. Try again in a minute.";
};

/// What both ends of one connection know before the exchange: who is the
/// host, who is the viewer, and the value of this channel (the TLS exporter
/// value, or the relay session's transcript).
struct PairingExchangeInputs {
  DeviceFingerprint host;
  DeviceFingerprint viewer;
  Bytes channelBinding;
};

/// The host's half of the exchange, without I/O: first send
/// `commitmentRecord()`, then hand the viewer's record to `receive`, which
/// returns the reveal record to send.
class HostPairingExchange {
 public:
  /// `hostNonce` must hold `PairingNonces::nonceBytes` bytes.
  HostPairingExchange(PairingExchangeInputs inputs, Bytes hostNonce);

  Bytes commitmentRecord() const;

  /// Takes the viewer's nonce record and returns the reveal record. Throws
  /// `IdentityError::invalidPeerCertificate(outOfOrderReason)` for any other
  /// record, a record of the wrong size, or a second call.
  Bytes receive(ByteView record);

  /// Both nonces, once `receive` has succeeded.
  const PairingNonces& nonces() const { return nonces_; }
  bool isFinished() const { return finished_; }

 private:
  PairingExchangeInputs inputs_;
  PairingNonces nonces_;
  bool finished_ = false;
};

/// The viewer's half of the exchange, without I/O: hand each record of the
/// host to `receive`: the commitment gives back the viewer's nonce record
/// to send, the reveal gives back nothing and finishes the exchange.
class ViewerPairingExchange {
 public:
  /// `viewerNonce` must hold `PairingNonces::nonceBytes` bytes.
  ViewerPairingExchange(PairingExchangeInputs inputs, Bytes viewerNonce);

  /// Throws `TransportError::connectionFailed(hostBusyMessage)` for a busy
  /// answer in place of the commitment;
  /// `IdentityError::invalidPeerCertificate(mismatchReason)` when the
  /// revealed nonce does not open the commitment; and
  /// `IdentityError::invalidPeerCertificate(outOfOrderReason)` for a record
  /// of another type or size than the one due (a reveal before the
  /// commitment among them), or any record after the exchange finished.
  Bytes receive(ByteView record);

  /// Both nonces, once the reveal was accepted.
  const PairingNonces& nonces() const { return nonces_; }
  bool isFinished() const { return state_ == State::finished; }
  /// True once the commitment was taken and the viewer's nonce is due out.
  bool holdsCommitment() const { return state_ == State::awaitingReveal; }

 private:
  enum class State { awaitingCommitment, awaitingReveal, finished };
  PairingExchangeInputs inputs_;
  PairingNonces nonces_;
  Bytes commitment_;
  State state_ = State::awaitingCommitment;
};

}  // namespace zanvo
