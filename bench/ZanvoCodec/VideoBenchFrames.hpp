#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZanvoCodec/PixelBuffer.hpp"

namespace zanvo::bench {

enum class Content { desktop, typing, motion };

/// `count` BGRA pictures of width × height: the scrolling desktop frames (or
/// the typing frames) of the corpus at their own pixel size (for 3840 × 2160, four different ones
/// side by side, so that the desktop is real 4K content), or full-screen
/// motion. Empty when the corpus is missing.
std::vector<std::shared_ptr<PixelBuffer>> benchFrames(Content content, int64_t width, int64_t height, size_t count);

/// The pictures' bytes, tightly packed one after the other (rawvideo bgra).
std::vector<uint8_t> rawBGRA(const std::vector<std::shared_ptr<PixelBuffer>>& frames);

}  // namespace zanvo::bench
