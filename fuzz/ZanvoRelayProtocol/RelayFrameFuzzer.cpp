// Drives a relay receiver with a mix of genuine, damaged, replayed and
// arbitrary frames, and checks that only genuine frames in order open and that
// failures consume nothing.
#include "ZanvoRelayProtocol/RelayCryptoError.hpp"
#include "ZanvoRelayProtocol/RelaySessionCipher.hpp"

#include <cstdlib>
#include <optional>

using namespace zanvo;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const RelaySessionCipher::Key keyA{0x11, 0x22, 0x33, 0x44, 0x55};
const RelaySessionCipher::Key keyB{0x99, 0x88, 0x77};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RelaySessionCipher sender(keyA, keyB, 0, 0);
  RelaySessionCipher receiver(keyB, keyA, 0, 0);
  const Bytes ad{'a', 'd'};
  std::optional<Bytes> lastGenuine;
  std::optional<Bytes> pending;  // sealed, not yet opened
  Bytes pendingPlaintext;

  std::size_t offset = 0;
  while (offset + 2 <= size) {
    const uint8_t op = data[offset] % 5;
    const std::size_t length = std::min<std::size_t>(data[offset + 1], size - offset - 2);
    const ByteView chunk(data + offset + 2, length);
    offset += 2 + length;
    const uint64_t before = receiver.receiveCounter();
    try {
      switch (op) {
        case 0:  // seal a frame now, open it later (in order)
          if (!pending) {
            pendingPlaintext.assign(chunk.begin(), chunk.end());
            pending = sender.seal(chunk, ad);
            check(pending->size() == chunk.size() + RelaySessionCipher::tagBytes);
          }
          break;
        case 1: {  // open the pending genuine frame
          if (!pending) break;
          const Bytes opened = receiver.open(*pending, ad);
          check(opened == pendingPlaintext);
          check(receiver.receiveCounter() == before + 1);
          lastGenuine = pending;
          pending.reset();
          break;
        }
        case 2:  // arbitrary bytes never open
          receiver.open(chunk, ad);
          check(false);
          break;
        case 3: {  // a damaged copy of a pending frame never opens
          if (!pending || chunk.empty()) break;
          Bytes damaged = *pending;
          damaged[chunk[0] % damaged.size()] ^= static_cast<uint8_t>(1u << (chunk.size() % 8));
          receiver.open(damaged, ad);
          check(false);
          break;
        }
        case 4:  // a replay never opens
          if (!lastGenuine) break;
          receiver.open(*lastGenuine, ad);
          check(false);
          break;
      }
    } catch (const RelayCryptoError& error) {
      check(error == RelayCryptoError::decryptionFailed());
      check(receiver.receiveCounter() == before);
    }
  }
  return 0;
}
