#pragma once

#include "ZanvoIdentity/PairingChallenge.hpp"
#include "ZanvoTransport/host/VeNCryptApprovalRequest.hpp"

#include <boost/uuid/uuid.hpp>

#include <string>
#include <variant>

namespace pellimor {

/// One request in the host's approval queue: a native viewer that is not yet
/// trusted and asks to pair, or a standard VNC viewer that asks to connect
/// (the listener's own request, so that the answer goes to what it asked).
/// Its id is the payload's own id.
class MacIncomingConnectionRequest {
 public:
  using Payload = std::variant<zanvo::PairingChallenge, zanvo::VeNCryptApprovalRequest>;

  static MacIncomingConnectionRequest pairing(zanvo::PairingChallenge challenge) {
    return MacIncomingConnectionRequest(std::move(challenge));
  }
  static MacIncomingConnectionRequest vencrypt(zanvo::VeNCryptApprovalRequest request) {
    return MacIncomingConnectionRequest(std::move(request));
  }

  boost::uuids::uuid id() const {
    return std::visit([](const auto& p) { return p.id; }, payload_);
  }
  const Payload& payload() const { return payload_; }
  /// The pairing challenge, or null for a VNC viewer's request.
  const zanvo::PairingChallenge* pairingChallenge() const { return std::get_if<zanvo::PairingChallenge>(&payload_); }
  const zanvo::VeNCryptApprovalRequest* vencryptRequest() const { return std::get_if<zanvo::VeNCryptApprovalRequest>(&payload_); }

  friend bool operator==(const MacIncomingConnectionRequest&, const MacIncomingConnectionRequest&) = default;

 private:
  explicit MacIncomingConnectionRequest(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

}  // namespace pellimor
