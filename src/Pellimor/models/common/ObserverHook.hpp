#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace pellimor {

/// How an observable model tells its views which field changed.
///
/// `Field` is the model's own enumeration of its observable fields. A model
/// writes its fields through `assign`, which notifies only when the value
/// changes; in-place changes of a list or a counter call `notify` directly,
/// which always notifies. Observers run synchronously on the thread that
/// wrote the field (the main actor), in the order they subscribed; an
/// observer may unsubscribe itself or others while being called.
template <class Field>
class ObserverHook {
 public:
  using Observer = std::function<void(Field)>;

  /// Keeps an observer subscribed for as long as it lives. Outliving the
  /// hook is safe: the subscription then does nothing when dropped.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        entries_ = std::move(other.entries_);
        id_ = other.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
      if (auto entries = entries_.lock()) {
        for (auto& entry : *entries) {
          if (entry.id == id_) entry.observer = nullptr;
        }
      }
      entries_.reset();
    }

   private:
    friend class ObserverHook;
    struct Entry {
      std::uint64_t id;
      Observer observer;
    };
    Subscription(std::weak_ptr<std::vector<Entry>> entries, std::uint64_t id)
        : entries_(std::move(entries)), id_(id) {}
    std::weak_ptr<std::vector<Entry>> entries_;
    std::uint64_t id_ = 0;
  };

  ObserverHook() = default;
  ObserverHook(const ObserverHook&) = delete;
  ObserverHook& operator=(const ObserverHook&) = delete;

  /// Subscribes `observer`; it is told of every notification until the
  /// returned subscription is dropped or reset.
  [[nodiscard]] Subscription subscribe(Observer observer) {
    const std::uint64_t id = ++nextID_;
    entries_->push_back({id, std::move(observer)});
    return Subscription(entries_, id);
  }

  /// Tells every observer that `field` changed.
  void notify(Field field) const {
    // Observers subscribed during the round are told from the next one on;
    // the entries are looked up by index because a callback may subscribe.
    const std::size_t count = entries_->size();
    ++depth_;
    for (std::size_t i = 0; i < count && i < entries_->size(); ++i) {
      auto observer = (*entries_)[i].observer;
      if (observer) observer(field);
    }
    if (--depth_ == 0) {
      std::erase_if(*entries_, [](const auto& entry) { return !entry.observer; });
    }
  }

  /// Writes `value` into `storage` and notifies `field` only when it differs
  /// from what `storage` held. Returns whether it changed.
  template <class T, class U>
  bool assign(T& storage, U&& value, Field field) {
    if (storage == value) return false;
    storage = std::forward<U>(value);
    notify(field);
    return true;
  }

 private:
  using Entry = typename Subscription::Entry;
  std::shared_ptr<std::vector<Entry>> entries_ = std::make_shared<std::vector<Entry>>();
  std::uint64_t nextID_ = 0;
  mutable int depth_ = 0;
};

}  // namespace pellimor
