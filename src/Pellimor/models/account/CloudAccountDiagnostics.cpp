/*
 * Turns account failures, held as exception pointers, into log lines and into text for the user.
 * The exception-based functions rethrow the pointer and let the catch clauses sort it by type, so
 * the pointer must not be null. A sign-in failure is logged with its keychain status if it has
 * one, and otherwise by the pair that domainAndCodeOf finds. The logging functions share one
 * logger.
 */
#include "Pellimor/models/account/CloudAccountDiagnostics.hpp"

#include "Pellimor/models/account/BrandConfig.hpp"
#include "Pellimor/models/account/CloudDevicesError.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <vector>

namespace pellimor {

const zanvo::Logger& cloudAccountLogger() {
  // Built on the first call, and C++ makes that initialisation thread-safe.
  static const zanvo::Logger instance(std::string(BrandConfig::logSubsystem), "CloudAccount");
  return instance;
}

ErrorDomainAndCode domainAndCodeOf(const std::exception_ptr& failure) {
  try {
    // The first matching clause wins, so the specific types must stay above std::exception, which
    // would otherwise swallow those derived from it.
    std::rethrow_exception(failure);
  } catch (const CloudDevicesError& e) {
    return {"CloudDevicesError", static_cast<int64_t>(e.kind())};
  } catch (const CloudDataError& e) {
    return {"CloudDataError", static_cast<int64_t>(e.kind())};
  } catch (const zanvo::CancellationError&) {
    return {"CancellationError", 0};
  } catch (const zanvo::TransportError& e) {
    return {"TransportError", static_cast<int64_t>(e.kind())};
  } catch (const boost::system::system_error& e) {
    // A refused connection on Linux, for example, gives the domain "system" and the code 111.
    return {e.code().category().name(), e.code().value()};
  } catch (const std::exception&) {
    return {"std::exception", 0};
  } catch (...) {
    return {"unknown", 0};
  }
}

void logSignInFailure(std::string_view stage, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CloudDevicesError& e) {
    // Other kinds leave the try block and, like whatever the empty catch-all takes, are logged by
    // domain and code below.
    if (e.kind() == CloudDevicesError::Kind::keychain) {
      cloudAccountLogger().error("Apple sign-in failed stage={} keychainStatus={}", zanvo::logPublic(stage),
                                 zanvo::logPublic(e.status()));
      return;
    }
  } catch (...) {
  }
  const ErrorDomainAndCode error = domainAndCodeOf(failure);
  cloudAccountLogger().error("Apple sign-in failed stage={} domain={} code={}", zanvo::logPublic(stage),
                             zanvo::logPublic(error.domain), zanvo::logPublic(error.code));
}

void logSignInFailure(std::string_view stage, const WebAuthFailure& failure) {
  cloudAccountLogger().error("Apple sign-in failed stage={} domain={} code={}", zanvo::logPublic(stage),
                             zanvo::logPublic(failure.domain), zanvo::logPublic(failure.code));
}

void logBrowserCallback(const std::optional<boost::urls::url_view>& components) {
  std::string scheme = "none", host = "none", path = "unexpected";
  std::vector<std::string> keys;
  if (components) {
    if (components->has_scheme() && !components->scheme().empty()) scheme = std::string(components->scheme()).substr(0, 128);
    // The encoded form: a host cannot put a control character into the line.
    if (components->has_authority() && !components->encoded_host().empty()) {
      host = std::string(components->encoded_host()).substr(0, 128);
    }
    if (components->path() == "/apple") path = "/apple";
    for (auto param : components->params()) {
      // Only names are copied, and a parameter with another name leaves no trace in the line.
      if (param.key == "state" || param.key == "proof" || param.key == "error") keys.emplace_back(param.key);
    }
  }
  // Sorting makes the line independent of query order. Repeats stay: state, error, state is logged
  // as "error,state,state".
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (const std::string& key : keys) joined += (joined.empty() ? "" : ",") + key;
  cloudAccountLogger().info("Browser Apple callback scheme={} host={} path={} keys={}", zanvo::logPublic(scheme),
                            zanvo::logPublic(host), zanvo::logPublic(path), zanvo::logPublic(joined));
}

std::string describeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // An exception outside std::exception carries no text to show.
    return "unknown failure";
  }
}

}  // namespace pellimor
