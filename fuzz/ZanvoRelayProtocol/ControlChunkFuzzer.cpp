// Holds the chunk fast path to the general control codec on any payload:
// whatever the fast reader accepts, the general reader accepts with the same
// value; what it declines it leaves untouched; and any chunk the general
// reader reads is written byte for byte alike by both writers.
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "ZanvoRelayProtocol/ControlChunkCodec.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoRelayProtocol/ZanvoControlClientMessage.hpp"
#include "ZanvoRelayProtocol/ZanvoControlCodec.hpp"
#include "ZanvoRelayProtocol/ZanvoControlServerMessage.hpp"

#include <cstdlib>

using namespace zanvo;

namespace {

using Case = ControlChunkCodec::Case;

template <class Message, class Chunk>
void check(Case chunkCase, ByteView input) {
  std::optional<Chunk> general;
  try {
    Message message = ZanvoControlCodec::decode<Message>(input);
    if (auto* chunk = std::get_if<Chunk>(&message.value)) general = std::move(*chunk);
  } catch (const ControlEnvelopeError&) {
  }
  std::optional<Bytes> generalBytes;
  if (general) generalBytes = StrictBase64::decode(general->dataBase64);

  Bytes payload(input.begin(), input.end());
  const std::optional<ControlChunkCodec::Chunk> fast = ControlChunkCodec::decodeInPlace(chunkCase, payload);
  if (fast) {
    if (!general || !generalBytes) std::abort();
    if (fast->transferID != general->transferID || fast->chunkIndex != general->chunkIndex) std::abort();
    if (payload != *generalBytes) std::abort();
  } else if (!std::equal(payload.begin(), payload.end(), input.begin(), input.end())) {
    std::abort();
  }

  if (!general || !generalBytes) return;
  Bytes written;
  try {
    written = ControlChunkCodec::encodeMessage(chunkCase, general->transferID, general->chunkIndex, *generalBytes);
  } catch (const ControlEnvelopeError&) {
    // Both write the same text, so a size one refuses the other refuses.
    try {
      const Message same = *general;
      (void)ZanvoControlCodec::encode(same);
    } catch (const ControlEnvelopeError&) {
      return;
    }
    std::abort();
  }
  const Message same = *general;
  Bytes json = ZanvoControlCodec::encode(same);
  Bytes framed;
  if constexpr (std::is_same_v<Message, ZanvoControlServerMessage>) {
    const RFBServerMessage wrapped = RFBServerMessage::ZanvoControl{std::move(json)};
    framed = RFBWireCodec::encode(wrapped, RFBCutTextEncoding::utf8);
  } else {
    const RFBClientMessage wrapped = RFBClientMessage::ZanvoControl{std::move(json)};
    framed = RFBWireCodec::encode(wrapped, RFBCutTextEncoding::utf8);
  }
  if (written != framed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  check<ZanvoControlServerMessage, ZanvoControlServerMessage::DownloadChunk>(Case::downloadChunk, input);
  check<ZanvoControlClientMessage, ZanvoControlClientMessage::UploadChunk>(Case::uploadChunk, input);
  return 0;
}
