#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pellimor {

class CloudAccountModel;
class MacZanvoServerController;
class ViewerSessionModel;

/// Starts an operation of a model as a new task on the main actor that the
/// view neither keeps nor cancels: the operations guard themselves against
/// a repeated click and report their failures in their models.
void startCloudTask(const boost::asio::any_io_executor& mainActor, boost::asio::awaitable<void> operation);

/// The Options menu's "Sign Out": when Remote Access is on, sharing stops
/// first (its listing belongs to the account that is going), then the
/// account signs out. Both models must outlive the operation.
boost::asio::awaitable<void> signOutStoppingSharing(MacZanvoServerController& host, CloudAccountModel& account);

/// Ends both roles: the viewer's session is detached and closed, then
/// sharing stops (the kill switch). Never fails.
boost::asio::awaitable<void> stopViewerAndHost(ViewerSessionModel& viewer, MacZanvoServerController& host);

}  // namespace pellimor
