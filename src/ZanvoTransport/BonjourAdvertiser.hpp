#pragma once

#include "ZanvoTransport/BonjourRecords.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zanvo {

/// The host's announcement of its service on the local network through
/// Avahi: one service of `serviceType` on `port` with a TXT record that can
/// be replaced while announced. A name taken by another host is replaced by
/// Avahi's alternative ("Name #2"). Every member is safe from any thread;
/// the state handler runs on Avahi's thread and must not call back in.
class BonjourAdvertiser {
 public:
  enum class State { idle, registering, established, failed };
  using StateHandler = std::function<void(State state, const std::string& detail)>;

  BonjourAdvertiser(std::string serviceName, uint16_t port, BonjourTXTRecord txtRecord,
                    std::string serviceType = "_pellimor._tcp");
  /// Withdraws the service.
  ~BonjourAdvertiser();
  BonjourAdvertiser(const BonjourAdvertiser&) = delete;
  BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

  /// Called on every state change, with the failure text for `failed` and
  /// the name in use for `established`. Set it before `start`.
  void setStateHandler(StateHandler handler);

  /// Starts announcing; a daemon that is not running yet is waited for.
  /// Never throws: failures show as the `failed` state.
  void start();

  /// Replaces the TXT record, also while announced.
  void updateTXTRecord(BonjourTXTRecord txtRecord);

  /// Withdraws the service; `start` may announce it again.
  void stop();

  State state() const;
  /// The name Avahi announced (after a collision, the alternative).
  std::string announcedName() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zanvo
