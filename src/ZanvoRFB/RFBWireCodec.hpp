#pragma once

#include "ZanvoRFB/RFBClientMessage.hpp"
#include "ZanvoRFB/RFBCutTextEncoding.hpp"
#include "ZanvoRFB/RFBRectangle.hpp"
#include "ZanvoRFB/RFBServerInit.hpp"
#include "ZanvoRFB/RFBServerMessage.hpp"
#include "ZanvoRFB/RFBWriter.hpp"
#include "ZanvoSupport/Bytes.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace zanvo {

/// Turns RFB messages into bytes; each function returns one complete message.
/// None fails: counts are capped to their fields (SetEncodings and
/// SetColourMapEntries at 65535 entries, ExtendedDesktopSize at 255 screens,
/// fence payloads at their first 64 bytes); callers keep cut text and control
/// payloads within the limits.
namespace RFBWireCodec {

/// A client-to-server message; cut text is converted with `cutTextEncoding`.
Bytes encode(const RFBClientMessage& message, RFBCutTextEncoding cutTextEncoding);

/// A server-to-client message. A FramebufferUpdate of n >= 65535 rectangles
/// ending in LastRect is written with count 0xFFFF and all rectangles;
/// otherwise the count is min(n, 65534) and only that many are written.
Bytes encode(const RFBServerMessage& message, RFBCutTextEncoding cutTextEncoding);

/// The ServerInit record (width, height, PIXEL_FORMAT, name length, UTF-8 name).
Bytes encodeServerInit(const RFBServerInit& serverInit);

/// The rectangles as consecutive FramebufferUpdate messages of at most
/// `maxRectanglesPerUpdate` (clamped to 1...65534) each; an empty list gives
/// one empty update.
std::vector<Bytes> encodeFramebufferUpdates(std::span<const RFBEncodedRectangle> rectangles,
                                            int maxRectanglesPerUpdate);

/// Appends one rectangle (12-byte header, then the payload) to `writer`.
void encodeRectangle(const RFBEncodedRectangle& rectangle, RFBWriter& writer);

/// The wire bytes of cut text under `encoding`.
Bytes encodeCutText(std::string_view text, RFBCutTextEncoding encoding);

}  // namespace RFBWireCodec

}  // namespace zanvo
