#pragma once

#include "ZanvoIdentity/SecretItemStore.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zanvo {

/// Secret items in memory, for tests: each operation can be told to fail
/// with a given status (and to store nothing), and a hook sees every call.
class InMemorySecretItemStore final : public SecretItemStore {
 public:
  enum class Operation { read, add, update, remove };

  KeychainLookup read(std::string_view service, std::string_view account) override;
  int32_t add(std::string_view service, std::string_view account, ByteView data) override;
  int32_t update(std::string_view service, std::string_view account, ByteView data) override;
  int32_t remove(std::string_view service, std::string_view account) override;

  /// Every later call of `operation` answers `status` and changes nothing
  /// (nullopt: behave normally). A read told `success` answers without data.
  void failWith(Operation operation, std::optional<int32_t> status);
  /// Called at the start of every operation (outside the store's lock).
  void onCall(std::function<void(Operation)> hook);

  /// The item's data, or nothing.
  std::optional<Bytes> item(std::string_view service, std::string_view account) const;
  void putItem(std::string_view service, std::string_view account, Bytes data);
  std::size_t itemCount() const;
  /// How many calls of `operation` were made.
  std::size_t callCount(Operation operation) const;

 private:
  using Key = std::pair<std::string, std::string>;
  std::optional<int32_t> begin(Operation operation);

  mutable std::mutex mutex_;
  std::map<Key, SensitiveBytes> items_;
  std::map<Operation, int32_t> failures_;
  std::map<Operation, std::size_t> calls_;
  std::function<void(Operation)> hook_;
};

}  // namespace zanvo
