#pragma once

#include "Pellimor/models/host/MacZanvoServerController.hpp"
#include "Pellimor/models/viewer/ViewerSessionModel.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/TrustStore.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellimor {

/// The two models of the run, or why there are none.
struct ApplicationModels {
  std::unique_ptr<ViewerSessionModel> viewer;
  std::unique_ptr<MacZanvoServerController> server;
  /// Set exactly when there are no models.
  std::optional<std::string> startupFailure;
};

/// What start-up is made of; the application passes the system's parts,
/// tests pass their own identity and trust store.
struct StartupSteps {
  /// The computer's name; empty gives "Mac".
  std::string hostName;
  /// Where the trusted-peer file lives (`TrustStore::defaultStorageURL`);
  /// may throw IdentityError.
  std::function<std::filesystem::path()> trustStoreLocation;
  /// The trust store's executor.
  boost::asio::any_io_executor trustStoreExecutor;
  /// Loads or makes the device identity with this common name; throws
  /// IdentityError when not even a temporary one can be made.
  std::function<zanvo::DeviceIdentityBootstrap(const std::string& commonName)> bootstrapIdentity;
  /// Makes the viewer model (name, warning as given).
  std::function<std::unique_ptr<ViewerSessionModel>(std::shared_ptr<const zanvo::DeviceIdentity>,
                                                    std::shared_ptr<zanvo::TrustStore>, std::string,
                                                    std::optional<std::string>)>
      makeViewer;
  /// Makes the host controller with its injector.
  std::function<std::unique_ptr<MacZanvoServerController>(std::shared_ptr<const zanvo::DeviceIdentity>,
                                                          std::shared_ptr<zanvo::TrustStore>, std::string,
                                                          std::optional<std::string>)>
      makeServer;
};

/// Start-up, in order: the host name, the trust store (a location that
/// cannot be determined gives an in-memory store and its reason as the
/// warning, so nothing is written to a shared folder and the person is
/// told), the device identity (a failure ends start-up with no model and
/// its text), the viewer model, the host controller. Both models get the
/// same identity, store and warning.
ApplicationModels startApplication(const StartupSteps& steps);

}  // namespace pellimor
