#pragma once

#include "ZanvoIdentity/SecretItemStore.hpp"

namespace zanvo {

/// Secret items in the desktop's Secret Service (gnome-keyring, KWallet)
/// through libsecret: one item in the default collection per service and
/// account, found by the attributes {"service", "account"} under the schema
/// "<bundle identifier>.SecretItem", labelled with the service. Failures map
/// onto `KeychainStatus` as `SecretServiceKeychain` maps them. Calls block
/// on the bus.
class SecretServiceItemStore final : public SecretItemStore {
 public:
  KeychainLookup read(std::string_view service, std::string_view account) override;
  int32_t add(std::string_view service, std::string_view account, ByteView data) override;
  int32_t update(std::string_view service, std::string_view account, ByteView data) override;
  int32_t remove(std::string_view service, std::string_view account) override;
};

}  // namespace zanvo
