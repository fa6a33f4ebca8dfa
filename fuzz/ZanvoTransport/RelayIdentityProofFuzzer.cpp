// Reads arbitrary bytes as the envelope of a peer's relay identity proof and
// checks it against a fixed transcript, and as the relay authentication does,
// against the host role's transcript of a fixed session.
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoTransport/RelayIdentityProof.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zanvo::Bytes transcript(32, 0x5A);
  if (size < zanvo::ControlEnvelopeCodec::headerBytes) return 0;
  try {
    const std::size_t length = zanvo::ControlEnvelopeCodec::decodeLength(zanvo::ByteView(data, 4));
    if (length > size - 4) return 0;
    auto proof = zanvo::ControlEnvelopeCodec::decode<zanvo::RelayIdentityProof>(zanvo::ByteView(data + 4, length));
    // Whatever decodes is written back the same.
    auto again = zanvo::ControlEnvelopeCodec::encode(proof);
    auto reread = zanvo::ControlEnvelopeCodec::decode<zanvo::RelayIdentityProof>(
        zanvo::ByteView(again.data() + 4, again.size() - 4));
    if (!(reread == proof)) std::abort();
    try {
      (void)zanvo::verifyRelayIdentityProof(proof, transcript);
    } catch (const zanvo::IdentityError&) {
    }
    static const zanvo::DeviceFingerprint viewer(std::string(64, 'b'));
    (void)zanvo::verifyRelayRoleProof(proof, zanvo::SessionRole::server, transcript, viewer);
  } catch (const zanvo::ControlEnvelopeError&) {
  } catch (const zanvo::IdentityError&) {
  }
  return 0;
}
