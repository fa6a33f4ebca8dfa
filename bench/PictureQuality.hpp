#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zanvo::bench {

/// PSNR in dB over blue, green and red of two 32-bit pictures of
/// width × height (rows `strideA` and `strideB` bytes apart); 99 when equal.
inline double psnrBGRX(const uint8_t* a, std::size_t strideA, const uint8_t* b, std::size_t strideB, int64_t width,
                       int64_t height) {
  double squared = 0;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* pa = a + std::size_t(y) * strideA;
    const uint8_t* pb = b + std::size_t(y) * strideB;
    for (int64_t x = 0; x < width * 4; x += 4) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(pa[x + c]) - double(pb[x + c]);
        squared += d * d;
      }
    }
  }
  const double mse = squared / double(width * height * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace zanvo::bench
