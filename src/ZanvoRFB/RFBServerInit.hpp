#pragma once

#include "ZanvoRFB/RFBPixelFormat.hpp"

#include <cstdint>
#include <string>

namespace zanvo {

/// The ServerInit record: framebuffer size, the host's pixel format and the
/// desktop name (UTF-8).
struct RFBServerInit {
  uint16_t width = 0;
  uint16_t height = 0;
  RFBPixelFormat pixelFormat;
  std::string name;

  bool operator==(const RFBServerInit&) const = default;
};

}  // namespace zanvo
