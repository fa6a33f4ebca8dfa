#include "Pellimor/ui/shell/ApplicationStartup.hpp"

#include "ZanvoIdentity/IdentityError.hpp"

namespace pellimor {

ApplicationModels startApplication(const StartupSteps& steps) {
  ApplicationModels models;
  const std::string hostName = steps.hostName.empty() ? std::string("Mac") : steps.hostName;

  std::optional<std::filesystem::path> location;
  std::optional<std::string> storeWarning;
  try {
    location = steps.trustStoreLocation();
  } catch (const zanvo::IdentityError& error) {
    storeWarning = error.what();
  }
  auto trustStore = std::make_shared<zanvo::TrustStore>(steps.trustStoreExecutor, location);

  zanvo::DeviceIdentityBootstrap bootstrap;
  try {
    bootstrap = steps.bootstrapIdentity(hostName);
  } catch (const zanvo::IdentityError& error) {
    models.startupFailure = error.what();
    return models;
  }
  // A store that could not be placed is the more lasting problem: paired
  // devices would be forgotten at the next start.
  std::optional<std::string> warning = storeWarning ? storeWarning : bootstrap.persistenceWarning;
  models.viewer = steps.makeViewer(bootstrap.identity, trustStore, hostName, warning);
  models.server = steps.makeServer(bootstrap.identity, trustStore, hostName, warning);
  return models;
}

}  // namespace pellimor
