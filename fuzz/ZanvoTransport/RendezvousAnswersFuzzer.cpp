// Decodes arbitrary bytes as each rendezvous answer; whatever decodes must
// survive a round trip through its own JSON form unchanged.
#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoTransport/RendezvousRecords.hpp"

#include <cstdlib>

namespace {

template <class Record>
void roundTrip(zanvo::ByteView body) {
  Record record;
  try {
    record = zanvo::decodeRendezvousAnswer<Record>(body);
  } catch (const zanvo::ControlEnvelopeError&) {
    return;
  }
  const std::string text = nlohmann::json(record).dump();
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  if (!(zanvo::decodeRendezvousAnswer<Record>(zanvo::ByteView(data, text.size())) == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const zanvo::ByteView body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: roundTrip<zanvo::RelayRegisteredSession>(body); break;
    case 1: roundTrip<zanvo::RelaySessionStatus>(body); break;
    default: roundTrip<zanvo::RelayJoinedSession>(body); break;
  }
  return 0;
}
