/*
 * Keeps the device key as one Secret Service item, found by its tag and a fixed key type, and
 * defines the status, schema and look-up helpers that the secret item store uses as well. A
 * look-up passes libsecret's value and error to lookupOutcome, which decides between failure,
 * absence and success. An addition runs that same look-up first and stores only when it reports no
 * item. Errors from libsecret, D-Bus and GIO all end up as `KeychainStatus` numbers in
 * secretServiceStatusOf.
 */
#include "ZanvoIdentity/SecretServiceKeychain.hpp"

#include "ZanvoIdentity/SecretServiceStatus.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace zanvo {

namespace {

// Part of the search attributes in both look-up and store; a different value would no longer find
// keys already stored.
constexpr const char* kKeyType = "ec-p256";
constexpr const char* kKeyContentType = "application/pkcs8";

// Both statics live until the program ends, since the schema points into the name's characters.
const SecretSchema& deviceKeySchema() {
  static const std::string name = std::string(ZanvoCoreConstants::bundleIdentifier) + ".DeviceKey";
  static const SecretSchema schema = twoAttributeSchema(name.c_str(), "application-tag", "key-type");
  return schema;
}

}  // namespace

// The error must not be null. Codes are unique only within their domain, so the domain is tested
// before the code is read.
int32_t secretServiceStatusOf(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return KeychainStatus::interactionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return KeychainStatus::notAvailable;
      case SECRET_ERROR_ALREADY_EXISTS:
        return KeychainStatus::duplicateItem;
      default:
        return KeychainStatus::internalComponent;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return KeychainStatus::authFailed;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_INVALID_ARGS:
        // The service did answer but did not accept the call, so this is not reported as
        // unavailable.
        return KeychainStatus::internalComponent;
      default:
        // Unknown service or object, no server, spawn failures, time-outs.
        return KeychainStatus::notAvailable;
    }
  }
  // GIO failures reaching the bus (no socket, refused connection).
  if (error->domain == G_IO_ERROR) return KeychainStatus::notAvailable;
  return KeychainStatus::internalComponent;
}

// The texts are not copied and must outlive the schema; callers pass literals and a static string.
SecretSchema twoAttributeSchema(const char* name, const char* first, const char* second) {
  SecretSchema s{};
  s.name = name;
  // Without flags, libsecret also matches the schema name, so device keys and secret items stay
  // apart.
  s.flags = SECRET_SCHEMA_NONE;
  s.attributes[0] = {first, SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {second, SECRET_SCHEMA_ATTRIBUTE_STRING};
  // The null name marks the end of the attribute list.
  s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

// Takes ownership of both results, so they are freed on each path. The error is tested first,
// because a null value alone means that nothing matched.
KeychainLookup lookupOutcome(SecretValuePtr value, GErrorPtr error) {
  if (error) return {secretServiceStatusOf(error.get()), std::nullopt};
  if (!value) return {KeychainStatus::itemNotFound, std::nullopt};
  gsize length = 0;
  const gchar* secret = secret_value_get(value.get(), &length);
  if (secret == nullptr) return {KeychainStatus::success, std::nullopt};
  const auto* bytes = reinterpret_cast<const uint8_t*>(secret);
  // Copied by length, as DER data may contain zero bytes.
  return {KeychainStatus::success, SensitiveBytes(Bytes(bytes, bytes + length))};
}

KeychainLookup SecretServiceKeychain::findPrivateKey(std::string_view tag) {
  const std::string tagText(tag);
  GError* raw = nullptr;
  SecretValuePtr value(secret_password_lookup_binary_sync(&deviceKeySchema(), nullptr, &raw,
                                                          "application-tag", tagText.c_str(), "key-type", kKeyType,
                                                          nullptr));
  // The error pointer is wrapped only now, after the call that may have set it.
  return lookupOutcome(std::move(value), GErrorPtr(raw));
}

int32_t SecretServiceKeychain::addPrivateKey(std::string_view tag, ByteView pkcs8) {
  const std::string tagText(tag);
  // The same attributes would silently replace an existing item; the device
  // key is never overwritten, so look first.
  const KeychainLookup existing = findPrivateKey(tag);
  if (existing.status == KeychainStatus::success) return KeychainStatus::duplicateItem;
  // When the look-up itself fails, it is unknown whether a key exists, so that status is returned
  // and nothing is stored. With no bus, for example, the caller gets -25291.
  if (existing.status != KeychainStatus::itemNotFound) return existing.status;

  SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(pkcs8.data()),
                                        static_cast<gssize>(pkcs8.size()), kKeyContentType));
  // Only a display text; look-ups go by the attributes.
  const std::string label = std::string(ZanvoCoreConstants::productName) + " device key";
  GError* raw = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      &deviceKeySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw,
      "application-tag", tagText.c_str(), "key-type", kKeyType, nullptr);
  GErrorPtr error(raw);
  if (error) return secretServiceStatusOf(error.get());
  // A refusal without an error still has to be a failure, so it becomes -2070.
  return stored ? KeychainStatus::success : KeychainStatus::internalComponent;
}

}  // namespace zanvo
