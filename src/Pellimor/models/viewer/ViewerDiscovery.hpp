#pragma once

#include "ZanvoTransport/BonjourDiscovery.hpp"
#include "ZanvoTransport/BonjourEventStream.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace pellimor {

/// One Bonjour browser as the viewer model drives it: `browse()` starts the
/// search and returns its events (the stream ends once `stop()` is called or
/// the browse fails); `stop()` does nothing when no search runs.
class ViewerDiscovery {
 public:
  virtual ~ViewerDiscovery() = default;
  virtual zanvo::BonjourEventStream browse() = 0;
  virtual void stop() = 0;
};

/// Makes a browser for a service type ("_pellimor._tcp").
using ViewerDiscoveryFactory = std::function<std::unique_ptr<ViewerDiscovery>(const std::string& serviceType)>;

/// The product's browser: Avahi through `zanvo::BonjourDiscovery`.
class BonjourViewerDiscovery final : public ViewerDiscovery {
 public:
  BonjourViewerDiscovery(boost::asio::any_io_executor executor, std::string serviceType)
      : discovery_(std::move(executor), std::move(serviceType)) {}

  static ViewerDiscoveryFactory factory(boost::asio::any_io_executor executor) {
    return [executor](const std::string& serviceType) -> std::unique_ptr<ViewerDiscovery> {
      return std::make_unique<BonjourViewerDiscovery>(executor, serviceType);
    };
  }

  zanvo::BonjourEventStream browse() override { return discovery_.browseEvents(); }
  void stop() override { discovery_.stop(); }

 private:
  zanvo::BonjourDiscovery discovery_;
};

}  // namespace pellimor
