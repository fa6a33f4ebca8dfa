// Drives the viewer's state machine with arbitrary host bytes in arbitrary
// fragments, answering fences as a session would.
#include "FuzzChunks.hpp"

#include "ZanvoRFB/RFBClientStateMachine.hpp"
#include "ZanvoRFB/RFBError.hpp"

#include <cstdlib>

using namespace zanvo;

// Passes each chunk to one client state machine and looks through the events of the returned step
// for server fences, whose replies are built but not sent. Option bit 0 picks the handshake mode
// and bit 1 a constructor flag, so the same stream can be tried in four set-ups. An RFBError stops
// the feeding and counts as a normal end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto input = fuzzing::FuzzInput::from(data, size);
  const auto mode = (input.options & 1) ? RFBHandshakeMode::postVeNCryptTLS : RFBHandshakeMode::standardRFB38;
  RFBLimits limits;
  limits.maxBufferedStreamBytes = 1 << 22;
  RFBClientStateMachine client(RFBPixelFormat::bgrx32LittleEndian,
                               {RFBEncoding::zanvoH264, RFBEncoding::zrle, RFBEncoding::raw, RFBEncoding::lastRect,
                                RFBEncoding::cursor, RFBEncoding::fence},
                               (input.options & 2) != 0, mode, std::nullopt, limits);
  input.forEachChunk([&](ByteView chunk) {
    try {
      const RFBClientStep step = client.receive(chunk);
      for (const auto& event : step.events) {
        const auto* m = event.as<RFBClientEvent::ServerMessage>();
        if (!m) continue;
        if (const auto* fence = m->message.as<RFBServerMessage::ServerFence>()) {
          (void)RFBClientStateMachine::makeFenceReply(fence->flags, fence->payload);
        }
      }
      // Checked after each chunk that was accepted, so no fragmentation may bring the machine to
      // the running phase without a stored server init.
      if (client.phase() == RFBClientStateMachine::Phase::running && !client.serverInit()) std::abort();
      return true;
    } catch (const RFBError&) {
      return false;
    }
  });
  return 0;
}
