#include "ZanvoTransport/RelayPeerAuthentication.hpp"

#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoRelayProtocol/ControlEnvelopeCodec.hpp"
#include "ZanvoRelayProtocol/StrictBase64.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/PairingExchange.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace zanvo {

namespace {

template <class Record>
asio::awaitable<Record> readEnvelope(std::shared_ptr<ZanvoStreamIO> io) {
  Bytes header = co_await io->receiveExact(ControlEnvelopeCodec::headerBytes);
  const std::size_t length = ControlEnvelopeCodec::decodeLength(header);
  Bytes body = co_await io->receiveExact(length);
  co_return ControlEnvelopeCodec::decode<Record>(body);
}

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

asio::awaitable<bool> isCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Trust bookkeeping never stops a session: a store that cannot write keeps
// the session going without remembering the pairing.
asio::awaitable<void> rememberQuietly(std::shared_ptr<TrustStore> store, std::optional<TrustedPeer> newPeer,
                                      DeviceFingerprint seen) {
  try {
    if (newPeer) {
      co_await store->trust(*newPeer);
    } else {
      co_await store->markSeen(seen);
    }
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> sendReadinessAndAwaitPeer(std::shared_ptr<ZanvoStreamIO> io, std::shared_ptr<const Task> readiness) {
  Bytes envelope = ControlEnvelopeCodec::encode(PeerApprovalReadiness{true});
  co_await io->send(std::move(envelope));
  co_await readiness->wait();
  if (auto failure = readiness->error()) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<RelayIdentityProof> exchangeIdentityProof(RelayIdentityProof proof,
                                                          std::shared_ptr<ZanvoStreamIO> io) {
  Bytes envelope = ControlEnvelopeCodec::encode(proof);
  co_await io->send(std::move(envelope));
  co_return co_await readEnvelope<RelayIdentityProof>(io);
}

asio::awaitable<bool> awaitApproval(PairingChallenge challenge, RelayApprovalHandler handler, double timeoutSeconds) {
  auto ask = [](RelayApprovalHandler h, PairingChallenge c) -> asio::awaitable<bool> {
    try {
      co_return co_await h(std::move(c));
    } catch (...) {
      co_return false;
    }
  };
  auto wait = [](double seconds) -> asio::awaitable<void> {
    try {
      co_await sleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(seconds, 0.0))));
    } catch (...) {
    }
  };
  bool approved = false;
  try {
    auto answer = ask(std::move(handler), std::move(challenge));
    auto timer = wait(timeoutSeconds);
    auto race = std::move(answer) || std::move(timer);
    auto outcome = co_await std::move(race);
    approved = outcome.index() == 0 && std::get<0>(outcome);
  } catch (...) {
    approved = false;
  }
  co_return approved && !(co_await isCancelled());
}

asio::awaitable<void> exchangeApprovalReadiness(std::shared_ptr<ZanvoStreamIO> io) {
  Bytes envelope = ControlEnvelopeCodec::encode(PeerApprovalReadiness{true});
  co_await io->send(std::move(envelope));
  auto peer = co_await readEnvelope<PeerApprovalReadiness>(io);
  if (!peer.ready) throw TransportError::connectionFailed("Peer rejected pairing");
}

asio::awaitable<void> confirmApprovalReadiness(std::shared_ptr<ZanvoStreamIO> io, double timeoutSeconds) {
  std::function<asio::awaitable<void>()> step = [io] { return exchangeApprovalReadiness(io); };
  co_await runPhaseStep<void>(io, "peer approval", deadlineAfter(timeoutSeconds), step);
}

namespace {

SessionRole otherRole(SessionRole role) {
  return role == SessionRole::server ? SessionRole::viewer : SessionRole::server;
}

// The peer's readiness, read in the background from the moment its proof is
// checked: it arrives whenever the peer's user decides, and a peer that
// refuses closes the stream, which ends the read too.
asio::awaitable<void> readPeerReadiness(std::shared_ptr<ZanvoStreamIO> io) {
  auto peer = co_await readEnvelope<PeerApprovalReadiness>(io);
  if (!peer.ready) throw TransportError::connectionFailed("Peer rejected pairing");
}

// Ends (with false) once the peer's readiness read has failed: the peer
// refused or went away, so this end's prompt is withdrawn. A peer that is
// ready leaves the prompt to its user.
asio::awaitable<bool> peerWithdraws(std::shared_ptr<const Task> readiness) {
  for (;;) {
    if (!readiness->isRunning() && readiness->error()) co_return false;
    co_await sleepFor(std::chrono::milliseconds(50));
  }
}

asio::awaitable<bool> approveUnlessWithdrawn(PairingChallenge challenge, RelayApprovalHandler handler,
                                             double timeoutSeconds, std::shared_ptr<const Task> readiness) {
  if (!readiness->isRunning() && readiness->error()) co_return false;
  auto approval = awaitApproval(std::move(challenge), std::move(handler), timeoutSeconds);
  auto withdrawal = peerWithdraws(readiness);
  auto race = std::move(approval) || std::move(withdrawal);
  auto outcome = co_await std::move(race);
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

const Logger& log() {
  static const Logger logger(std::string(ZanvoCoreConstants::subsystem), "RelayAuthentication");
  return logger;
}

// The commit-then-reveal exchange of the relay road, after the proofs and
// before any prompt or readiness. The host spends its first-contact budget
// on a new viewer before it commits; a viewer that the budget turns away
// hears why and gets no commitment.
asio::awaitable<PairingNonces> exchangeRelayNonces(const RelayAuthContext& context, std::shared_ptr<ZanvoStreamIO> io,
                                                   const PeerTranscriptIdentity& verified, bool trusted) {
  const bool isHost = context.localRole == SessionRole::server;
  auto channel = makeStreamPairingChannel(io);
  if (isHost && !trusted && context.firstContactBudget && !context.firstContactBudget->tryCount()) {
    log().notice("Closed a relay pairing request from {} without a prompt: too many new devices asked to pair in "
                 "the last minute",
                 logPublic(verified.fingerprint.shortID()));
    co_await sendPairingHostBusy(channel);
    co_await io->close();
    throw TransportError::connectionFailed("too many new devices asked to pair in the last minute");
  }
  const DeviceFingerprint& local = context.localIdentity->fingerprint();
  PairingExchangeInputs inputs{isHost ? local : verified.fingerprint, isHost ? verified.fingerprint : local,
                               context.transcript};
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(context.pairingExchangeTimeoutSeconds, 0.0)));
  std::optional<PairingNonces> nonces;
  std::exception_ptr failure;
  try {
    if (isHost) {
      nonces = co_await runHostPairingExchange(channel, std::move(inputs), timeout);
    } else {
      nonces = co_await runViewerPairingExchange(channel, std::move(inputs), timeout);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The caller's cancellation must not stop the close from being sent.
    closeInBackground(io);
    std::rethrow_exception(failure);
  }
  co_return std::move(*nonces);
}

}  // namespace

asio::awaitable<RelayVerifiedPeer> authenticateRelayPeer(RelayAuthContext context) {
  std::shared_ptr<ZanvoStreamIO> io = context.io->handshakeStream();
  const DeviceFingerprint& localFingerprint = context.localIdentity->fingerprint();
  const bool localIsServer = context.localRole == SessionRole::server;
  const Bytes ownTranscript =
      buildRoleTranscript(context.localRole, context.transcript,
                          localIsServer ? localFingerprint : context.expectedFingerprint,
                          localIsServer ? context.expectedFingerprint : localFingerprint);
  const Bytes signature = context.localIdentity->signTranscript(ownTranscript);
  RelayIdentityProof proof{StrictBase64::encode(context.localIdentity->certificateDER()),
                           StrictBase64::encode(signature), 1};

  std::function<asio::awaitable<RelayIdentityProof>()> step = [proof, io] {
    return exchangeIdentityProof(proof, io);
  };
  RelayIdentityProof peerProof = co_await runPhaseStep<RelayIdentityProof>(
      io, "relay identity proof", deadlineAfter(context.networkTimeoutSeconds), step);

  std::optional<PeerTranscriptIdentity> checked;
  try {
    checked = verifyRelayRoleProof(peerProof, otherRole(context.localRole), context.transcript, localFingerprint);
  } catch (const IdentityError& e) {
    // A proof that is not even Base64 ends the stream here; a certificate or
    // signature that fails is left to the caller, like every later failure.
    if (e.reason() != "Invalid base64 encoding in relay identity proof") throw;
  }
  if (!checked) {
    co_await io->close();
    throw IdentityError::invalidPeerCertificate("Invalid base64 encoding in relay identity proof");
  }
  const PeerTranscriptIdentity verified = *checked;
  if (verified.fingerprint.sha256Hex() != context.expectedFingerprint.sha256Hex()) {
    co_await io->close();
    throw TransportError::peerIdentityMismatch(context.expectedFingerprint.shortID(), verified.fingerprint.shortID());
  }
  // Only this device holds its key, and it never pairs with itself: whatever
  // the trust store says, such a peer is refused.
  if (verified.fingerprint == localFingerprint) {
    co_await io->close();
    throw IdentityError::invalidPeerCertificate("Peer presented this device's own identity");
  }

  const bool trusted = co_await context.trustStore->isTrusted(verified.fingerprint);
  if (!trusted && !context.approvalHandler) {
    co_await io->close();
    throw IdentityError::untrustedPeer(verified.fingerprint.shortID());
  }
  const PairingNonces nonces = co_await exchangeRelayNonces(context, io, verified, trusted);

  const bool exchangesReadiness = peerProof.approvalReadinessVersion == 1;
  // Shared: a phase step that outlives a cancelled caller still reads it.
  // Started only now: nothing but the exchange's records may come first.
  auto readiness = std::make_shared<Task>();
  if (exchangesReadiness) *readiness = Task::start(co_await asio::this_coro::executor, readPeerReadiness(io));

  if (trusted) {
    co_await rememberQuietly(context.trustStore, std::nullopt, verified.fingerprint);
  } else {
    auto challenge = PairingChallenge::make(verified.fingerprint, verified.displayName, localFingerprint,
                                            context.transcript, nonces);
    const bool approved =
        exchangesReadiness
            ? co_await approveUnlessWithdrawn(std::move(challenge), context.approvalHandler,
                                              context.approvalTimeoutSeconds, readiness)
            : co_await awaitApproval(std::move(challenge), context.approvalHandler, context.approvalTimeoutSeconds);
    const bool cancelled = co_await isCancelled();
    if (!approved || cancelled) {
      // A peer that refused or left first is the cause, not this end's user;
      // looked at before this end's own close fails the read too.
      const std::exception_ptr peerFailure =
          exchangesReadiness && !readiness->isRunning() ? readiness->error() : nullptr;
      // The caller's cancellation must not stop the close from being sent.
      closeInBackground(io);
      if (exchangesReadiness) co_await readiness->wait();
      if (cancelled) throw CancellationError();
      if (peerFailure && !Task::isCancellation(peerFailure)) std::rethrow_exception(peerFailure);
      throw IdentityError::pairingRejected(verified.fingerprint.shortID());
    }
    const auto now = TrustedPeer::now();
    TrustedPeer peer{verified.fingerprint, verified.displayName, now, now, true};
    co_await rememberQuietly(context.trustStore, peer, verified.fingerprint);
  }

  if (exchangesReadiness) {
    std::function<asio::awaitable<void>()> confirm = [io, readiness]() -> asio::awaitable<void> {
      return sendReadinessAndAwaitPeer(io, readiness);
    };
    co_await runPhaseStep<void>(io, "peer approval", deadlineAfter(context.readinessTimeoutSeconds), confirm);
  }
  co_await context.io->markAuthenticated();
  co_return RelayVerifiedPeer{context.io, verified.fingerprint, verified.displayName};
}

}  // namespace zanvo
