// Parses client messages from arbitrary bytes in arbitrary fragments; every
// parsed message must survive an encode/parse round trip unchanged.
#include "FuzzChunks.hpp"

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBIncrementalParser.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"

#include <cstdlib>

using namespace zanvo;

// Gathers the chunks in one receive buffer and, after each chunk, takes out the messages that are
// complete before asking for the next. Bit 0 of the option byte picks the text encoding, which
// parsing and encoding must share for the round trip to hold. An RFBError ends the run as an
// ordinary outcome, while a failed check aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto input = fuzzing::FuzzInput::from(data, size);
  const auto encoding = (input.options & 1) ? RFBCutTextEncoding::isoLatin1 : RFBCutTextEncoding::utf8;
  RFBLimits limits;
  limits.maxBufferedStreamBytes = 1 << 20;
  RFBReceiveBuffer buffer(static_cast<std::size_t>(limits.maxBufferedStreamBytes));
  input.forEachChunk([&](ByteView chunk) {
    try {
      buffer.append(chunk);
      for (;;) {
        auto result = RFBIncrementalParser::parseClientMessage(buffer, limits, encoding);
        if (result.isNeedMoreData()) break;
        // Consuming zero bytes would leave the buffer as it was and repeat this loop forever; more
        // than the unconsumed count would claim bytes that never arrived.
        if (result.bytesConsumed() == 0 || result.bytesConsumed() > buffer.unconsumedCount()) std::abort();
        buffer.consume(result.bytesConsumed());
        const Bytes again = RFBWireCodec::encode(result.message(), encoding);
        RFBReceiveBuffer check(again.size() + 1);
        check.append(again);
        auto reparsed = RFBIncrementalParser::parseClientMessage(check, limits, encoding);
        if (!reparsed.hasMessage() || reparsed.bytesConsumed() != again.size()) std::abort();
        if (RFBWireCodec::encode(reparsed.message(), encoding) != again) std::abort();
      }
      return true;
    } catch (const RFBError&) {
      return false;
    }
  });
  return 0;
}
