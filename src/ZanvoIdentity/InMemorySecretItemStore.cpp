/*
 * Keeps items in a map keyed by service and account, and sends read, add, update and remove
 * through the same first step, begin, before they touch that map. That step counts the call, runs
 * the hook and reports a forced status, which ends the operation early. One mutex guards all the
 * state, but it is released between the first step and the map access, so a hook or another thread
 * can change the items in between.
 */
#include "ZanvoIdentity/InMemorySecretItemStore.hpp"

namespace zanvo {

// Nullopt means go on. A forced 0 is still a value, so an add told `success` returns 0 and stores
// nothing.
std::optional<int32_t> InMemorySecretItemStore::begin(Operation operation) {
  std::function<void(Operation)> hook;
  {
    std::lock_guard lock(mutex_);
    ++calls_[operation];
    // Copied out so that the hook runs unlocked: it may call this store's methods, which would
    // otherwise lock the same non-recursive mutex again.
    hook = hook_;
  }
  if (hook) hook(operation);
  // Failures are read after the hook has run, so a status the hook sets through failWith already
  // applies to this call.
  std::lock_guard lock(mutex_);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

KeychainLookup InMemorySecretItemStore::read(std::string_view service, std::string_view account) {
  if (auto failure = begin(Operation::read)) return {*failure, std::nullopt};
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return {KeychainStatus::itemNotFound, std::nullopt};
  return {KeychainStatus::success, it->second};
}

int32_t InMemorySecretItemStore::add(std::string_view service, std::string_view account, ByteView data) {
  if (auto failure = begin(Operation::add)) return *failure;
  std::lock_guard lock(mutex_);
  // try_emplace leaves an existing item's data as it was.
  auto [it, inserted] = items_.try_emplace(Key(service, account), Bytes(data.begin(), data.end()));
  return inserted ? KeychainStatus::success : KeychainStatus::duplicateItem;
}

int32_t InMemorySecretItemStore::update(std::string_view service, std::string_view account, ByteView data) {
  if (auto failure = begin(Operation::update)) return *failure;
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return KeychainStatus::itemNotFound;
  // The assignment wipes the old bytes before taking the new ones.
  it->second = SensitiveBytes(Bytes(data.begin(), data.end()));
  return KeychainStatus::success;
}

int32_t InMemorySecretItemStore::remove(std::string_view service, std::string_view account) {
  if (auto failure = begin(Operation::remove)) return *failure;
  std::lock_guard lock(mutex_);
  return items_.erase(Key(service, account)) > 0 ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

void InMemorySecretItemStore::failWith(Operation operation, std::optional<int32_t> status) {
  std::lock_guard lock(mutex_);
  if (status) {
    failures_[operation] = *status;
  } else {
    failures_.erase(operation);
  }
}

void InMemorySecretItemStore::onCall(std::function<void(Operation)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::optional<Bytes> InMemorySecretItemStore::item(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::nullopt;
  const ByteView view = it->second.view();
  return Bytes(view.begin(), view.end());
}

void InMemorySecretItemStore::putItem(std::string_view service, std::string_view account, Bytes data) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(Key(service, account), SensitiveBytes(std::move(data)));
}

std::size_t InMemorySecretItemStore::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t InMemorySecretItemStore::callCount(Operation operation) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace zanvo
