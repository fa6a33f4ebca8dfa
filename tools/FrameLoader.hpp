#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zanvo::tools {

/// One decoded picture as canonical BGRX bytes (B, G, R, 255 per pixel).
struct LoadedFrame {
  std::string stem;  // file name without its extension
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> bgrx;
};

/// Decodes an 8-bit RGB or RGBA PNG (palette and grey images are expanded);
/// nothing on any error or for a picture wider or taller than 16384.
std::optional<LoadedFrame> loadPNG(const std::filesystem::path& file);

/// Every PNG of `folder`, sorted by file name; files that do not decode are
/// skipped. An empty list when the folder does not exist.
std::vector<LoadedFrame> loadFrames(const std::filesystem::path& folder);

/// The folder named by PELLIMOR_FRAMES, else the repository's own corpus
/// (tests/data/frames), so benchmarks run from any working folder.
std::filesystem::path framesFolder();

}  // namespace zanvo::tools
