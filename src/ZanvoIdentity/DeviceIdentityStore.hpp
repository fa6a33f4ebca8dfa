#pragma once

#include "ZanvoIdentity/DeviceIdentity.hpp"
#include "ZanvoIdentity/Keychain.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zanvo {

/// What start-up gets: the identity to use, and whether it is a temporary one.
struct DeviceIdentityBootstrap {
  std::shared_ptr<const DeviceIdentity> identity;
  /// True when the keychain failed and the identity lives only in memory.
  bool isEphemeralFallback = false;
  /// Present exactly when `isEphemeralFallback`: "Temporary device identity
  /// active (Keychain unavailable: " + the failure's text + ")."
  std::optional<std::string> persistenceWarning;
};

/// Finds the device key in the keychain or creates it there, and builds the
/// identity around it (a new certificate, valid ten years, at every start).
/// Stateless; every call blocks on the keychain. Logs under the category
/// "DeviceIdentityStore", failure texts private. The private key is stored
/// only in the keychain, never logged nor written elsewhere.
struct DeviceIdentityStore {
  DeviceIdentityStore() = delete;

  /// The start-up entry, called once with ZanvoCoreConstants::deviceKeychainTag
  /// and the computer's name. Any keychain or certificate failure of the
  /// persistent path turns into a temporary identity with a warning. Throws
  /// IdentityError only when not even a temporary identity can be made.
  static DeviceIdentityBootstrap bootstrapAppIdentity(Keychain& keychain, std::string_view tag,
                                                      std::string_view commonName);
  /// The same with the desktop's Secret Service as keychain.
  static DeviceIdentityBootstrap bootstrapAppIdentity(std::string_view tag, std::string_view commonName);

  /// The keychain path: look the key up, create and store it when there is
  /// none, build the identity. With `allowEphemeralFallback`, a failed look-up,
  /// a found key whose identity cannot be built, or a failed creation gives a
  /// temporary identity (after one log line); otherwise they are thrown as
  /// IdentityError::keychainFailure (operation "lookup" or "create") or the
  /// builder's error. An identity that cannot be built for a key created in
  /// this call is thrown whatever the flag says (the key stays stored).
  static std::shared_ptr<const DeviceIdentity> loadOrCreatePersistent(Keychain& keychain, std::string_view tag,
                                                                      std::string_view commonName,
                                                                      bool allowEphemeralFallback);

  /// A temporary identity with a new in-memory key. Throws
  /// IdentityError::keyGenerationFailed, or the builder's errors.
  static std::shared_ptr<const DeviceIdentity> createEphemeral(std::string_view commonName);

  /// The key stored under `tag`, or null when there is none. Throws
  /// IdentityError::keychainFailure(status, "lookup") for any other outcome,
  /// including an item that is not a P-256 PKCS#8 key (status -26275).
  static EVPPKeyPtr findKey(Keychain& keychain, std::string_view tag);

  /// Builds certificate and TLS identity for `privateKey`. Throws the
  /// builder's errors, IdentityError::certificateCreationFailed or
  /// IdentityError::identityCreationFailed.
  static std::shared_ptr<const DeviceIdentity> makeIdentity(SharedPKey privateKey, std::string_view commonName);
};

}  // namespace zanvo
