/*
 * Supplies the default relay address from a macro set at build time.
 */
#include "Pellimor/models/host/HostSettings.hpp"

namespace pellimor {

std::string defaultRelayServiceURL() { return PELLIMOR_RELAY_SERVICE_URL; }

}  // namespace pellimor
