/*
 * Moves through a byte view by signed counts, rejecting negative ones before the cast, where -1
 * would become the largest `size_t`.
 */
#include "ZanvoRFB/RFBReader.hpp"

#include "ZanvoRFB/RFBError.hpp"

namespace zanvo {

void RFBReader::throwEOF() { throw RFBError::unexpectedEOF(); }

ByteView RFBReader::readView(std::ptrdiff_t count) {
  if (count < 0) throw RFBError::protocolViolation("Negative byte count");
  require(static_cast<std::size_t>(count));
  ByteView view = bytes_.subspan(offset_, static_cast<std::size_t>(count));
  offset_ += static_cast<std::size_t>(count);
  return view;
}

// Copies the bytes, so the result stays valid after the memory behind the reader is gone, unlike a
// view.
Bytes RFBReader::readBytes(std::ptrdiff_t count) {
  ByteView view = readView(count);
  return Bytes(view.begin(), view.end());
}

void RFBReader::skip(std::ptrdiff_t count) {
  if (count < 0) throw RFBError::protocolViolation("Negative skip count");
  require(static_cast<std::size_t>(count));
  offset_ += static_cast<std::size_t>(count);
}

}  // namespace zanvo
