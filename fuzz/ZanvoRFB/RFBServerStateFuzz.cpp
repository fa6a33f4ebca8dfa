// Drives the host's state machine with arbitrary viewer bytes in arbitrary
// fragments, answering fences as a session would.
#include "FuzzChunks.hpp"

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBServerStateMachine.hpp"

#include <cstdlib>

using namespace zanvo;

// Starts one server state machine for a 640 × 480 desktop, then feeds it the chunks and builds a
// reply, which is dropped, for each client fence among the events. Option bits 0 and 1 vary the
// handshake mode and a constructor flag.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto input = fuzzing::FuzzInput::from(data, size);
  const auto mode = (input.options & 1) ? RFBHandshakeMode::postVeNCryptTLS : RFBHandshakeMode::standardRFB38;
  RFBLimits limits;
  limits.maxBufferedStreamBytes = 1 << 20;
  RFBServerStateMachine server({640, 480, RFBPixelFormat::bgrx32LittleEndian, "fuzz"}, (input.options & 2) != 0, mode,
                               std::nullopt, std::nullopt, limits);
  // No viewer byte has been read yet, so an error here cannot come from the stream and aborts,
  // unlike one from receive.
  try {
    (void)server.start();
  } catch (const RFBError&) {
    std::abort();
  }
  input.forEachChunk([&](ByteView chunk) {
    try {
      const RFBServerStep step = server.receive(chunk);
      for (const auto& event : step.events) {
        if (const auto* fence = event.as<RFBServerEvent::ClientFence>()) {
          (void)RFBServerStateMachine::makeFenceReply(fence->flags, fence->payload);
        }
      }
      // Bytes left over between chunks must stay within the 1,048,576 set above.
      if (server.receiveBuffer().unconsumedCount() > static_cast<std::size_t>(limits.maxBufferedStreamBytes)) std::abort();
      return true;
    } catch (const RFBError&) {
      return false;
    }
  });
  return 0;
}
