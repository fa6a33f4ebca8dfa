/*
 * Converts NV12 pictures to BGRA with one libswscale context, set up in the constructor for a
 * fixed size and range, used by each conversion and freed with the object.
 */
#include "SwscaleReference.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace zanvo {

SwscaleReference::SwscaleReference(int width, int height, bool fullRange)
    : height_(height),
      context_(sws_getContext(width, height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                              nullptr, nullptr)) {
  const int* matrix = sws_getCoefficients(SWS_CS_ITU709);
  // The output is full range whatever the input is. Brightness 0 with contrast and saturation at 1
  // << 16, which is 1.0 in 16.16 fixed point, leaves the colours unadjusted.
  sws_setColorspaceDetails(context_, matrix, fullRange ? 1 : 0, matrix, 1, 0, 1 << 16, 1 << 16);
}

SwscaleReference::~SwscaleReference() { sws_freeContext(context_); }

void SwscaleReference::convert(const uint8_t* luma, int lumaStride, const uint8_t* chroma, int chromaStride,
                               uint8_t* out, int outStride) {
  const uint8_t* planes[2] = {luma, chroma};
  const int strides[2] = {lumaStride, chromaStride};
  uint8_t* outPlanes[1] = {out};
  const int outStrides[1] = {outStride};
  sws_scale(context_, planes, strides, 0, height_, outPlanes, outStrides);
}

}  // namespace zanvo
