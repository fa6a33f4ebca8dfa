#pragma once

// Internal to the module: the libsecret backends share these.

#include "ZanvoIdentity/Keychain.hpp"

#include <libsecret/secret.h>

#include <cstdint>
#include <memory>

namespace zanvo {

/// The `KeychainStatus` of a libsecret or D-Bus failure: no bus or service
/// answering, or no default collection: notAvailable; a locked collection
/// that needs a prompt: interactionNotAllowed; refused access: authFailed;
/// an existing item: duplicateItem; anything else: internalComponent.
int32_t secretServiceStatusOf(const GError* error);

/// A schema of two string attributes; `name` and the attribute names must
/// outlive it.
SecretSchema twoAttributeSchema(const char* name, const char* first, const char* second);

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SecretValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;

/// What a `secret_password_lookup_binary_sync` found, as a look-up's outcome.
KeychainLookup lookupOutcome(SecretValuePtr value, GErrorPtr error);

}  // namespace zanvo
