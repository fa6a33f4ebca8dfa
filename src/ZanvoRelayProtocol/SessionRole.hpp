#pragma once

namespace zanvo {

/// Which end of a relay session this is: the viewer or the host ("server").
/// It only selects the key directions of the relay cipher and never travels.
enum class SessionRole { viewer, server };

}  // namespace zanvo
