/*
 * Answers key look-ups and additions from a map under one mutex, after consulting switches that a
 * test sets beforehand. A forced look-up status wins over the success-without-item switch, and
 * both win over the stored items. The switches stay in force until changed and leave the items
 * untouched.
 */
#include "ZanvoIdentity/InMemoryKeychain.hpp"

namespace zanvo {

KeychainLookup InMemoryKeychain::findPrivateKey(std::string_view tag) {
  std::lock_guard lock(mutex_);
  if (lookupFailure_) return {*lookupFailure_, std::nullopt};
  if (lookupsWithoutItem_) return {KeychainStatus::success, std::nullopt};
  const auto found = items_.find(tag);
  if (found == items_.end()) return {KeychainStatus::itemNotFound, std::nullopt};
  return {KeychainStatus::success, found->second};
}

int32_t InMemoryKeychain::addPrivateKey(std::string_view tag, ByteView pkcs8) {
  std::lock_guard lock(mutex_);
  if (additionFailure_) return *additionFailure_;
  // The first key stays: adding under the same new tag twice gives 0, then -25299.
  if (items_.find(tag) != items_.end()) return KeychainStatus::duplicateItem;
  items_.emplace(std::string(tag), SensitiveBytes(Bytes(pkcs8.begin(), pkcs8.end())));
  return KeychainStatus::success;
}

void InMemoryKeychain::failLookupsWith(std::optional<int32_t> status) {
  std::lock_guard lock(mutex_);
  lookupFailure_ = status;
}

void InMemoryKeychain::answerLookupsWithoutItem(bool enabled) {
  std::lock_guard lock(mutex_);
  lookupsWithoutItem_ = enabled;
}

void InMemoryKeychain::failAdditionsWith(std::optional<int32_t> status) {
  std::lock_guard lock(mutex_);
  additionFailure_ = status;
}

// Skips the forced statuses and the duplicate check, so unusable bytes can be planted under a tag.
void InMemoryKeychain::putRawItem(std::string_view tag, Bytes bytes) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(std::string(tag), SensitiveBytes(std::move(bytes)));
}

std::size_t InMemoryKeychain::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace zanvo
