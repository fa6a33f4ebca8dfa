/*
 * Turns the unconsumed bytes of a receive buffer into client messages, server messages and
 * ServerInit. The functions taking a const buffer read through a temporary reader and return a
 * byte count that their caller must consume. The `parseServerMessage` overload with
 * `pendingUpdate` consumes by itself: it takes a framebuffer update rectangle by rectangle through
 * `continueUpdate` and passes other messages whole to the const overload. Missing bytes show up as
 * `false` or as an `unexpectedEOF` error, and both end as a request for more data; other errors
 * reach the caller.
 */
#include "ZanvoRFB/RFBIncrementalParser.hpp"

#include "ZanvoRFB/RFBError.hpp"
#include "ZanvoRFB/RFBReader.hpp"

namespace zanvo::RFBIncrementalParser {

namespace {

using CM = RFBClientMessage;
using SM = RFBServerMessage;
using P = RFBRectanglePayload;

// Tells input that has merely not arrived yet from input that is wrong; the parse functions catch
// the first and rethrow the second.
bool isShortRead(const RFBError& e) { return e.kind() == RFBError::Kind::unexpectedEOF; }

// The limit is inclusive: a value equal to it passes.
void checkLimit(int64_t actual, int64_t limit, const char* field) {
  if (actual > limit) throw RFBError::payloadLimitExceeded(field, actual, limit);
}

// Whether the body of a length-prefixed message (cut text, control
// payloads: a type byte, three padding bytes, a 32-bit length) has not fully
// arrived, told without unwinding: a large control message comes in many
// reads, and one thrown short read per read was a hot path. A short header,
// or a length over its limit, is left to the reader, which reports it.
bool lengthPrefixedBodyIncomplete(ByteView bytes, int64_t limit) {
  if (bytes.size() < 8) return false;
  // Big-endian length. The bytes are widened before the shift, so a high first byte cannot run
  // into the sign bit of an int.
  const uint32_t length = (uint32_t{bytes[4]} << 24) | (uint32_t{bytes[5]} << 16) | (uint32_t{bytes[6]} << 8) |
                          uint32_t{bytes[7]};
  // With a length of 256 the message takes 264 bytes, so 263 buffered bytes give true and 264 give
  // false.
  return int64_t{length} <= limit && bytes.size() - 8 < length;
}

/// The same for the message at the front of `bytes`, whose cut-text type is
/// `cutTextType` in its direction.
bool controlOrCutTextIncomplete(ByteView bytes, uint8_t cutTextType, const RFBLimits& limits) {
  if (bytes.empty()) return false;
  // Control messages have type 252 in both directions, while cut text is 6 from a client and 3
  // from a server.
  if (bytes[0] == 252) return lengthPrefixedBodyIncomplete(bytes, limits.maxControlPayloadBytes);
  return bytes[0] == cutTextType && lengthPrefixedBodyIncomplete(bytes, limits.maxCutTextBytes);
}

// Cut text, fences and control messages share their framing in both
// directions; only the limit and its field name differ.
ByteView readLengthPrefixed(RFBReader& r, int64_t limit, const char* field) {
  // The type byte has been read by the caller; these are the padding bytes. The limit is tested
  // before the body is read, so an oversized message fails once its header is there.
  r.skip(3);
  const uint32_t length = r.readUInt32();
  checkLimit(length, limit, field);
  return r.readView(length);
}

std::pair<uint32_t, Bytes> readFence(RFBReader& r, int64_t limit, const char* field) {
  r.skip(3);
  const uint32_t flags = r.readUInt32();
  // The length is a single byte, so a fence payload cannot exceed 255 bytes whatever the limit
  // says.
  const uint8_t length = r.readUInt8();
  checkLimit(length, limit, field);
  return {flags, r.readBytes(length)};
}

// Missing bytes surface here as a thrown short read, never as a partial message. The position of
// `r` counts only when this returns.
CM readClientMessage(RFBReader& r, const RFBLimits& limits, RFBCutTextEncoding enc) {
  const uint8_t type = r.readUInt8();
  switch (type) {
    case 0: {
      r.skip(3);
      return CM::SetPixelFormat{RFBPixelFormat::read(r)};
    }
    case 2: {
      r.skip(1);
      const uint16_t count = r.readUInt16();
      checkLimit(count, limits.maxEncodingsCount, "encodings");
      r.readView(std::ptrdiff_t{count} * 4);  // only reserve once all numbers are there
      // A new reader steps back over the numbers just checked for presence: for 3 encodings the
      // view moved 12 bytes ahead, and this starts 12 bytes earlier.
      r = RFBReader(r.bytes(), r.offset() - std::size_t{count} * 4);
      CM::SetEncodings m;
      m.encodings.reserve(count);
      for (uint16_t i = 0; i < count; ++i) m.encodings.push_back(r.readInt32());
      return m;
    }
    case 3: {
      CM::FramebufferUpdateRequest m;
      m.incremental = r.readUInt8() != 0;
      m.x = r.readUInt16();
      m.y = r.readUInt16();
      m.width = r.readUInt16();
      m.height = r.readUInt16();
      return m;
    }
    case 4: {
      CM::KeyEvent m;
      m.down = r.readUInt8() != 0;
      r.skip(2);
      m.key = r.readUInt32();
      return m;
    }
    case 5: {
      CM::PointerEvent m;
      m.buttonMask = r.readUInt8();
      m.x = r.readUInt16();
      m.y = r.readUInt16();
      return m;
    }
    case 6:
      return CM::ClientCutText{decodeCutText(readLengthPrefixed(r, limits.maxCutTextBytes, "clientCutText"), enc)};
    case 150: {
      CM::EnableContinuousUpdates m;
      m.enable = r.readUInt8() != 0;
      m.x = r.readUInt16();
      m.y = r.readUInt16();
      m.width = r.readUInt16();
      m.height = r.readUInt16();
      return m;
    }
    case 248: {
      auto [flags, payload] = readFence(r, limits.maxFencePayloadBytes, "clientFence");
      return CM::ClientFence{flags, std::move(payload)};
    }
    case 252: {
      const ByteView payload = readLengthPrefixed(r, limits.maxControlPayloadBytes, "clientZanvoControl");
      return CM::ZanvoControl{Bytes(payload.begin(), payload.end())};
    }
    // The length of an unknown message cannot be told, so the stream could not be picked up again
    // after it.
    default:
      throw RFBError::unsupportedMessageType(type);
  }
}

// Where the bytes of a parse come from: the reader over the buffer's
// storage, and the buffer itself, whose slices become the large payloads.
struct Source {
  // Both must cover the same storage, because offsets of the reader are used directly as positions
  // in the buffer.
  RFBReader& r;
  const RFBReceiveBuffer& buffer;
  // Set when a body is incomplete: the bytes from the buffer's first
  // unconsumed byte to the end of that body.
  std::size_t* wanted = nullptr;
};

// `count` bytes as a slice of the receive buffer, or a short read reported
// without unwinding: the large bodies of a framebuffer update end most
// chunks, so this path is hot.
bool readBody(Source& in, int64_t count, SharedBytes& out) {
  // `count` must not be negative, as the cast would make it huge. The callers pass validated sizes
  // or unsigned lengths.
  if (in.r.remaining() < static_cast<uint64_t>(count)) {
    // Offset minus head is what this unit has used so far. With a 12-byte rectangle header, a
    // 4-byte length and a 1000-byte body, `wanted` becomes 1016.
    if (in.wanted) *in.wanted = in.r.offset() - in.buffer.head() + static_cast<std::size_t>(count);
    return false;
  }
  out = in.buffer.share(in.r.offset(), static_cast<std::size_t>(count));
  in.r.skip(count);
  return true;
}

std::vector<RFBScreen> readScreens(RFBReader& r, const RFBLimits& limits) {
  const uint8_t count = r.readUInt8();
  checkLimit(count, limits.maxScreensCount, "extendedDesktopSizeScreens");
  r.skip(3);
  // The same check and step back as for the encodings list, with 16 bytes per screen: two 32-bit
  // and four 16-bit fields. Nothing is reserved before all screens are there.
  r.readView(std::ptrdiff_t{count} * 16);
  r = RFBReader(r.bytes(), r.offset() - std::size_t{count} * 16);
  std::vector<RFBScreen> screens;
  screens.reserve(count);
  for (uint8_t i = 0; i < count; ++i) {
    RFBScreen s;
    s.id = r.readUInt32();
    s.x = r.readUInt16();
    s.y = r.readUInt16();
    s.width = r.readUInt16();
    s.height = r.readUInt16();
    s.flags = r.readUInt32();
    screens.push_back(s);
  }
  return screens;
}

// One rectangle, header and body. Returns false (or throws unexpectedEOF)
// when its bytes are not all there; `r` is then meaningless.
bool readRectangle(Source& in, const RFBPixelFormat& pf, const RFBLimits& limits, RFBEncodedRectangle& out) {
  RFBReader& r = in.r;
  // Four 16-bit fields and the 32-bit encoding number.
  if (r.remaining() < 12) return false;
  RFBRectangleHeader& h = out.header;
  h.x = r.readUInt16();
  h.y = r.readUInt16();
  h.width = r.readUInt16();
  h.height = r.readUInt16();
  h.encodingRaw = r.readInt32();
  const auto encoding = h.encoding();
  // The body length depends on the encoding, so an unknown one cannot be skipped and ends the
  // parse.
  if (!encoding) throw RFBError::unsupportedEncoding(h.encodingRaw);
  switch (*encoding) {
    case RFBEncoding::raw: {
      // Raw data carries no length of its own; its size follows from the header and the pixel
      // format. A 100x50 rectangle at 4 bytes per pixel takes 20000 bytes.
      const int64_t pixels = limits.validateDimensions(h.width, h.height);
      const int64_t size = limits.validateByteCount(pixels, pf.bytesPerPixel(), "raw rectangle");
      P::Raw raw;
      if (!readBody(in, size, raw.data)) return false;
      out.payload = std::move(raw);
      return true;
    }
    case RFBEncoding::copyRect: {
      P::CopyRect copy;
      copy.srcX = r.readUInt16();
      copy.srcY = r.readUInt16();
      out.payload = copy;
      return true;
    }
    case RFBEncoding::zrle:
    case RFBEncoding::zanvoH264:
    case RFBEncoding::zanvoHEVC: {
      limits.validateDimensions(h.width, h.height);
      // Here the body size comes from the wire, not from the dimensions, so it needs its own
      // limit.
      const uint32_t length = r.readUInt32();
      const bool zrle = *encoding == RFBEncoding::zrle;
      checkLimit(length, limits.maxCompressedPayloadBytes, zrle ? "zrlePayload" : "videoFramePayload");
      SharedBytes data;
      if (!readBody(in, length, data)) return false;
      if (zrle) {
        out.payload = P::ZRLE{std::move(data)};
      } else {
        const auto codec = *encoding == RFBEncoding::zanvoH264 ? RFBVideoCodec::h264 : RFBVideoCodec::hevc;
        out.payload = P::VideoFrame{codec, std::move(data)};
      }
      return true;
    }
    case RFBEncoding::cursor: {
      if (h.width > limits.maxCursorDimension || h.height > limits.maxCursorDimension) {
        throw RFBError::dimensionLimitExceeded(h.width, h.height, limits.maxCursorDimension);
      }
      const int64_t pixels = int64_t{h.width} * h.height;
      const int64_t size = limits.validateByteCount(pixels, pf.bytesPerPixel(), "cursor pixels");
      // One mask bit per pixel, with each row padded to a whole byte: a 17x10 cursor needs 3 bytes
      // per row, 30 in all.
      const int64_t maskSize = int64_t{(h.width + 7) / 8} * h.height;
      // Both parts are tested together, so the two reads below cannot fall short and their results
      // need no test.
      if (r.remaining() < static_cast<uint64_t>(size + maskSize)) return false;
      P::Cursor cursor;
      readBody(in, size, cursor.pixels);
      readBody(in, maskSize, cursor.bitmask);
      out.payload = std::move(cursor);
      return true;
    }
    // The new size is in the rectangle header and there is no body, so only the header is checked.
    case RFBEncoding::desktopSize:
      limits.validateDimensions(h.width, h.height);
      out.payload = P::DesktopSize{};
      return true;
    case RFBEncoding::lastRect:
      out.payload = P::LastRect{};
      return true;
    case RFBEncoding::extendedDesktopSize:
      limits.validateDimensions(h.width, h.height);
      out.payload = P::ExtendedDesktopSize{readScreens(r, limits)};
      return true;
    // Encodings that have an enumerator but no rectangle body here, such as `hextile` or `fence`,
    // also end the parse.
    default:
      throw RFBError::unsupportedEncoding(h.encodingRaw);
  }
}

// The loop bound of an update announcing `count` rectangles.
int64_t rectangleBound(uint16_t count, const RFBLimits& limits) {
  // The count 0xFFFF means that the number is unknown and a LastRect rectangle ends the update, so
  // the limit itself becomes the bound.
  if (count == 0xFFFF) return limits.maxRectanglesPerUpdate;
  checkLimit(count, limits.maxRectanglesPerUpdate, "framebufferUpdateRects");
  return count;
}

// Called when the permitted number of rectangles has been read and no LastRect came. The error
// therefore shows the limit as the actual value too.
[[noreturn]] void throwUnterminated(const RFBLimits& limits) {
  throw RFBError::payloadLimitExceeded("lastRectTerminatedUpdate", limits.maxRectanglesPerUpdate,
                                       limits.maxRectanglesPerUpdate);
}

// A whole FramebufferUpdate after its type byte; false when incomplete.
bool readUpdate(Source& in, const RFBPixelFormat& pf, const RFBLimits& limits, SM& out) {
  RFBReader& r = in.r;
  // The type byte is already read and this skips the padding. If the update is incomplete, the
  // rectangles read so far are dropped and a later call starts again at the type byte.
  r.skip(1);
  const uint16_t count = r.readUInt16();
  const int64_t bound = rectangleBound(count, limits);
  SM::FramebufferUpdate update;
  // The count is only the peer's claim, so at most 64 places are reserved before any rectangle has
  // been read.
  update.rectangles.reserve(static_cast<std::size_t>(std::min<int64_t>(bound, 64)));
  for (int64_t i = 0; i < bound; ++i) {
    RFBEncodedRectangle rect;
    if (!readRectangle(in, pf, limits, rect)) return false;
    // Must be asked before the rectangle is moved into the list. A LastRect also ends an update
    // that announced a higher count.
    const bool last = rect.payload.is<P::LastRect>();
    update.rectangles.push_back(std::move(rect));
    if (last) {
      out.value = std::move(update);
      return true;
    }
  }
  if (count == 0xFFFF) throwUnterminated(limits);
  out.value = std::move(update);
  return true;
}

// Any server message; false when incomplete.
bool readServerMessage(Source& in, const RFBPixelFormat& pf, const RFBLimits& limits, RFBCutTextEncoding enc,
                       SM& out) {
  RFBReader& r = in.r;
  const uint8_t type = r.readUInt8();
  switch (type) {
    // Handles updates for the const overload; the consuming overload deals with type 0 itself and
    // does not come here.
    case 0:
      return readUpdate(in, pf, limits, out);
    case 1: {
      r.skip(1);
      SM::SetColourMapEntries m;
      m.firstColor = r.readUInt16();
      const uint16_t count = r.readUInt16();
      // Each entry is three 16-bit values, so 256 colours need 1536 bytes. Testing this first
      // keeps `reserve` from acting on a count whose data is not there.
      if (r.remaining() < std::size_t{count} * 6) return false;
      m.colors.reserve(count);
      for (uint16_t i = 0; i < count; ++i) {
        RFBColorMapEntry c;
        c.red = r.readUInt16();
        c.green = r.readUInt16();
        c.blue = r.readUInt16();
        m.colors.push_back(c);
      }
      out.value = std::move(m);
      return true;
    }
    case 2:
      out.value = SM::Bell{};
      return true;
    case 3:
      out.value = SM::ServerCutText{decodeCutText(readLengthPrefixed(r, limits.maxCutTextBytes, "serverCutText"), enc)};
      return true;
    case 150:
      out.value = SM::EndOfContinuousUpdates{};
      return true;
    case 248: {
      auto [flags, payload] = readFence(r, limits.maxFencePayloadBytes, "serverFence");
      out.value = SM::ServerFence{flags, std::move(payload)};
      return true;
    }
    case 252: {
      const ByteView payload = readLengthPrefixed(r, limits.maxControlPayloadBytes, "serverZanvoControl");
      out.value = SM::ZanvoControl{Bytes(payload.begin(), payload.end())};
      return true;
    }
    default:
      throw RFBError::unsupportedMessageType(type);
  }
}

// Completed rectangles stay in the receive buffer's blocks until the whole
// update is decoded, so an update that never ends must not pin more than
// its framebuffer can need.
void checkHeldBytes(const RFBFramebufferUpdateProgress& progress, std::size_t rectangleBytes) {
  // The bytes of finished rectangles plus those of the current one; exactly the maximum is still
  // allowed.
  const int64_t held = progress.heldBytes + static_cast<int64_t>(rectangleBytes);
  checkLimit(held, progress.maxHeldBytes, "framebufferUpdateBytes");
}

std::optional<SM> continueUpdate(RFBReceiveBuffer& buffer, RFBFramebufferUpdateProgress& progress,
                                 const RFBPixelFormat& pf, const RFBLimits& limits) {
  // Every turn starts a fresh reader at the buffer's head, and only whole rectangles are consumed,
  // so a retry repeats one rectangle and not the update. An announced count of 0 skips the loop
  // and yields an empty update.
  while (static_cast<int64_t>(progress.rectangles.size()) < progress.maxIterations) {
    RFBReader r = buffer.makeReader();
    std::size_t wanted = 0;
    Source in{r, buffer, &wanted};
    RFBEncodedRectangle rect;
    try {
      if (!readRectangle(in, pf, limits, rect)) {
        if (wanted > 0) {
          // Tested before the buffer is told to expect the body, so one that breaks the bound is
          // refused before its bytes arrive. `wanted` stays 0 when the header itself is short.
          checkHeldBytes(progress, wanted);
          buffer.expect(wanted);  // the rest of a large body is on its way
        }
        return std::nullopt;
      }
    } catch (const RFBError& e) {
      if (isShortRead(e)) return std::nullopt;
      throw;
    }
    // Worked out before `consume`, which moves the head.
    const std::size_t rectangleBytes = r.offset() - buffer.head();
    checkHeldBytes(progress, rectangleBytes);
    buffer.consume(rectangleBytes);
    progress.heldBytes += static_cast<int64_t>(rectangleBytes);
    // The bound only grows: going from 800x600 to 1920x1080 raises it, and going back leaves it,
    // since larger rectangles may already be held.
    if (rect.payload.is<P::DesktopSize>() || rect.payload.is<P::ExtendedDesktopSize>()) {
      // The rectangles after a resize paint the new, perhaps larger, size.
      progress.maxHeldBytes = std::max(progress.maxHeldBytes,
                                       limits.maxUpdateBytes(rect.header.width, rect.header.height, pf.bytesPerPixel()));
    }
    const bool last = rect.payload.is<P::LastRect>();
    progress.rectangles.push_back(std::move(rect));
    // The list is moved out, which leaves `progress` spent; the caller resets it once a message is
    // returned.
    if (last) return SM::FramebufferUpdate{std::move(progress.rectangles)};
  }
  if (progress.isLastRectMode) throwUnterminated(limits);
  return SM::FramebufferUpdate{std::move(progress.rectangles)};
}

}  // namespace

std::string decodeCutText(ByteView bytes, RFBCutTextEncoding encoding) { return decodeCutTextBytes(bytes, encoding); }

RFBParseResult<RFBClientMessage> parseClientMessage(const RFBReceiveBuffer& buffer, const RFBLimits& limits,
                                                    RFBCutTextEncoding cutTextEncoding) {
  // A cheap test first: a large body arriving in pieces would otherwise throw and catch a short
  // read for every piece.
  if (controlOrCutTextIncomplete(buffer.unconsumed(), 6, limits)) return RFBParseResult<CM>::needMoreData();
  RFBReader r = buffer.makeReader();
  try {
    CM message = readClientMessage(r, limits, cutTextEncoding);
    // The count runs from the buffer's head to the end of the message. The buffer is const here,
    // so nothing is consumed yet.
    return RFBParseResult<CM>::message(std::move(message), r.offset() - buffer.head());
  } catch (const RFBError& e) {
    if (isShortRead(e)) return RFBParseResult<CM>::needMoreData();
    throw;
  }
}

RFBParseResult<RFBServerMessage> parseServerMessage(const RFBReceiveBuffer& buffer, const RFBPixelFormat& pixelFormat,
                                                    const RFBLimits& limits, RFBCutTextEncoding cutTextEncoding) {
  if (controlOrCutTextIncomplete(buffer.unconsumed(), 3, limits)) return RFBParseResult<SM>::needMoreData();
  RFBReader r = buffer.makeReader();
  // `wanted` stays null, so this path does not tell the buffer how much to expect.
  Source in{r, buffer};
  try {
    SM message;
    if (!readServerMessage(in, pixelFormat, limits, cutTextEncoding, message)) {
      return RFBParseResult<SM>::needMoreData();
    }
    return RFBParseResult<SM>::message(std::move(message), r.offset() - buffer.head());
  } catch (const RFBError& e) {
    if (isShortRead(e)) return RFBParseResult<SM>::needMoreData();
    throw;
  }
}

std::optional<RFBServerMessage> parseServerMessage(RFBReceiveBuffer& buffer,
                                                   std::optional<RFBFramebufferUpdateProgress>& pendingUpdate,
                                                   const RFBPixelFormat& pixelFormat, const RFBLimits& limits,
                                                   RFBCutTextEncoding cutTextEncoding,
                                                   std::optional<std::pair<uint16_t, uint16_t>> framebufferSize) {
  // While an update is pending, the front of the buffer is a rectangle header. Reading it as a
  // message type would lose the place in the stream.
  if (!pendingUpdate) {
    if (buffer.empty()) return std::nullopt;
    if (buffer.unconsumed()[0] != 0) {
      auto result = parseServerMessage(buffer, pixelFormat, limits, cutTextEncoding);
      if (result.isNeedMoreData()) return std::nullopt;
      buffer.consume(result.bytesConsumed());
      return std::move(result).message();
    }
    // The type, one padding byte and the 16-bit rectangle count.
    if (buffer.unconsumedCount() < 4) return std::nullopt;
    const ByteView head = buffer.unconsumed();
    // Big-endian: bytes 01 and 02 give 258.
    const uint16_t count = static_cast<uint16_t>((head[2] << 8) | head[3]);
    const int64_t bound = rectangleBound(count, limits);
    // Consumed once, after the count has passed its limit; later calls go straight on with the
    // rectangles.
    buffer.consume(4);
    // Without a known framebuffer size the general stream limit bounds the update instead.
    const int64_t maxHeldBytes =
        framebufferSize
            ? limits.maxUpdateBytes(framebufferSize->first, framebufferSize->second, pixelFormat.bytesPerPixel())
            : limits.maxBufferedStreamBytes;
    pendingUpdate.emplace(count == 0xFFFF, bound, maxHeldBytes);
  }
  try {
    auto message = continueUpdate(buffer, *pendingUpdate, pixelFormat, limits);
    // Must be cleared, or the next message would be read as one more rectangle. An incomplete
    // update keeps its progress.
    if (message) pendingUpdate.reset();
    return message;
  } catch (const RFBError&) {
    // A failed update leaves no half-filled progress behind, and its rectangles are dropped.
    pendingUpdate.reset();
    throw;
  }
}

RFBParseResult<RFBServerInit> parseServerInit(const RFBReceiveBuffer& buffer, const RFBLimits& limits) {
  RFBReader r = buffer.makeReader();
  try {
    RFBServerInit init;
    init.width = r.readUInt16();
    init.height = r.readUInt16();
    // Checked as soon as the size is there, so an excessive one fails before the format and the
    // name have arrived.
    limits.validateDimensions(init.width, init.height);
    init.pixelFormat = RFBPixelFormat::read(r);
    const uint32_t length = r.readUInt32();
    checkLimit(length, limits.maxDesktopNameBytes, "serverInitName");
    const ByteView name = r.readView(length);
    // A name that is not valid UTF-8 is read as Latin-1, where every byte has a meaning, so the
    // name's bytes cannot fail the handshake.
    init.name = isValidUTF8(name) ? std::string(name.begin(), name.end()) : latin1ToUTF8(name);
    return RFBParseResult<RFBServerInit>::message(std::move(init), r.offset() - buffer.head());
  } catch (const RFBError& e) {
    if (isShortRead(e)) return RFBParseResult<RFBServerInit>::needMoreData();
    throw;
  }
}

}  // namespace zanvo::RFBIncrementalParser
