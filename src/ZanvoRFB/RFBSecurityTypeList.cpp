/*
 * Takes the server's answer from the buffer in one piece: a reader looks ahead over the stored
 * bytes, and nothing is consumed until the whole list or refusal has arrived, so a call that
 * returned false can be repeated with more data.
 */
#include "ZanvoRFB/RFBSecurityTypeList.hpp"

#include "ZanvoRFB/RFBCutTextEncoding.hpp"
#include "ZanvoRFB/RFBError.hpp"

#include <algorithm>
#include <string>

namespace zanvo {

bool takeSecurityTypeList(RFBReceiveBuffer& buffer, const RFBLimits& limits, const char* reasonField, uint8_t wanted) {
  RFBReader r = buffer.makeReader();
  if (r.remaining() < 1) return false;
  const uint8_t count = r.readUInt8();
  if (count == 0) {
    if (r.remaining() < 4) return false;
    const uint32_t length = r.readUInt32();
    if (length > limits.maxReasonBytes) throw RFBError::payloadLimitExceeded(reasonField, length, limits.maxReasonBytes);
    if (r.remaining() < length) return false;
    const ByteView reason = r.readView(length);
    const std::string text = isValidUTF8(reason) ? std::string(reason.begin(), reason.end()) : "Security rejected";
    // `text` is a copy because consuming ends the validity of `reason`; 5 covers the zero count
    // and the four-byte length.
    buffer.consume(5 + length);
    throw RFBError::authenticationFailed(text);
  }
  if (r.remaining() < count) return false;
  const ByteView types = r.readView(count);
  const bool offered = std::find(types.begin(), types.end(), wanted) != types.end();
  buffer.consume(1 + std::size_t{count});
  if (!offered) throw RFBError::noSupportedSecurityTypes();
  return true;
}

}  // namespace zanvo
