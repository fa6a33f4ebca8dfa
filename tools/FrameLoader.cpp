/*
 * Finds the PNG pictures of a folder and decodes each into four bytes a pixel for the tools to
 * work on. loadFrames lists and sorts the paths, then hands them one by one to loadPNG and leaves
 * out those that give nothing.
 */
#include "FrameLoader.hpp"

#include <png.h>

#include <algorithm>
#include <cstdlib>

namespace zanvo::tools {

std::optional<LoadedFrame> loadPNG(const std::filesystem::path& file) {
  // The simplified libpng interface reports errors by return value, so no
  // longjmp crosses C++ objects.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_BGRA;
  LoadedFrame frame;
  frame.width = image.width;
  frame.height = image.height;
  // The size_t cast comes first because 16384 x 16384 x 4 is 2^32, which would wrap to 0 in 32-bit
  // arithmetic.
  frame.bgrx.resize(size_t(image.width) * image.height * 4);
  if (!png_image_finish_read(&image, nullptr, frame.bgrx.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // A source alpha channel is not part of a screen picture.
  for (size_t i = 3; i < frame.bgrx.size(); i += 4) frame.bgrx[i] = 255;
  frame.stem = file.stem().string();
  return frame;
}

std::vector<LoadedFrame> loadFrames(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".png") files.push_back(entry.path());
  }
  // Directory iteration has no fixed order, so the sort keeps the list the same from run to run.
  std::sort(files.begin(), files.end());
  std::vector<LoadedFrame> frames;
  for (const auto& f : files)
    if (auto frame = loadPNG(f)) frames.push_back(std::move(*frame));
  return frames;
}

std::filesystem::path framesFolder() {
  // A variable set to an empty string counts as unset.
  if (const char* dir = std::getenv("PELLIMOR_FRAMES"); dir != nullptr && *dir != '\0') return dir;
  return PELLIMOR_CORPUS_FRAMES_DIR;
}

}  // namespace zanvo::tools
