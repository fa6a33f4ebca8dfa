#pragma once

#include "ZanvoRFB/RFBClientMessage.hpp"
#include "ZanvoRFB/RFBCutTextEncoding.hpp"
#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBServerMessage.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zanvo::testing {

inline constexpr auto utf8 = RFBCutTextEncoding::utf8;
/// Version 3.8's greeting, and a SecurityResult of success.
inline const Bytes v38 = bytesOf("RFB 003.008\n");
inline const Bytes securityOk{0, 0, 0, 0};

/// The RFBError that `f` throws; a test failure when it throws none.
template <class F>
RFBError errorOf(F&& f) {
  try {
    f();
  } catch (const RFBError& e) {
    return e;
  }
  ADD_FAILURE() << "no RFBError thrown";
  return RFBError::protocolViolation("<no error>");
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes patterned(std::size_t count, uint8_t seed = 1) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

/// One of every client message, each with non-default values.
std::vector<RFBClientMessage> sampleClientMessages();
/// One of every server message, the framebuffer update holding one rectangle
/// of every payload form (raw and cursor for 32-bit pixels).
std::vector<RFBServerMessage> sampleServerMessages();

}  // namespace zanvo::testing
