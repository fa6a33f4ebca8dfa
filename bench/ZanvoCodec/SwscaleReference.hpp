#pragma once

#include <cstdint>
#include <memory>

struct SwsContext;

namespace zanvo {

/// NV12 (luma plane, interleaved CbCr plane) to BGRA through libswscale with
/// the BT.709 matrix; a measuring reference for our own converter.
class SwscaleReference {
 public:
  SwscaleReference(int width, int height, bool fullRange);
  ~SwscaleReference();
  SwscaleReference(const SwscaleReference&) = delete;
  SwscaleReference& operator=(const SwscaleReference&) = delete;

  void convert(const uint8_t* luma, int lumaStride, const uint8_t* chroma, int chromaStride, uint8_t* out,
               int outStride);

 private:
  int height_;
  SwsContext* context_;
};

}  // namespace zanvo
