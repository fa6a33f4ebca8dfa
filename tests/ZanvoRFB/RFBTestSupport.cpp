/*
 * Builds fixed sets of client and server messages that tests can share. Both functions return new
 * vectors on each call, so a caller may change its own. The samples include empty lists, empty
 * strings and empty payloads beside ordinary ones, since those are easy to mishandle when encoding
 * or decoding.
 */
#include "RFBTestSupport.hpp"

#include "ZanvoRFB/RFBPixelFormat.hpp"

namespace zanvo::testing {

std::vector<RFBClientMessage> sampleClientMessages() {
  using M = RFBClientMessage;
  // The 16-bit layout has unequal channel widths (31, 63, 31), so swapped channel fields do not go
  // unnoticed.
  RFBPixelFormat sixteen{16, 16, true, true, 31, 63, 31, 11, 5, 0};
  return {
      M::SetPixelFormat{sixteen},
      M::SetEncodings{{16, -239, 0x50450001, 0, -313}},
      M::SetEncodings{{}},
      M::FramebufferUpdateRequest{true, 1, 2, 1920, 1080},
      M::KeyEvent{true, 0xFF0D},
      M::KeyEvent{false, 0x010020AC},
      M::PointerEvent{5, 300, 2},
      M::ClientCutText{"h\xC3\xA9llo"},
      M::ClientCutText{""},
      M::EnableContinuousUpdates{true, 0, 0, 800, 600},
      M::ClientFence{0x80000003u, {1, 2, 3}},
      M::ClientFence{7, {}},
      M::ZanvoControl{bytesOf(R"({"type":"ping"})")},
  };
}

std::vector<RFBServerMessage> sampleServerMessages() {
  using M = RFBServerMessage;
  using P = RFBRectanglePayload;
  // Payload sizes must fit their rectangles. At 4 bytes per pixel, 2 x 2 raw needs 16 bytes. The 9
  // x 2 cursor needs 72, plus a mask of two bytes per row, 4 in all.
  std::vector<RFBEncodedRectangle> rects = {
      {{0, 0, 2, 2, RFBEncoding::raw}, P::Raw{patterned(16)}},
      {{10, 10, 0, 0, RFBEncoding::raw}, P::Raw{}},
      {{4, 5, 6, 7, RFBEncoding::copyRect}, P::CopyRect{100, 200}},
      {{0, 0, 64, 64, RFBEncoding::zrle}, P::ZRLE{patterned(33)}},
      {{0, 0, 1920, 1080, RFBEncoding::zanvoH264}, P::VideoFrame{RFBVideoCodec::h264, patterned(40)}},
      {{0, 0, 1920, 1080, RFBEncoding::zanvoHEVC}, P::VideoFrame{RFBVideoCodec::hevc, patterned(9)}},
      {{1, 2, 9, 2, RFBEncoding::cursor}, P::Cursor{patterned(72), patterned(4, 9)}},
      {{0, 0, 2560, 1440, RFBEncoding::extendedDesktopSize},
       P::ExtendedDesktopSize{{{1, 0, 0, 1280, 1440, 0}, {2, 1280, 0, 1280, 1440, 5}}}},
      {{0, 0, 1024, 768, RFBEncoding::desktopSize}, P::DesktopSize{}},
      {{0, 0, 0, 0, RFBEncoding::lastRect}, P::LastRect{}},
  };
  return {
      M::FramebufferUpdate{rects},
      M::FramebufferUpdate{},
      M::SetColourMapEntries{3, {{1, 2, 3}, {0xFFFF, 0, 0x8000}}},
      M::Bell{},
      M::ServerCutText{"caf\xC3\xA9"},
      M::EndOfContinuousUpdates{},
      M::ServerFence{0x80000001u, patterned(64)},
      M::ZanvoControl{bytesOf(R"({"type":"metrics"})")},
  };
}

}  // namespace zanvo::testing
