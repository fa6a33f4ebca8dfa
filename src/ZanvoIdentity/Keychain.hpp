#pragma once

#include "ZanvoSupport/Bytes.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zanvo {

/// Bytes that are wiped from memory when they go away: private key material.
class SensitiveBytes {
 public:
  SensitiveBytes() = default;
  explicit SensitiveBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SensitiveBytes(const SensitiveBytes& other) : bytes_(other.bytes_) {}
  SensitiveBytes(SensitiveBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
  SensitiveBytes& operator=(SensitiveBytes other) noexcept {
    wipe();
    bytes_.swap(other.bytes_);
    return *this;
  }
  ~SensitiveBytes() { wipe(); }

  ByteView view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  void wipe() noexcept;
  Bytes bytes_;
};

/// The keychain's outcomes, as the status numbers that error texts carry
/// ("Keychain lookup failed with OSStatus -25291"). Every keychain maps its
/// own failures onto these, so the texts do not depend on the backend:
///
/// | status   | meaning                                                        |
/// |----------|----------------------------------------------------------------|
/// | 0        | success                                                        |
/// | -25300   | no item under the tag                                          |
/// | -25291   | no keychain service answers (no bus, no Secret Service, no collection) |
/// | -25308   | the keychain is locked and cannot be unlocked without the user |
/// | -25293   | access to the keychain was refused                             |
/// | -25299   | an item already exists under the tag                           |
/// | -26275   | the stored item cannot be decoded as a P-256 private key       |
/// | -67671   | key creation failed without any further status                 |
/// | -2070    | any other keychain failure                                     |
struct KeychainStatus {
  static constexpr int32_t success = 0;
  static constexpr int32_t itemNotFound = -25300;
  static constexpr int32_t notAvailable = -25291;
  static constexpr int32_t interactionNotAllowed = -25308;
  static constexpr int32_t authFailed = -25293;
  static constexpr int32_t duplicateItem = -25299;
  static constexpr int32_t decode = -26275;
  static constexpr int32_t creationFailedWithoutStatus = -67671;
  static constexpr int32_t internalComponent = -2070;
};

/// What a look-up found: status `success` with the item, `itemNotFound`, or
/// another status. A backend may also answer `success` with no item, which
/// callers treat as a failure.
struct KeychainLookup {
  int32_t status = KeychainStatus::itemNotFound;
  std::optional<SensitiveBytes> item;
};

/// Where the device's private key lives between runs: one item per tag,
/// holding the key as PKCS#8 DER. Implementations block on their backend and
/// may be called from any one thread at a time.
class Keychain {
 public:
  virtual ~Keychain() = default;

  /// The PKCS#8 private key stored under `tag`.
  virtual KeychainLookup findPrivateKey(std::string_view tag) = 0;

  /// Stores a new key under `tag`; returns `success` or a failure status.
  virtual int32_t addPrivateKey(std::string_view tag, ByteView pkcs8) = 0;
};

}  // namespace zanvo
