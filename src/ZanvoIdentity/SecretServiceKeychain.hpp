#pragma once

#include "ZanvoIdentity/Keychain.hpp"

namespace zanvo {

/// The keychain of a Linux desktop: the Secret Service (gnome-keyring,
/// KWallet) on the D-Bus session bus, through libsecret.
///
/// The key is one item in the default collection, found by the attributes
/// {"application-tag": tag, "key-type": "ec-p256"} under the schema
/// "org.pellimor.Pellimor.DeviceKey"; its secret is the PKCS#8 DER.
/// Failures map onto `KeychainStatus`: no bus or no service answering, or no
/// default collection: notAvailable; a locked collection that needs a prompt:
/// interactionNotAllowed; refused access: authFailed; an existing item:
/// duplicateItem; anything else: internalComponent. Calls block on the bus.
class SecretServiceKeychain final : public Keychain {
 public:
  KeychainLookup findPrivateKey(std::string_view tag) override;
  int32_t addPrivateKey(std::string_view tag, ByteView pkcs8) override;
};

}  // namespace zanvo
