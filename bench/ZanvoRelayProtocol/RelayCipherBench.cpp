// Relay sealing and opening of 192 KiB frames, each paired with a bare
// ChaCha20-Poly1305 loop over the same bytes (one fetched cipher, one reused
// context), so the cipher's own overhead shows. Both sides hand back a newly
// allocated frame, as a caller of the cipher needs one. "vs_bare" is the
// median time ratio ours / bare of adjacent pairs (see PairedComparison.hpp).
#include "ZanvoRelayProtocol/RelaySessionCipher.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <random>

#include "PairedComparison.hpp"

using namespace zanvo;

namespace {

constexpr std::size_t frameBytes = 192 * 1024;
constexpr std::size_t tagBytes = 16;

Bytes framePayload() {
  Bytes bytes(frameBytes);
  std::mt19937 random(1);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

const RelaySessionCipher::Key key{7, 7, 7};
const Bytes ad(20 + 36, 'a');

class BareChaCha20Poly1305 {
 public:
  Bytes seal(const Bytes& payload, uint64_t counter) {
    const auto nonce = RelaySessionCipher::nonce(counter);
    Bytes out(payload.size() + tagBytes);
    int length = 0;
    EVP_EncryptInit_ex2(ctx_.get(), cipher_.get(), key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx_.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(ctx_.get(), out.data(), &length, payload.data(), static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx_.get(), out.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, tagBytes, out.data() + payload.size());
    return out;
  }
  // Empty when the tag does not verify.
  Bytes open(const Bytes& frame, uint64_t counter) {
    const auto nonce = RelaySessionCipher::nonce(counter);
    const std::size_t size = frame.size() - tagBytes;
    Bytes out(size);
    int length = 0;
    EVP_DecryptInit_ex2(ctx_.get(), cipher_.get(), key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(ctx_.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size()));
    EVP_DecryptUpdate(ctx_.get(), out.data(), &length, frame.data(), static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, tagBytes, const_cast<uint8_t*>(frame.data() + size));
    uint8_t final[16];
    if (EVP_DecryptFinal_ex(ctx_.get(), final, &length) != 1) out.clear();
    return out;
  }

 private:
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher_{
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), EVP_CIPHER_free};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
};

void BM_RelaySeal(benchmark::State& state) {
  const Bytes payload = framePayload();
  RelaySessionCipher cipher(key, key, 0, 0);
  BareChaCha20Poly1305 bare;
  uint64_t counter = 0;
  bench::PairedComparison comparison("vs_bare");
  for (auto _ : state) {
    comparison.pair(
        state,
        [&] {
          Bytes frame = cipher.seal(payload, ad);
          benchmark::DoNotOptimize(frame.data());
        },
        [&] {
          Bytes frame = bare.seal(payload, counter++);
          benchmark::DoNotOptimize(frame.data());
        });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
  comparison.report(state);
}
BENCHMARK(BM_RelaySeal)->UseManualTime();

void BM_RelayOpen(benchmark::State& state) {
  const Bytes payload = framePayload();
  RelaySessionCipher sender(key, key, 0, 0);
  const Bytes frame = sender.seal(payload, ad);
  BareChaCha20Poly1305 bare;
  bool verified = true;
  bench::PairedComparison comparison("vs_bare");
  for (auto _ : state) {
    comparison.pair(
        state,
        [&] {
          // Every open needs the frame of its own counter; reopening frame 0
          // with a fresh receiver keeps the work identical without sealing in
          // the loop.
          RelaySessionCipher receiver(key, key, 0, 0);
          Bytes plaintext = receiver.open(frame, ad);
          benchmark::DoNotOptimize(plaintext.data());
        },
        [&] {
          Bytes plaintext = bare.open(frame, 0);
          verified = verified && plaintext.size() == frameBytes;
          benchmark::DoNotOptimize(plaintext.data());
        });
  }
  if (!verified) state.SkipWithError("the bare reference did not verify the frame");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
  comparison.report(state);
}
BENCHMARK(BM_RelayOpen)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
