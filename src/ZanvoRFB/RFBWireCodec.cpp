/*
 * Serialises RFB messages by appending big-endian fields to an `RFBWriter` and moving the finished
 * bytes out. The two `encode` overloads dispatch on the message variant, and small helpers write
 * the layouts that several messages share. Framebuffer updates take their own route: the header is
 * written first with a count and a size estimate, then `encodeRectangle` appends that many
 * rectangles. Wherever a list is capped, the count field and the loop use the same capped number,
 * so the receiver stays in step with the stream.
 */
#include "ZanvoRFB/RFBWireCodec.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace zanvo::RFBWireCodec {

namespace {

constexpr std::size_t kMaxFencePayload = 64;

// Merges several lambdas into one visitor for `std::visit`. A variant alternative that no lambda
// accepts fails to compile, so a new message or payload kind must be handled at each visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The length field is 32 bits wide and the size is not checked here, so the payload must fit it.
void writeLengthPrefixed(RFBWriter& w, ByteView payload) {
  w.writeUInt32(static_cast<uint32_t>(payload.size()));
  w.writeBytes(payload);
}

// The length byte is taken from the truncated view, so it matches the bytes that follow: an
// 80-byte payload goes out as length 64 and its first 64 bytes.
void writeFence(RFBWriter& w, uint32_t flags, ByteView payload) {
  const ByteView kept = payload.first(std::min(payload.size(), kMaxFencePayload));
  w.writeUInt8(248);
  w.writePadding(3);
  w.writeUInt32(flags);
  w.writeUInt8(static_cast<uint8_t>(kept.size()));
  w.writeBytes(kept);
}

// Shared header of the cut text and control messages: type, three zero bytes and the length, so an
// empty payload still gives 8 bytes.
void writeTypeAndLength(RFBWriter& w, uint8_t type, ByteView payload) {
  w.writeUInt8(type);
  w.writePadding(3);
  writeLengthPrefixed(w, payload);
}

// Must mirror what `encodeRectangle` writes after the header. The result is only used to reserve
// memory, so a mismatch costs a reallocation or spare room, not wrong bytes. Two screens in an
// ExtendedDesktopSize give 4 + 16 * 2 = 36.
std::size_t payloadSize(const RFBRectanglePayload& payload) {
  using P = RFBRectanglePayload;
  return std::visit(Overloaded{
                        [](const P::Raw& p) { return p.data.size(); },
                        [](const P::CopyRect&) { return std::size_t{4}; },
                        [](const P::ZRLE& p) { return 4 + p.data.size(); },
                        [](const P::VideoFrame& p) { return 4 + p.data.size(); },
                        [](const P::Cursor& p) { return p.pixels.size() + p.bitmask.size(); },
                        [](const P::ExtendedDesktopSize& p) { return 4 + 16 * std::min<std::size_t>(p.screens.size(), 255); },
                        [](const P::DesktopSize&) { return std::size_t{0}; },
                        [](const P::LastRect&) { return std::size_t{0}; },
                    },
                    payload.value);
}

// Returns how many rectangles the caller must append; writing any other number would contradict
// the count just sent.
std::size_t writeUpdateHeader(RFBWriter& w, std::span<const RFBEncodedRectangle> rectangles) {
  const std::size_t n = rectangles.size();
  // A count of 0xFFFF tells the receiver to read until LastRect, so it is used only when the list
  // really ends in one. The size test comes first, which keeps `back()` from being called on an
  // empty list.
  const bool lastRectMode = n >= 65535 && rectangles.back().payload.is<RFBRectanglePayload::LastRect>();
  // Without a closing LastRect, 65534 is the largest count that cannot be mistaken for the
  // open-ended marker; of 70000 rectangles, the last 4466 are not written.
  const std::size_t written = lastRectMode ? n : std::min<std::size_t>(n, 65534);
  std::size_t total = 4;
  // Each rectangle adds its 12-byte header, so one Raw rectangle of 100 bytes reserves 4 + 12 +
  // 100 = 116.
  for (std::size_t i = 0; i < written; ++i) total += 12 + payloadSize(rectangles[i].payload);
  w.reserveAdditional(total);
  w.writeUInt8(0);
  w.writePadding(1);
  w.writeUInt16(lastRectMode ? 0xFFFF : static_cast<uint16_t>(written));
  return written;
}

Bytes encodeUpdate(std::span<const RFBEncodedRectangle> rectangles) {
  RFBWriter w(256);
  const std::size_t written = writeUpdateHeader(w, rectangles);
  for (std::size_t i = 0; i < written; ++i) encodeRectangle(rectangles[i], w);
  return w.take();
}

}  // namespace

// The result's size, not that of `text`, becomes the length field, since conversion can change the
// number of bytes.
Bytes encodeCutText(std::string_view text, RFBCutTextEncoding encoding) { return encodeCutTextBytes(text, encoding); }

Bytes encode(const RFBClientMessage& message, RFBCutTextEncoding cutTextEncoding) {
  using M = RFBClientMessage;
  RFBWriter w(64);
  std::visit(Overloaded{
                 [&](const M::SetPixelFormat& m) {
                   w.writeUInt8(0);
                   w.writePadding(3);
                   m.pixelFormat.write(w);
                 },
                 [&](const M::SetEncodings& m) {
                   // The same `n` sizes the reservation, fills the count field and bounds the
                   // loop. Three encodings take 4 + 4 * 3 = 16 bytes.
                   const std::size_t n = std::min<std::size_t>(m.encodings.size(), 65535);
                   w.reserveAdditional(4 + 4 * n);
                   w.writeUInt8(2);
                   w.writePadding(1);
                   w.writeUInt16(static_cast<uint16_t>(n));
                   for (std::size_t i = 0; i < n; ++i) w.writeInt32(m.encodings[i]);
                 },
                 [&](const M::FramebufferUpdateRequest& m) {
                   w.writeUInt8(3);
                   w.writeUInt8(m.incremental ? 1 : 0);
                   w.writeUInt16(m.x);
                   w.writeUInt16(m.y);
                   w.writeUInt16(m.width);
                   w.writeUInt16(m.height);
                 },
                 [&](const M::KeyEvent& m) {
                   w.writeUInt8(4);
                   w.writeUInt8(m.down ? 1 : 0);
                   w.writePadding(2);
                   w.writeUInt32(m.key);
                 },
                 [&](const M::PointerEvent& m) {
                   w.writeUInt8(5);
                   w.writeUInt8(m.buttonMask);
                   w.writeUInt16(m.x);
                   w.writeUInt16(m.y);
                 },
                 [&](const M::ClientCutText& m) { writeTypeAndLength(w, 6, encodeCutText(m.text, cutTextEncoding)); },
                 [&](const M::EnableContinuousUpdates& m) {
                   // The server uses type 150 too, for its one-byte EndOfContinuousUpdates; the
                   // direction of travel tells them apart.
                   w.writeUInt8(150);
                   w.writeUInt8(m.enable ? 1 : 0);
                   w.writeUInt16(m.x);
                   w.writeUInt16(m.y);
                   w.writeUInt16(m.width);
                   w.writeUInt16(m.height);
                 },
                 [&](const M::ClientFence& m) { writeFence(w, m.flags, m.payload); },
                 [&](const M::ZanvoControl& m) { writeTypeAndLength(w, 252, m.payload); },
             },
             message.value);
  return w.take();
}

Bytes encode(const RFBServerMessage& message, RFBCutTextEncoding cutTextEncoding) {
  using M = RFBServerMessage;
  // Updates return early because they reserve their own space from the rectangle sizes. The
  // visitor below still needs an arm for them to compile, and that arm stays empty.
  if (const auto* update = message.as<M::FramebufferUpdate>()) return encodeUpdate(update->rectangles);
  RFBWriter w(256);
  std::visit(Overloaded{
                 [&](const M::FramebufferUpdate&) {},
                 [&](const M::SetColourMapEntries& m) {
                   // Each colour is three 16-bit values, so 256 colours take 6 + 6 * 256 = 1542
                   // bytes.
                   const std::size_t n = std::min<std::size_t>(m.colors.size(), 65535);
                   w.reserveAdditional(6 + 6 * n);
                   w.writeUInt8(1);
                   w.writePadding(1);
                   w.writeUInt16(m.firstColor);
                   w.writeUInt16(static_cast<uint16_t>(n));
                   for (std::size_t i = 0; i < n; ++i) {
                     w.writeUInt16(m.colors[i].red);
                     w.writeUInt16(m.colors[i].green);
                     w.writeUInt16(m.colors[i].blue);
                   }
                 },
                 [&](const M::Bell&) { w.writeUInt8(2); },
                 [&](const M::ServerCutText& m) { writeTypeAndLength(w, 3, encodeCutText(m.text, cutTextEncoding)); },
                 [&](const M::EndOfContinuousUpdates&) { w.writeUInt8(150); },
                 [&](const M::ServerFence& m) { writeFence(w, m.flags, m.payload); },
                 [&](const M::ZanvoControl& m) { writeTypeAndLength(w, 252, m.payload); },
             },
             message.value);
  return w.take();
}

Bytes encodeServerInit(const RFBServerInit& serverInit) {
  RFBWriter w(64);
  w.writeUInt16(serverInit.width);
  w.writeUInt16(serverInit.height);
  serverInit.pixelFormat.write(w);
  // The length counts bytes, not characters: a two-byte UTF-8 letter adds 2.
  const ByteView name(reinterpret_cast<const uint8_t*>(serverInit.name.data()), serverInit.name.size());
  writeLengthPrefixed(w, name);
  return w.take();
}

std::vector<Bytes> encodeFramebufferUpdates(std::span<const RFBEncodedRectangle> rectangles,
                                            int maxRectanglesPerUpdate) {
  // The loop below would produce no message for an empty list, so the empty update is built here.
  if (rectangles.empty()) return {encodeUpdate(rectangles)};
  // At most 65534 rectangles reach `encodeUpdate` at a time, so it neither truncates a chunk nor
  // uses the 0xFFFF count.
  const std::size_t chunk = static_cast<std::size_t>(std::clamp(maxRectanglesPerUpdate, 1, 65534));
  std::vector<Bytes> messages;
  // Rounds up: 5 rectangles in chunks of 2 give (5 + 1) / 2 = 3 messages, holding 2, 2 and 1.
  messages.reserve((rectangles.size() + chunk - 1) / chunk);
  for (std::size_t start = 0; start < rectangles.size(); start += chunk) {
    messages.push_back(encodeUpdate(rectangles.subspan(start, std::min(chunk, rectangles.size() - start))));
  }
  return messages;
}

// The encoding number comes from the header and the body from the payload variant. They are not
// compared here, so the caller must keep them matching or the receiver will misread the rest of
// the stream.
void encodeRectangle(const RFBEncodedRectangle& rectangle, RFBWriter& w) {
  using P = RFBRectanglePayload;
  const RFBRectangleHeader& h = rectangle.header;
  w.writeUInt16(h.x);
  w.writeUInt16(h.y);
  w.writeUInt16(h.width);
  w.writeUInt16(h.height);
  w.writeInt32(h.encodingRaw);
  // Raw and cursor data carry no length; the receiver works it out from the header's size and the
  // pixel format, so the caller must supply exactly that many bytes.
  std::visit(Overloaded{
                 [&](const P::Raw& p) { w.writeBytes(p.data); },
                 [&](const P::CopyRect& p) {
                   w.writeUInt16(p.srcX);
                   w.writeUInt16(p.srcY);
                 },
                 [&](const P::ZRLE& p) { writeLengthPrefixed(w, p.data); },
                 [&](const P::VideoFrame& p) { writeLengthPrefixed(w, p.data); },
                 [&](const P::Cursor& p) {
                   w.writeBytes(p.pixels);
                   w.writeBytes(p.bitmask);
                 },
                 [&](const P::ExtendedDesktopSize& p) {
                   // The screen count is a single byte, hence the cap at 255, which `payloadSize`
                   // applies as well.
                   const std::size_t n = std::min<std::size_t>(p.screens.size(), 255);
                   w.writeUInt8(static_cast<uint8_t>(n));
                   w.writePadding(3);
                   for (std::size_t i = 0; i < n; ++i) {
                     const RFBScreen& s = p.screens[i];
                     w.writeUInt32(s.id);
                     w.writeUInt16(s.x);
                     w.writeUInt16(s.y);
                     w.writeUInt16(s.width);
                     w.writeUInt16(s.height);
                     w.writeUInt32(s.flags);
                   }
                 },
                 [&](const P::DesktopSize&) {},
                 [&](const P::LastRect&) {},
             },
             rectangle.payload.value);
}

}  // namespace zanvo::RFBWireCodec
