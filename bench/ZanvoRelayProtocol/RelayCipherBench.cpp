// Relay sealing and opening of 192 KiB frames, beside a bare ChaCha20-Poly1305
// loop over the same buffer so the cipher's own overhead shows.
#include "ZanvoRelayProtocol/RelaySessionCipher.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <random>

using namespace zanvo;

namespace {

constexpr std::size_t frameBytes = 192 * 1024;

Bytes framePayload() {
  Bytes bytes(frameBytes);
  std::mt19937 random(1);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

const RelaySessionCipher::Key key{7, 7, 7};
const Bytes ad(20 + 36, 'a');

void BM_BareChaCha20Poly1305Seal(benchmark::State& state) {
  const Bytes payload = framePayload();
  Bytes out(frameBytes + 16);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = RelaySessionCipher::nonce(counter++);
    int length = 0;
    EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(ctx.get(), out.data(), &length, payload.data(), static_cast<int>(payload.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + frameBytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
}
BENCHMARK(BM_BareChaCha20Poly1305Seal);

void BM_RelaySeal(benchmark::State& state) {
  const Bytes payload = framePayload();
  RelaySessionCipher cipher(key, key, 0, 0);
  for (auto _ : state) {
    Bytes frame = cipher.seal(payload, ad);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
}
BENCHMARK(BM_RelaySeal);

void BM_RelayOpen(benchmark::State& state) {
  const Bytes payload = framePayload();
  RelaySessionCipher sender(key, key, 0, 0);
  const Bytes frame = sender.seal(payload, ad);
  for (auto _ : state) {
    // Every open needs the frame of its own counter; reopening frame 0 with a
    // fresh receiver keeps the work identical without sealing in the loop.
    RelaySessionCipher receiver(key, key, 0, 0);
    Bytes plaintext = receiver.open(frame, ad);
    benchmark::DoNotOptimize(plaintext.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameBytes));
}
BENCHMARK(BM_RelayOpen);

}  // namespace

BENCHMARK_MAIN();
