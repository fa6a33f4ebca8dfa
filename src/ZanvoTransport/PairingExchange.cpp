/*
 * Runs both sides of a nonce exchange over a record channel, under one deadline. The host writes a
 * commitment, reads the viewer's nonce and only then reveals its own; the viewer mirrors these
 * steps. At set points each side asks the channel for unread input and gives up if there is some,
 * so a record seen ahead of its turn ends the exchange. The steps are raced against a timer, and
 * the result is the nonces, the steps' own error, a timeout or a cancellation.
 */
#include "ZanvoTransport/PairingExchange.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zanvo {

namespace {

IdentityError pairingOutOfOrder() { return IdentityError::invalidPeerCertificate(std::string(PairingRecord::outOfOrderReason)); }

// The outcome of the steps as a value: `||` waits for the first branch that
// succeeds, so a failing step must not count as a failure of its branch.
struct StepsOutcome {
  std::optional<PairingNonces> nonces;
  std::exception_ptr failure;
};

asio::awaitable<PairingNonces> hostSteps(std::shared_ptr<PairingRecordChannel> channel, PairingExchangeInputs inputs) {
  HostPairingExchange exchange(std::move(inputs), PairingNonces::randomNonce());
  // Nothing is due from the viewer before the commitment is out, so input already waiting breaks
  // the order.
  if (co_await channel->hasUnreadInput()) throw pairingOutOfOrder();
  Bytes commitment = exchange.commitmentRecord();
  co_await channel->write(std::move(commitment));
  const Bytes answer = co_await channel->read();
  Bytes reveal = exchange.receive(answer);
  // A second nonce, or anything else behind the first, is refused before
  // the host gives its own away.
  if (co_await channel->hasUnreadInput()) throw pairingOutOfOrder();
  co_await channel->write(std::move(reveal));
  co_return exchange.nonces();
}

// Each write here answers a read in `hostSteps` and the reverse, so the record order of the two
// must change together.
asio::awaitable<PairingNonces> viewerSteps(std::shared_ptr<PairingRecordChannel> channel,
                                           PairingExchangeInputs inputs) {
  ViewerPairingExchange exchange(std::move(inputs), PairingNonces::randomNonce());
  const Bytes commitment = co_await channel->read();
  Bytes nonceRecord = exchange.receive(commitment);
  // The host must not have revealed before it has the viewer's nonce.
  if (co_await channel->hasUnreadInput()) throw pairingOutOfOrder();
  co_await channel->write(std::move(nonceRecord));
  const Bytes reveal = co_await channel->read();
  (void)exchange.receive(reveal);
  co_return exchange.nonces();
}

// Exactly one field of the result is set. A cancellation thrown inside the steps, as when the
// timer wins, is captured here like any other failure.
asio::awaitable<StepsOutcome> captured(asio::awaitable<PairingNonces> steps) {
  StepsOutcome outcome;
  try {
    outcome.nonces = co_await std::move(steps);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// Cancelled (and so failed) when the steps end first; the race then takes
// the steps' branch.
asio::awaitable<void> expiry(std::chrono::steady_clock::duration timeout) { co_await sleepFor(timeout); }

asio::awaitable<PairingNonces> withinDeadline(asio::awaitable<PairingNonces> steps,
                                              std::chrono::steady_clock::duration timeout) {
  auto work = captured(std::move(steps));
  auto deadline = expiry(timeout);
  auto race = std::move(work) || std::move(deadline);
  // Returns once both branches have ended: the loser is cancelled and waited for, so no step still
  // uses the channel afterwards.
  auto outcome = co_await std::move(race);
  // Checked before the outcome: cancelling the caller also ends the steps, and their captured
  // error would otherwise be reported in place of the cancellation.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
  // Index 1 is the timer's branch.
  if (outcome.index() == 1) throw TransportError::phaseTimeout(std::string(pairingExchangePhase));
  StepsOutcome finished = std::get<0>(std::move(outcome));
  if (finished.failure) std::rethrow_exception(finished.failure);
  co_return std::move(*finished.nonces);
}

class StreamPairingChannel final : public PairingRecordChannel {
 public:
  explicit StreamPairingChannel(std::shared_ptr<ZanvoStreamIO> stream) : stream_(std::move(stream)) {}

  asio::awaitable<void> write(Bytes record) override { co_await stream_->send(std::move(record)); }
  asio::awaitable<Bytes> read() override { co_return co_await stream_->receiveExact(PairingRecord::wireBytes); }
  // The drained bytes are not kept, so a true answer must end the exchange, as it does in both
  // step functions.
  asio::awaitable<bool> hasUnreadInput() override {
    const Bytes staged = co_await stream_->drainStaging();
    co_return !staged.empty();
  }

 private:
  std::shared_ptr<ZanvoStreamIO> stream_;
};

}  // namespace

asio::awaitable<PairingNonces> runHostPairingExchange(std::shared_ptr<PairingRecordChannel> channel,
                                                      PairingExchangeInputs inputs,
                                                      std::chrono::steady_clock::duration timeout) {
  // An Asio coroutine starts only when awaited, so nothing is written before the race begins. Its
  // frame owns the channel and the inputs, which are passed by value.
  auto steps = hostSteps(std::move(channel), std::move(inputs));
  co_return co_await withinDeadline(std::move(steps), timeout);
}

asio::awaitable<PairingNonces> runViewerPairingExchange(std::shared_ptr<PairingRecordChannel> channel,
                                                        PairingExchangeInputs inputs,
                                                        std::chrono::steady_clock::duration timeout) {
  auto steps = viewerSteps(std::move(channel), std::move(inputs));
  co_return co_await withinDeadline(std::move(steps), timeout);
}

// A failed write is swallowed, so a normal return does not prove that the viewer got the record.
// The catch would hide a cancellation as well, which is why the state is checked afterwards.
asio::awaitable<void> sendPairingHostBusy(std::shared_ptr<PairingRecordChannel> channel) {
  const Bytes zeros(PairingRecord::payloadBytes, 0);
  Bytes record = PairingRecord::encode(PairingRecordType::hostBusy, zeros);
  try {
    co_await channel->write(std::move(record));
  } catch (...) {
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
}

std::shared_ptr<PairingRecordChannel> makeStreamPairingChannel(std::shared_ptr<ZanvoStreamIO> stream) {
  return std::make_shared<StreamPairingChannel>(std::move(stream));
}

}  // namespace zanvo
