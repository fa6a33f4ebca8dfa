#pragma once

#include "ZanvoIdentity/Keychain.hpp"

#include <cstdint>
#include <string_view>

namespace zanvo {

/// Small secrets kept as items named by a service and an account (as a
/// generic password is), with the statuses of `KeychainStatus`: `success`,
/// `itemNotFound` where an item is read, updated or removed and none exists,
/// `duplicateItem` where one is added and one exists, another status for any
/// other failure. Implementations block on their backend and may be called
/// from any one thread at a time.
class SecretItemStore {
 public:
  virtual ~SecretItemStore() = default;

  /// The item's data.
  virtual KeychainLookup read(std::string_view service, std::string_view account) = 0;
  /// Stores a new item; never replaces one.
  virtual int32_t add(std::string_view service, std::string_view account, ByteView data) = 0;
  /// Replaces the data of the existing item.
  virtual int32_t update(std::string_view service, std::string_view account, ByteView data) = 0;
  /// Deletes the item.
  virtual int32_t remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace zanvo
