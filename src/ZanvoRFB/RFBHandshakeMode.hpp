#pragma once

namespace zanvo {

/// How an RFB state machine begins: the whole RFB 3.8 handshake (native
/// connections), or at the SecurityResult after a clear-text VeNCrypt
/// negotiation and the switch to TLS (standard VNC peers).
enum class RFBHandshakeMode {
  standardRFB38,
  postVeNCryptTLS,
};

}  // namespace zanvo
