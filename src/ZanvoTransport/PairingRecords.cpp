/*
 * Encodes pairing records and steps both halves of the commit-then-reveal exchange without doing
 * I/O. The host's commitment goes into the viewer's receive, the nonce record that returns goes
 * into the host's receive, and the reveal that returns goes back into the viewer's receive. Both
 * ends must be built from equal inputs, since the commitment covers the fingerprints and the
 * channel binding as well as the nonce. A rejected record throws before any state changes.
 */
#include "ZanvoTransport/PairingRecords.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

namespace zanvo {

static_assert(PairingNonces::nonceBytes == PairingRecord::payloadBytes, "a nonce fills one record");

namespace {

IdentityError outOfOrder() { return IdentityError::invalidPeerCertificate(std::string(PairingRecord::outOfOrderReason)); }

// Returns a view into the caller's bytes, so it must not outlive them. The size is compared first,
// which keeps record[0] from being read on an empty record: 33 bytes starting with 0x02 pass as a
// viewerNonce, 32 bytes do not.
ByteView payloadOf(ByteView record, PairingRecordType expected) {
  if (record.size() != PairingRecord::wireBytes || record[0] != static_cast<uint8_t>(expected)) throw outOfOrder();
  return record.subspan(1);
}

void requireNonceSize(const Bytes& nonce) {
  if (nonce.size() != PairingNonces::nonceBytes) throw std::invalid_argument("a pairing nonce has 32 bytes");
}

}  // namespace

Bytes PairingRecord::encode(PairingRecordType type, ByteView payload) {
  if (payload.size() != payloadBytes) throw std::invalid_argument("a pairing record carries 32 bytes");
  Bytes record;
  record.reserve(wireBytes);
  record.push_back(static_cast<uint8_t>(type));
  record.insert(record.end(), payload.begin(), payload.end());
  return record;
}

HostPairingExchange::HostPairingExchange(PairingExchangeInputs inputs, Bytes hostNonce) : inputs_(std::move(inputs)) {
  requireNonceSize(hostNonce);
  nonces_.hostNonce = std::move(hostNonce);
}

Bytes HostPairingExchange::commitmentRecord() const {
  const Bytes commitment =
      PairingNonces::commitment(nonces_.hostNonce, inputs_.host, inputs_.viewer, inputs_.channelBinding);
  return PairingRecord::encode(PairingRecordType::commitment, commitment);
}

Bytes HostPairingExchange::receive(ByteView record) {
  // A second nonce would replace the one that the reveal has already answered.
  if (finished_) throw outOfOrder();
  const ByteView nonce = payloadOf(record, PairingRecordType::viewerNonce);
  nonces_.viewerNonce.assign(nonce.begin(), nonce.end());
  finished_ = true;
  return PairingRecord::encode(PairingRecordType::hostNonce, nonces_.hostNonce);
}

ViewerPairingExchange::ViewerPairingExchange(PairingExchangeInputs inputs, Bytes viewerNonce)
    : inputs_(std::move(inputs)) {
  requireNonceSize(viewerNonce);
  nonces_.viewerNonce = std::move(viewerNonce);
}

Bytes ViewerPairingExchange::receive(ByteView record) {
  switch (state_) {
    case State::awaitingCommitment: {
      // Tested before payloadOf, which would report a busy answer as out of order. Only this state
      // accepts it; after a commitment the same record is out of order.
      if (record.size() == PairingRecord::wireBytes && record[0] == static_cast<uint8_t>(PairingRecordType::hostBusy)) {
        throw TransportError::connectionFailed(std::string(PairingRecord::hostBusyMessage));
      }
      const ByteView commitment = payloadOf(record, PairingRecordType::commitment);
      commitment_.assign(commitment.begin(), commitment.end());
      state_ = State::awaitingReveal;
      return PairingRecord::encode(PairingRecordType::viewerNonce, nonces_.viewerNonce);
    }
    case State::awaitingReveal: {
      const ByteView hostNonce = payloadOf(record, PairingRecordType::hostNonce);
      // Recomputed from this end's own inputs, so a host that used another fingerprint or channel
      // binding fails here just like a changed nonce.
      const Bytes expected =
          PairingNonces::commitment(hostNonce, inputs_.host, inputs_.viewer, inputs_.channelBinding);
      // Both values are public once revealed; the comparison is constant
      // time only out of habit.
      if (CRYPTO_memcmp(expected.data(), commitment_.data(), expected.size()) != 0) {
        throw IdentityError::invalidPeerCertificate(std::string(PairingRecord::mismatchReason));
      }
      // Stored only after the match, so nonces() never exposes a host nonce that failed the check.
      nonces_.hostNonce.assign(hostNonce.begin(), hostNonce.end());
      state_ = State::finished;
      return {};
    }
    case State::finished:
      break;
  }
  throw outOfOrder();
}

}  // namespace zanvo
