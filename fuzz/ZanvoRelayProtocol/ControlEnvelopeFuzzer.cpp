// Reads an envelope header and body as the handshake does, as both records,
// and checks that whatever decodes survives a write and a second read intact.
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoHello.hpp"

#include <cstdlib>

using namespace zanvo;

namespace {

template <class Record>
void roundTrip(ByteView body) {
  Record record;
  try {
    record = ControlEnvelopeCodec::decode<Record>(body);
  } catch (const ControlEnvelopeError& error) {
    if (error.kind() == ControlEnvelopeError::Kind::encodingFailed) std::abort();
    return;
  }
  // A decoded record is always writable, and reads back as itself.
  const nlohmann::json written = ControlEnvelopeCodec::toJSON(record);
  if (!(ControlEnvelopeCodec::fromJSON<Record>(written) == record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  try {
    const std::size_t length = ControlEnvelopeCodec::decodeLength(input.first(std::min<std::size_t>(4, size)));
    if (length > ControlEnvelopeCodec::maxPayloadBytes) std::abort();
  } catch (const ControlEnvelopeError&) {
  }
  const ByteView body = size >= 4 ? input.subspan(4) : input;
  roundTrip<ZanvoHello>(body);
  roundTrip<ZanvoClientAck>(body);
  return 0;
}
