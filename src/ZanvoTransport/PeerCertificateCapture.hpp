#pragma once

#include "ZanvoIdentity/DeviceFingerprint.hpp"

#include <mutex>
#include <optional>

namespace zanvo {

/// Hands the fingerprint of the last peer that verification accepted back to
/// the connection's owner. Safe from any thread.
class PeerCertificateCapture {
 public:
  std::optional<DeviceFingerprint> fingerprint() const {
    std::lock_guard lock(mutex_);
    return storage_;
  }
  void set(DeviceFingerprint fingerprint) {
    std::lock_guard lock(mutex_);
    storage_ = std::move(fingerprint);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<DeviceFingerprint> storage_;
};

}  // namespace zanvo
