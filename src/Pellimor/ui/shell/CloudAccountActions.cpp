#include "Pellimor/ui/shell/CloudAccountActions.hpp"

#include "Pellimor/models/account/CloudAccountModel.hpp"
#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "Pellimor/ui/shell/state/CloudDeviceListState.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

namespace pellimor {

void startCloudTask(const boost::asio::any_io_executor& mainActor, boost::asio::awaitable<void> operation) {
  // The operations never throw towards their callers; a cancellation at
  // shutdown is the only way out, and nobody waits for it.
  boost::asio::co_spawn(mainActor, std::move(operation), [](std::exception_ptr) {});
}

void connectToCloudDevice(ViewerSessionModel& viewer, CloudAccountModel& account, const CloudDevice& device) {
  std::optional<CloudDeviceAPI> api = account.api();
  if (!cloudDeviceRowConnects(device.online, api.has_value())) return;
  // The account model lives for the whole run, as the viewer model does.
  CloudAccountModel* model = &account;
  viewer.startConnection(device.name, [model, device, api = *api](std::shared_ptr<ViewerClientSession> session,
                                                                  zanvo::ApprovalHandler approval,
                                                                  zanvo::ZanvoClientEventCallback callback) {
    CloudAccountModel::RelayConnect join = [session, approval = std::move(approval), callback = std::move(callback)](
                                               boost::urls::url baseURL, std::string code,
                                               std::string expectedServerFingerprint) {
      return session->connectRelay(std::move(baseURL), std::move(code),
                                   zanvo::DeviceFingerprint(expectedServerFingerprint), approval, callback);
    };
    return model->requestConnectionCode(device, api, std::move(join));
  });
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
