#pragma once

#include "ZanvoSupport/Log.hpp"
#include "ZanvoTransport/BonjourEventStream.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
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

  class Browser;
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zanvo
