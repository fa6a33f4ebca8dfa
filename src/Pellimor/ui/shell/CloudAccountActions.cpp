#include "Pellimor/ui/shell/CloudAccountActions.hpp"

#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace pellimor {

void startCloudTask(const boost::asio::any_io_executor& mainActor, boost::asio::awaitable<void> operation) {
  // The operations never throw towards their callers; a cancellation at
  // shutdown is the only way out, and nobody waits for it.
  boost::asio::co_spawn(mainActor, std::move(operation), [](std::exception_ptr) {});
}

boost::asio::awaitable<void> signOutStoppingSharing(MacZanvoServerController& host, CloudAccountModel& account) {
  if (host.isRemoteAccessEnabled()) co_await host.stopSharing();
  co_await account.signOut();
}

boost::asio::awaitable<void> stopViewerAndHost(ViewerSessionModel& viewer, MacZanvoServerController& host) {
  co_await viewer.disconnect();
  co_await host.stopSharing();
}

}  // namespace pellimor
