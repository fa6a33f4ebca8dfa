// Drives one side of the VeNCrypt negotiation with arbitrary peer bytes in
// arbitrary fragments; an upgrade is announced at most once.
#include "FuzzChunks.hpp"

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/VeNCryptClientHandshake.hpp"
#include "ZanvoRFB/VeNCryptServerHandshake.hpp"

#include <cstdlib>

using namespace zanvo;

namespace {

template <class Handshake>
void drive(Handshake& handshake, const fuzzing::FuzzInput& input) {
  int upgrades = 0;
  input.forEachChunk([&](ByteView chunk) {
    try {
      const VeNCryptStep step = handshake.receive(chunk);
      if (step.upgradeToTLS) ++upgrades;
      if (upgrades > 1) std::abort();
      return true;
    } catch (const RFBError&) {
      return false;
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto input = fuzzing::FuzzInput::from(data, size);
  if (input.options & 1) {
    VeNCryptClientHandshake client({RFBVeNCryptSubtype::x509None, RFBVeNCryptSubtype::tlsNone});
    drive(client, input);
  } else {
    VeNCryptServerHandshake server;
    try {
      (void)server.start();
    } catch (const RFBError&) {
      std::abort();
    }
    drive(server, input);
  }
  return 0;
}
