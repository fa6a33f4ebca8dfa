#pragma once

#include <string>

namespace pellimor {

/// The name viewers see for this host: /etc/machine-info's PRETTY_HOSTNAME,
/// else the machine's host name as Qt reports it, else "Mac".
std::string qtHostDeviceName();

}  // namespace pellimor
