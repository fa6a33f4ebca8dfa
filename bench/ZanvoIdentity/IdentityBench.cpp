// Start-up and connection-time costs of the identity module: building the
// certificate, verifying a relay transcript, computing the verification code,
// and reading and writing a trust file of many paired devices.
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/TrustFileFormat.hpp"
#include "ZanvoIdentity/X509SelfSignedBuilder.hpp"

#include <benchmark/benchmark.h>

namespace zanvo {
namespace {

void BM_BuildCertificate(benchmark::State& state) {
  // One key serves all iterations, so key generation stays out of the measured time.
  EVPPKeyPtr key(EVP_EC_gen("P-256"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(X509SelfSignedBuilder::buildCertificateDER(key.get(), "Mac", 10));
  }
}
BENCHMARK(BM_BuildCertificate);

void BM_VerifyTranscript(benchmark::State& state) {
  const auto identity = DeviceIdentityStore::createEphemeral("Mac");
  const Bytes transcript(512, 0x5A);
  // Signed once before the loop, which leaves verification as the only timed work.
  const Bytes signature = identity->signTranscript(transcript);
  for (auto _ : state) {
    benchmark::DoNotOptimize(DeviceIdentity::verifyTranscript(transcript, signature, identity->certificateDER()));
  }
}
BENCHMARK(BM_VerifyTranscript);

void BM_PairingCode(benchmark::State& state) {
  const DeviceFingerprint a(std::string(64, 'a')), b(std::string(64, 'b'));
  for (auto _ : state) benchmark::DoNotOptimize(DeviceFingerprint::pairingCode(a, b));
}
BENCHMARK(BM_PairingCode);

std::vector<TrustedPeer> manyPeers(int count) {
  std::vector<TrustedPeer> peers;
  for (int i = 0; i < count; ++i) {
    // The index text stands in for a real public key, giving each peer its own fingerprint input
    // without generating keys; the final flag alternates, true for even indices.
    peers.push_back({DeviceFingerprint::fromSPKIDER(bytesOf(std::to_string(i))), "Device " + std::to_string(i),
                     TrustedPeer::now(), TrustedPeer::now(), i % 2 == 0});
  }
  return peers;
}

void BM_EncodeTrustFile(benchmark::State& state) {
  // Built ahead of the loop so that only encoding is timed.
  const auto peers = manyPeers(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(TrustFileFormat::encode(peers));
  // Counts peers, not files: 50 iterations over 1000 peers report 50,000 items, which makes the
  // rates of the two sizes comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeTrustFile)->Arg(10)->Arg(1000);

void BM_DecodeTrustFile(benchmark::State& state) {
  // The encoded file is reused by every iteration, and its size feeds the byte rate below.
  const Bytes file = TrustFileFormat::encode(manyPeers(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(TrustFileFormat::decode(file));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
// Running 10 and 1000 peers shows whether the cost per peer stays level as the file grows.
BENCHMARK(BM_DecodeTrustFile)->Arg(10)->Arg(1000);

}  // namespace
}  // namespace zanvo
BENCHMARK_MAIN();
