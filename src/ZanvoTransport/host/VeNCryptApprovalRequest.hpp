#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <functional>
#include <string>

namespace zanvo {

/// A standard VNC viewer that finished TLS on the interop port and waits for
/// the host's person to let it in. It cannot prove who it is, so every such
/// connection is asked about.
struct VeNCryptApprovalRequest {
  /// The connection's admission id; an admitted viewer keeps it as its id.
  boost::uuids::uuid id{};
  /// The viewer's address and port as text, for the person to judge.
  std::string peerEndpoint;

  bool operator==(const VeNCryptApprovalRequest&) const = default;
};

/// Answers true to admit. Its answer counts only within the approval
/// time-out; after that, or as soon as the viewer leaves, it is cancelled.
using VeNCryptApprovalHandler = std::function<boost::asio::awaitable<bool>(VeNCryptApprovalRequest)>;

}  // namespace zanvo
