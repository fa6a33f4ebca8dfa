#pragma once

#include "ZanvoRFB/RFBLimits.hpp"
#include "ZanvoRFB/RFBReceiveBuffer.hpp"

#include <cstdint>

namespace zanvo {

/// Reads the server's list of security types (RFB 3.7 and later) from the
/// front of `buffer`, as the viewer side of both the plain RFB and the
/// VeNCrypt handshakes sees it.
///
/// Returns false, consuming nothing, while the list is incomplete; returns
/// true after consuming it when `wanted` is among the offered types.
/// Throws `RFBError`:
/// - `payloadLimitExceeded(reasonField, …)` when an empty list announces a
///   reason longer than `limits.maxReasonBytes` (nothing consumed);
/// - `authenticationFailed` with the server's reason ("Security rejected"
///   when it is not UTF-8) for an empty list, after consuming it;
/// - `noSupportedSecurityTypes` when `wanted` is not offered, after
///   consuming the list.
bool takeSecurityTypeList(RFBReceiveBuffer& buffer, const RFBLimits& limits, const char* reasonField, uint8_t wanted);

}  // namespace zanvo
