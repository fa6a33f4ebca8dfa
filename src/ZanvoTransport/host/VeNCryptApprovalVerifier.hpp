#pragma once

#include "ZanvoTransport/ConnectionParameters.hpp"
#include "ZanvoTransport/TLSVerificationControl.hpp"
#include "ZanvoTransport/host/VeNCryptApprovalRequest.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zanvo {

/// The person's approval of one standard VNC viewer on the interop port. It
/// runs as the connection's peer verification, right after TLS is up and
/// before any RFB byte inside it, so the connection watches for the viewer
/// leaving meanwhile (a viewer that hangs up withdraws its prompt at once)
/// and pauses its readiness deadline while the prompt is on screen.
///
/// `control` bounds the prompts of the interop port (one per source, four
/// in all, counted apart from the native road's); a viewer it turns away is
/// not asked about, and the refusal is logged. Such a viewer, and one the
/// person refuses or does not answer in time, still completes TLS so that it
/// can be told why: `isApproved()` is false after a ready connection, and the
/// listener sends the refusal. Only a viewer that left, or a cancelled
/// control, fails the verification itself.
class VeNCryptApprovalVerifier final : public PeerVerifier {
 public:
  /// `source` is the viewer's `addressGroup`, empty when unknown.
  VeNCryptApprovalVerifier(VeNCryptApprovalRequest request, std::string source, VeNCryptApprovalHandler handler,
                           std::shared_ptr<TLSVerificationControl> control,
                           std::chrono::steady_clock::duration approvalTimeout);

  boost::asio::awaitable<std::optional<std::string>> verify(PeerHandshake handshake) override;

  /// True once the person let the viewer in within the approval time.
  bool isApproved() const { return approved_; }

 private:
  boost::asio::awaitable<std::optional<std::string>> askPerson(PeerHandshake handshake);

  VeNCryptApprovalRequest request_;
  std::string source_;
  VeNCryptApprovalHandler handler_;
  std::shared_ptr<TLSVerificationControl> control_;
  std::chrono::steady_clock::duration approvalTimeout_;
  bool approved_ = false;
};

}  // namespace zanvo
