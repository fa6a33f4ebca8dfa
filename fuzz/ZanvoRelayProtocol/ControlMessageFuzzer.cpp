// Decodes a message-252 payload as either direction's control message and
// checks that whatever decodes survives a write and a second read intact.
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"

#include <cstdlib>

using namespace zanvo;

namespace {

template <class Message>
void roundTrip(ByteView payload) {
  Message message;
  try {
    message = ZanvoControlCodec::decode<Message>(payload);
  } catch (const ControlEnvelopeError& error) {
    if (error.kind() == ControlEnvelopeError::Kind::encodingFailed) std::abort();
    return;
  }
  const nlohmann::json written = ControlEnvelopeCodec::toJSON(message);
  if (!(ControlEnvelopeCodec::fromJSON<Message>(written) == message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView payload(data, size);
  roundTrip<ZanvoControlClientMessage>(payload);
  roundTrip<ZanvoControlServerMessage>(payload);
  return 0;
}
