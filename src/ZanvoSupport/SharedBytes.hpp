#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

namespace zanvo {

/// Read-only bytes that keep their storage alive: either an owned byte array
/// or a slice of a larger block that others share (a receive buffer's block,
/// so that a parsed payload needs no copy of its own). Copies share the
/// storage. Reads as bytes: size(), data(), iteration, indexing, and an
/// implicit ByteView; compares by content.
class SharedBytes {
 public:
  using value_type = uint8_t;
  using size_type = std::size_t;
  using const_iterator = const uint8_t*;
  using iterator = const_iterator;

  SharedBytes() = default;
  /// Takes the bytes over without copying them.
  SharedBytes(Bytes bytes)  // NOLINT: a payload is made from owned bytes everywhere
      : view_(), owner_() {
    if (bytes.empty()) return;
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    view_ = ByteView(*owned);
    owner_ = std::move(owned);
  }
  SharedBytes(std::initializer_list<uint8_t> bytes) : SharedBytes(Bytes(bytes)) {}
  /// `view` lies in storage that `owner` keeps alive and nobody changes.
  SharedBytes(std::shared_ptr<const void> owner, ByteView view) : view_(view), owner_(std::move(owner)) {}

  const uint8_t* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  const_iterator begin() const noexcept { return view_.data(); }
  const_iterator end() const noexcept { return view_.data() + view_.size(); }
  uint8_t operator[](std::size_t i) const noexcept { return view_[i]; }
  uint8_t front() const noexcept { return view_.front(); }
  uint8_t back() const noexcept { return view_.back(); }

  operator ByteView() const noexcept { return view_; }  // NOLINT: reads as bytes
  ByteView view() const noexcept { return view_; }
  /// An owned copy; also implicit, for callers that take `const Bytes&`.
  Bytes toBytes() const { return Bytes(begin(), end()); }
  operator Bytes() const { return toBytes(); }  // NOLINT: reads as bytes

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SharedBytes& a, const Bytes& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  ByteView view_;
  std::shared_ptr<const void> owner_;
};

}  // namespace zanvo
