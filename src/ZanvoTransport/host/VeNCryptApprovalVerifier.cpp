#include "ZanvoTransport/host/VeNCryptApprovalVerifier.hpp"

#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoTransport/host/ZanvoServerListener.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zanvo {

namespace {

const Logger& log() {
  static const Logger logger(std::string(ZanvoCoreConstants::subsystem), "ServerListener");
  return logger;
}

bool isExpired(const std::shared_ptr<asio::steady_timer>& interrupt) {
  return interrupt && interrupt->expiry() == asio::steady_timer::time_point::min();
}

/// Ends once `interrupt` expires (the viewer left, or the connection was
/// cancelled); a cancelled wait ends it too.
asio::awaitable<void> interruption(std::shared_ptr<asio::steady_timer> interrupt) {
  if (!interrupt) {
    interrupt = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
  }
  boost::system::error_code ec;
  co_await interrupt->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

VeNCryptApprovalVerifier::VeNCryptApprovalVerifier(VeNCryptApprovalRequest request, std::string source,
                                                   VeNCryptApprovalHandler handler,
                                                   std::shared_ptr<TLSVerificationControl> control,
                                                   std::chrono::steady_clock::duration approvalTimeout)
    : request_(std::move(request)),
      source_(std::move(source)),
      handler_(std::move(handler)),
      control_(std::move(control)),
      approvalTimeout_(approvalTimeout) {}

asio::awaitable<std::optional<std::string>> VeNCryptApprovalVerifier::verify(PeerHandshake handshake) {
  approved_ = false;
  // Standard viewers take no part in the pairing exchange: the watch for a
  // viewer that leaves starts at once, so a prompt is withdrawn as soon as
  // its viewer hangs up.
  if (handshake.pairingChannel) handshake.pairingChannel->finished();
  // A stop cancels the connection itself, which ends the prompt through the
  // handshake's interrupt; the control only counts.
  if (!control_) co_return co_await askPerson(std::move(handshake));
  switch (control_->beginApproval(source_)) {
    case TLSVerificationControl::Admission::admitted:
      break;
    case TLSVerificationControl::Admission::cancelled:
      co_return std::string("verification cancelled");
    case TLSVerificationControl::Admission::addressBusy:
      log().notice("Refused a VeNCrypt viewer from {} without a prompt: a viewer from that address is waiting",
                   logPrivate(request_.peerEndpoint));
      co_return std::nullopt;
    case TLSVerificationControl::Admission::full:
      log().notice("Refused a VeNCrypt viewer from {} without a prompt: {} viewers are waiting",
                   logPrivate(request_.peerEndpoint), logPublic(TLSVerificationControl::maximumPendingApprovals));
      co_return std::nullopt;
    case TLSVerificationControl::Admission::budgetSpent:
      log().notice("Refused a VeNCrypt viewer from {} without a prompt: too many viewers asked in the last minute",
                   logPrivate(request_.peerEndpoint));
      co_return std::nullopt;
  }
  std::exception_ptr failure;
  std::optional<std::string> outcome;
  try {
    outcome = co_await askPerson(std::move(handshake));
  } catch (...) {
    failure = std::current_exception();
  }
  control_->endApproval(source_);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

asio::awaitable<std::optional<std::string>> VeNCryptApprovalVerifier::askPerson(PeerHandshake handshake) {
  if (handshake.approvalOnScreen) handshake.approvalOnScreen->store(true);
  struct OffScreen {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OffScreen() {
      if (flag) flag->store(false);
    }
  } offScreen{handshake.approvalOnScreen};
  // Whichever ends first cancels the other: a viewer that leaves withdraws
  // the prompt, and an answer ends the watch.
  auto answer = ZanvoServerListener::awaitVeNCryptApproval(request_, handler_, approvalTimeout_);
  auto leaving = interruption(handshake.interrupt);
  auto race = std::move(answer) || std::move(leaving);
  auto outcome = co_await std::move(race);
  if (outcome.index() != 0 || isExpired(handshake.interrupt)) {
    co_return std::string("the viewer left or the host stopped listening");
  }
  approved_ = std::get<0>(outcome);
  co_return std::nullopt;
}

}  // namespace zanvo
