#pragma once

#include "ZanvoIdentity/Keychain.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zanvo {

/// A keychain that keeps its items in memory, for tests: it can be told to
/// fail look-ups or additions with a given status, or to answer a look-up
/// with success and no item.
class InMemoryKeychain final : public Keychain {
 public:
  KeychainLookup findPrivateKey(std::string_view tag) override;
  int32_t addPrivateKey(std::string_view tag, ByteView pkcs8) override;

  /// Every later look-up answers `status` (nullopt: behave normally).
  void failLookupsWith(std::optional<int32_t> status);
  /// Every later look-up answers success without an item.
  void answerLookupsWithoutItem(bool enabled);
  /// Every later addition answers `status` and stores nothing (nullopt: behave normally).
  void failAdditionsWith(std::optional<int32_t> status);

  /// Replaces the item under `tag` with arbitrary bytes.
  void putRawItem(std::string_view tag, Bytes bytes);
  /// The number of items held.
  std::size_t itemCount() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SensitiveBytes, std::less<>> items_;
  std::optional<int32_t> lookupFailure_;
  std::optional<int32_t> additionFailure_;
  bool lookupsWithoutItem_ = false;
};

}  // namespace zanvo
