#pragma once

#include "ZanvoSupport/Log.hpp"
#include "ZanvoTransport/BonjourEventStream.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace zanvo {

/// Browses the local network for hosts over Avahi (the system's mDNS/DNS-SD
/// daemon, reached on the D-Bus system bus) and reports them as events.
/// At most one browse runs per object; a new `browseEvents()` replaces it.
/// `browseEvents()` and `stop()` are safe from any thread.
class BonjourDiscovery {
 public:
  static constexpr const char* defaultServiceType = "_pellimor._tcp";

  /// `executor` is where browser objects are released when a browse ends on
  /// its own (a failure); the Avahi callbacks run on Avahi's poll thread.
  explicit BonjourDiscovery(boost::asio::any_io_executor executor, std::string serviceType = defaultServiceType);
  ~BonjourDiscovery();
  BonjourDiscovery(const BonjourDiscovery&) = delete;
  BonjourDiscovery& operator=(const BonjourDiscovery&) = delete;

  /// Starts a new browse (ending the previous one and its stream) and returns
  /// its events: `peers` with the complete list, sorted by name without
  /// regard to case, whenever it changes (also when it becomes empty);
  /// `waiting(text)` while the Avahi daemon is unreachable (the browse goes on
  /// once it returns); `failed(text)` when the browse cannot go on, after
  /// which the stream ends. Never throws; never blocks on the network.
  BonjourEventStream browseEvents();

  /// Ends the running browse and its stream; harmless when none runs.
  void stop();

  /// One sighting of a service: Avahi reports a service once for every
  /// interface and protocol it is seen on, and resolves each on its own.
  struct Sighting {
    int interfaceIndex = -1;
    int protocol = -1;  // Avahi's protocol number; orders equal sightings only
    /// The TXT record, when the resolve delivered one.
    std::optional<BonjourTXTRecord> txt;
    /// Name, type, domain and interface; host name, address and port once resolved.
    NetworkEndpoint::Service endpoint;
  };

  /// The peer list of a set of sightings: one peer per service (name, type,
  /// domain) and host fingerprint, sorted by name without regard to case,
  /// then by id. A service that resolved on some interface is shown only by
  /// its resolved sightings; of one host's sightings an IPv4 address wins over
  /// an IPv6 one and a link-local IPv6 address comes last; among equals the
  /// lowest interface, then protocol. The endpoint keeps the chosen
  /// sighting's interface, and a link-local IPv6 address carries it as its
  /// zone ("fe80::1%3"), without which it cannot be dialled.
  static std::vector<DiscoveredPeer> peersFrom(const std::vector<Sighting>& sightings);

  class Browser;
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zanvo
