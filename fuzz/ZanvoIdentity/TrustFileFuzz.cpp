// Reads arbitrary bytes as a trusted-peer file. Whatever decodes must encode
// and decode again to the same records.
#include "ZanvoIdentity/TrustFileFormat.hpp"

#include <cstdlib>

using namespace zanvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = TrustFileFormat::decode(ByteView(data, size));
  if (decoded.error) {
    if (!decoded.peers.empty()) std::abort();
    return 0;
  }
  const auto again = TrustFileFormat::decode(TrustFileFormat::encode(decoded.peers));
  if (again.error || again.peers.size() != decoded.peers.size()) std::abort();
  for (std::size_t i = 0; i < again.peers.size(); ++i) {
    const TrustedPeer& a = decoded.peers[i];
    const TrustedPeer& b = again.peers[i];
    // Far-off dates carry fewer exact microseconds in a double.
    const auto near = [](TrustedPeer::Date x, TrustedPeer::Date y) {
      return std::chrono::abs(x - y) <= std::chrono::milliseconds(1);
    };
    if (a.fingerprint != b.fingerprint || a.displayName != b.displayName ||
        a.allowRemoteInput != b.allowRemoteInput || !near(a.pairedAt, b.pairedAt) ||
        !near(a.lastSeenAt, b.lastSeenAt)) {
      std::abort();
    }
  }
  return 0;
}
