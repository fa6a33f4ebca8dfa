// Feeds arbitrary bytes, cut into records of the pairing exchange's size
// (and a shorter tail), to both halves of the exchange as a peer would
// send them. Only the exchange's own refusals may come out, and a viewer
// accepts a reveal only when it opens the commitment it took.
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoTransport/PairingRecords.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zanvo::PairingExchangeInputs inputs{zanvo::DeviceFingerprint(std::string(64, 'a')),
                                                   zanvo::DeviceFingerprint(std::string(64, 'b')),
                                                   zanvo::Bytes(32, 0x5A)};
  const zanvo::ByteView bytes(data, size);
  zanvo::ViewerPairingExchange viewer(inputs, zanvo::Bytes(32, 0x02));
  zanvo::HostPairingExchange host(inputs, zanvo::Bytes(32, 0x01));
  zanvo::Bytes commitment;
  for (std::size_t at = 0; at < size; at += zanvo::PairingRecord::wireBytes) {
    const auto record = bytes.subspan(at, std::min(zanvo::PairingRecord::wireBytes, size - at));
    try {
      const bool hadCommitment = viewer.holdsCommitment();
      if (!hadCommitment) commitment.assign(record.begin(), record.end());
      (void)viewer.receive(record);
      if (hadCommitment && viewer.isFinished()) {
        const zanvo::Bytes opened = zanvo::PairingNonces::commitment(viewer.nonces().hostNonce, inputs.host,
                                                                     inputs.viewer, inputs.channelBinding);
        if (!std::equal(opened.begin(), opened.end(), commitment.begin() + 1)) std::abort();
      }
    } catch (const zanvo::IdentityError&) {
    } catch (const zanvo::TransportError&) {
    }
    try {
      (void)host.receive(record);
    } catch (const zanvo::IdentityError&) {
    }
  }
  return 0;
}
