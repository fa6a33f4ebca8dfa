// The checked-in seed corpora of the RFB fuzzers are generated here, so that
// they stay valid sessions as the protocol code changes. Run with
// PELLIMOR_WRITE_FUZZ_SEEDS=1 to rewrite them.
#include "RFBTestSupport.hpp"

#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"
#include "support/TestEnvironment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

namespace zanvo {
namespace {

using testing::concat;

using testing::utf8;

// Puts two control bytes, options and then chunkSeed, in front of the stream. A change to this
// prefix changes the expected content of each corpus file.
Bytes seed(uint8_t options, uint8_t chunkSeed, ByteView stream) {
  return concat({Bytes{options, chunkSeed}, stream});
}

Bytes clientMessages() {
  Bytes all;
  for (const auto& m : testing::sampleClientMessages()) all = concat({all, RFBWireCodec::encode(m, utf8)});
  return all;
}

Bytes serverMessages() {
  Bytes all;
  for (const auto& m : testing::sampleServerMessages()) all = concat({all, RFBWireCodec::encode(m, utf8)});
  return all;
}

// The outer key is the corpus folder and the inner key the file name. The native sessions start
// with the version text and the security bytes. The vencrypt sessions start later: the server
// stream at the one-byte ClientInit, the client stream at the four-byte SecurityResult, followed
// by ServerInit.
std::map<std::string, std::map<std::string, Bytes>> seeds() {
  const Bytes v38 = RFBVersion::v38.wireData();
  const Bytes init = RFBWireCodec::encodeServerInit({640, 480, RFBPixelFormat::bgrx32LittleEndian, "fuzz"});
  const Bytes ok{0, 0, 0, 0};
  return {
      {"rfb_client_messages",
       {{"all-whole", seed(0, 255, clientMessages())}, {"all-bytewise-latin1", seed(1, 0, clientMessages())}}},
      {"rfb_server_messages",
       {{"all-chunked", seed(0, 29, serverMessages())}, {"all-16bit-bytewise", seed(2, 0, serverMessages())}}},
      {"rfb_server_state",
       {{"native-session", seed(2, 13, concat({v38, Bytes{1, 1}, clientMessages()}))},
        {"vencrypt-session", seed(1, 200, concat({Bytes{0}, clientMessages()}))}}},
      {"rfb_client_state",
       {{"native-session", seed(2, 11, concat({v38, Bytes{1, 1}, ok, init, serverMessages()}))},
        {"vencrypt-session", seed(1, 0, concat({ok, init, serverMessages()}))}}},
      {"vencrypt_handshakes",
       {{"server-side", seed(0, 3, concat({v38, Bytes{0x13, 0x00, 0x02, 0x00, 0x00, 0x01, 0x04}}))},
        {"client-side", seed(1, 0, concat({v38, Bytes{0x01, 0x13, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x01, 0x04, 0x01}}))}}},
  };
}

TEST(RFBFuzzSeedsTest, CheckedInSeedsMatchTheCurrentProtocol) {
  // The variable only has to exist; an empty value or 0 also turns writing on.
  const bool write = std::getenv("PELLIMOR_WRITE_FUZZ_SEEDS") != nullptr;
  for (const auto& [target, files] : seeds()) {
    const auto folder = testing::sourceDir() / "fuzz" / "corpus" / target;
    if (write) std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : files) {
      EXPECT_LT(bytes.size(), 4096u) << name;
      const auto path = folder / name;
      if (write) {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before it is opened again for reading.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
      }
      // Write mode reads back as well, which checks that the write reached the disk. A missing
      // file reads as no bytes and fails the comparison, since a seed has at least its two control
      // bytes.
      std::ifstream in(path, std::ios::binary);
      const Bytes onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(onDisk, bytes) << path;
    }
  }
}

}  // namespace
}  // namespace zanvo
