#pragma once

#include <cstdint>

namespace zanvo {

/// Fence flag bits (an option set over UInt32) as carried by Client- and
/// ServerFence.
struct RFBFenceFlags {
  static constexpr uint32_t blockBefore = 1;
  static constexpr uint32_t blockAfter = 2;
  static constexpr uint32_t syncNext = 4;
  static constexpr uint32_t request = 0x80000000u;
  /// The flags a host keeps when it answers a fence.
  static constexpr uint32_t supportedServerReplyFlags = blockBefore | blockAfter;
  /// The flags a viewer keeps when it answers a fence.
  static constexpr uint32_t supportedClientReplyFlags = blockBefore | blockAfter | syncNext;

  uint32_t rawValue = 0;

  constexpr bool contains(uint32_t flags) const { return (rawValue & flags) == flags; }
  bool operator==(const RFBFenceFlags&) const = default;
};

}  // namespace zanvo
