// Parses server messages with the viewer's incremental parser in arbitrary
// fragments and with the one-shot parser over the whole stream; both must
// agree on every message and on the error that ends the stream.
#include "FuzzChunks.hpp"

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBIncrementalParser.hpp"
#include "ZanvoRFB/RFBWireCodec.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace zanvo;

namespace {

RFBPixelFormat formatFor(uint8_t options) {
  RFBPixelFormat f = RFBPixelFormat::bgrx32LittleEndian;
  switch ((options >> 1) & 3) {
    case 1: f = {16, 16, false, true, 31, 63, 31, 11, 5, 0}; break;
    case 2: f = {8, 8, false, false, 0, 0, 0, 0, 0, 0}; break;
    default: break;
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto input = fuzzing::FuzzInput::from(data, size);
  const auto encoding = (input.options & 1) ? RFBCutTextEncoding::isoLatin1 : RFBCutTextEncoding::utf8;
  const RFBPixelFormat format = formatFor(input.options);
  RFBLimits limits;
  limits.maxRectanglesPerUpdate = (input.options & 8) ? 4 : 4096;
  limits.maxBufferedStreamBytes = 1 << 22;

  std::vector<RFBServerMessage> incremental;
  std::optional<std::string> incrementalError;
  RFBReceiveBuffer buffer(static_cast<std::size_t>(limits.maxBufferedStreamBytes));
  std::optional<RFBFramebufferUpdateProgress> pending;
  input.forEachChunk([&](ByteView chunk) {
    try {
      buffer.append(chunk);
      while (auto m = RFBIncrementalParser::parseServerMessage(buffer, pending, format, limits, encoding)) {
        incremental.push_back(std::move(*m));
      }
      // An unfinished update never holds more than its bound.
      if (pending && pending->heldBytes > pending->maxHeldBytes) std::abort();
      return true;
    } catch (const RFBError& e) {
      if (pending) std::abort();  // an error ends the update
      incrementalError = e.what();
      return false;
    }
  });

  std::vector<RFBServerMessage> whole;
  std::optional<std::string> wholeError;
  RFBReceiveBuffer all(input.stream.size() + 1);
  all.append(input.stream);
  try {
    for (;;) {
      auto r = RFBIncrementalParser::parseServerMessage(all, format, limits, encoding);
      if (r.isNeedMoreData()) break;
      all.consume(r.bytesConsumed());
      whole.push_back(std::move(r).message());
    }
  } catch (const RFBError& e) {
    wholeError = e.what();
  }
  // The incremental parser bounds what an unfinished update may hold and
  // refuses a rectangle that would cross the bound when it is announced; the
  // one-shot parser holds the whole stream and has no such bound, so there it
  // may go on (or wait for the rest): what came before must agree.
  const bool boundRefusal =
      incrementalError && incrementalError->find("'framebufferUpdateBytes'") != std::string::npos;
  if (boundRefusal) {
    if (whole.size() < incremental.size() || !std::equal(incremental.begin(), incremental.end(), whole.begin())) {
      std::abort();
    }
    return 0;
  }
  if (whole != incremental || wholeError != incrementalError) std::abort();
  for (const auto& m : whole) (void)RFBWireCodec::encode(m, encoding);
  return 0;
}
