/*
 * Maps the four item operations onto blocking libsecret calls, with service and account as the
 * search attributes. Add and update first read the item to decide whether storing is allowed, then
 * share one store helper, because libsecret itself does not tell the two apart. Look-ups and
 * errors are turned into statuses by the helpers shared with the device key's keychain.
 */
#include "ZanvoIdentity/SecretServiceItemStore.hpp"

#include "ZanvoIdentity/SecretServiceStatus.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <string>

namespace zanvo {

namespace {

constexpr const char* kContentType = "application/octet-stream";

// The schema keeps only a pointer to the name's characters, so the name is static too and is built
// first.
const SecretSchema& itemSchema() {
  static const std::string name = std::string(ZanvoCoreConstants::bundleIdentifier) + ".SecretItem";
  static const SecretSchema schema = twoAttributeSchema(name.c_str(), "service", "account");
  return schema;
}

// libsecret stores by attributes and silently replaces a match, so add and
// update both store; the caller has checked what exists.
int32_t store(const std::string& service, const std::string& account, ByteView data) {
  // libsecret copies the data, and the explicit length lets it contain zero bytes.
  SecretValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                        static_cast<gssize>(data.size()), kContentType));
  GError* raw = nullptr;
  // The second use of the service is the item's label, which takes no part in matching. The final
  // nullptr ends the attribute list.
  const gboolean stored =
      secret_password_store_binary_sync(&itemSchema(), SECRET_COLLECTION_DEFAULT, service.c_str(), value.get(),
                                        nullptr, &raw, "service", service.c_str(), "account", account.c_str(), nullptr);
  GErrorPtr error(raw);
  // An error decides the status first; a false result without one becomes -2070.
  if (error) return secretServiceStatusOf(error.get());
  return stored ? KeychainStatus::success : KeychainStatus::internalComponent;
}

}  // namespace

// The views are copied into strings because libsecret needs null-terminated text, which a
// string_view does not promise.
KeychainLookup SecretServiceItemStore::read(std::string_view service, std::string_view account) {
  const std::string serviceText(service), accountText(account);
  GError* raw = nullptr;
  SecretValuePtr value(secret_password_lookup_binary_sync(&itemSchema(), nullptr, &raw, "service",
                                                          serviceText.c_str(), "account", accountText.c_str(),
                                                          nullptr));
  return lookupOutcome(std::move(value), GErrorPtr(raw));
}

int32_t SecretServiceItemStore::add(std::string_view service, std::string_view account, ByteView data) {
  const KeychainLookup existing = read(service, account);
  // An item that is found but has no readable data also counts as existing, so it is not replaced.
  if (existing.status == KeychainStatus::success) return KeychainStatus::duplicateItem;
  // Only a definite "not found" permits storing: a locked keychain, for instance, gives -25308
  // here and nothing is written.
  if (existing.status != KeychainStatus::itemNotFound) return existing.status;
  return store(std::string(service), std::string(account), data);
}

int32_t SecretServiceItemStore::update(std::string_view service, std::string_view account, ByteView data) {
  const KeychainLookup existing = read(service, account);
  // A missing item gives -25300 instead of being created by the store call.
  if (existing.status != KeychainStatus::success) return existing.status;
  return store(std::string(service), std::string(account), data);
}

int32_t SecretServiceItemStore::remove(std::string_view service, std::string_view account) {
  const std::string serviceText(service), accountText(account);
  GError* raw = nullptr;
  const gboolean removed = secret_password_clear_sync(&itemSchema(), nullptr, &raw, "service", serviceText.c_str(),
                                                      "account", accountText.c_str(), nullptr);
  GErrorPtr error(raw);
  if (error) return secretServiceStatusOf(error.get());
  // False without an error means that nothing matched the attributes.
  return removed ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

}  // namespace zanvo
