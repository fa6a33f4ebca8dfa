#include "ZanvoTransport/ClipboardSendResult.hpp"

namespace zanvo {

std::optional<std::pair<int64_t, int64_t>> checkClipboardTextSize(std::string_view text,
                                                                   RFBCutTextEncoding encoding) {
  // Under ISO Latin-1 the wire size is the number of scalars; the encoder
  // decides what counts as one (a malformed sequence is one), so ask it.
  // A text of at most the limit in UTF-8 bytes has at most as many scalars.
  if (int64_t(text.size()) <= clipboardTextLimitBytes) return std::nullopt;
  const int64_t size = encoding == RFBCutTextEncoding::utf8
                           ? int64_t(text.size())
                           : int64_t(encodeCutTextBytes(text, RFBCutTextEncoding::isoLatin1).size());
  if (size <= clipboardTextLimitBytes) return std::nullopt;
  return std::make_pair(size, clipboardTextLimitBytes);
}

}  // namespace zanvo
