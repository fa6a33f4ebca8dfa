#pragma once

#include "ZanvoIdentity/PairingChallenge.hpp"

#include <boost/uuid/uuid.hpp>

#include <string>
#include <variant>

namespace pellimor {

/// A standard VNC viewer on the interop port asking to connect: the request
/// id and the remote endpoint as text.
struct VeNCryptConnectionRequest {
  boost::uuids::uuid id{};
  std::string peerEndpoint;

  friend bool operator==(const VeNCryptConnectionRequest&, const VeNCryptConnectionRequest&) = default;
};

/// One request in the host's approval queue: a native viewer that is not yet
/// trusted and asks to pair, or a standard VNC viewer that asks to connect.
/// Its id is the payload's own id.
class MacIncomingConnectionRequest {
 public:
  using Payload = std::variant<zanvo::PairingChallenge, VeNCryptConnectionRequest>;

  static MacIncomingConnectionRequest pairing(zanvo::PairingChallenge challenge) {
    return MacIncomingConnectionRequest(std::move(challenge));
  }
  static MacIncomingConnectionRequest vencrypt(VeNCryptConnectionRequest request) {
    return MacIncomingConnectionRequest(std::move(request));
  }

  boost::uuids::uuid id() const {
    return std::visit([](const auto& p) { return p.id; }, payload_);
  }
  const Payload& payload() const { return payload_; }
  /// The pairing challenge, or null for a VNC viewer's request.
  const zanvo::PairingChallenge* pairingChallenge() const { return std::get_if<zanvo::PairingChallenge>(&payload_); }
  const VeNCryptConnectionRequest* vencryptRequest() const { return std::get_if<VeNCryptConnectionRequest>(&payload_); }

  friend bool operator==(const MacIncomingConnectionRequest&, const MacIncomingConnectionRequest&) = default;

 private:
  explicit MacIncomingConnectionRequest(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

}  // namespace pellimor
