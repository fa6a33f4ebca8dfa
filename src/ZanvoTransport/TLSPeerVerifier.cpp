/*
 * Decides after the TLS handshake whether a peer is admitted, and answers with a refusal text or,
 * for an admitted peer, with nothing. `verify` checks the certificate on its own merits, registers
 * with the shared control so that the check can be interrupted, and hands over to `admit`. That
 * runs the pairing exchange and then either accepts a peer the trust store knows or asks a person,
 * within the control's limits on prompts. The handshake's interrupt timer ties the parts together:
 * setting its expiry to the minimum ends a running prompt and stays visible as a mark afterwards.
 */
#include "ZanvoTransport/TLSPeerVerifier.hpp"

#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"
#include "ZanvoIdentity/IdentityError.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/PairingExchange.hpp"
#include "ZanvoTransport/TransportError.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace asio = boost::asio;

namespace zanvo {

namespace {

const Logger& log() {
  static const Logger logger(std::string(ZanvoCoreConstants::subsystem), "TLSParameters");
  return logger;
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreContextDeleter {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Reads the first common name of the subject as UTF-8. A missing, unconvertible or empty name
// gives nothing, and the caller then uses a fallback. The peer wrote this name itself, so it
// serves for display, while trust is looked up by fingerprint.
std::optional<std::string> commonName(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::nullopt;
  std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  // The conversion allocated this buffer, so it is freed once `name` holds a copy.
  OPENSSL_free(utf8);
  if (name.empty()) return std::nullopt;
  return name;
}

// Returns nothing when the key is acceptable, otherwise the reason for refusing it. An
// elliptic-curve key is settled in its own branch: P-256 passes and another curve is refused under
// either policy. RSA passes only under `p256OrRSA`, where 2048 bits is enough and 2047 is not.
std::optional<std::string> checkKey(X509* leaf, PeerKeyPolicy policy) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (key == nullptr) return std::string("the certificate's public key cannot be read");
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    char group[64] = {};
    std::size_t length = 0;
    // The group is compared by its numeric identifier, not by its spelling. A key whose group has
    // no name makes the first call fail and is refused.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
        OBJ_txt2nid(group) == NID_X9_62_prime256v1) {
      return std::nullopt;
    }
    return std::string("the certificate's key is not a P-256 key");
  }
  if (policy == PeerKeyPolicy::p256OrRSA && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    if (EVP_PKEY_get_bits(key) >= 2048) return std::nullopt;
    return std::string("the certificate's RSA key is shorter than 2048 bits");
  }
  return std::string("the certificate's key is not a P-256 key");
}

// Takes the handler and the challenge by value, so both live in this coroutine's frame for as long
// as the handler runs.
asio::awaitable<bool> askHandler(ApprovalHandler handler, PairingChallenge challenge) {
  co_return co_await handler(std::move(challenge));
}

// Ends with false whether the time ran out or the race cancelled the sleep. Swallowing the
// cancellation lets the losing timer finish quietly.
asio::awaitable<bool> approvalTimer(std::chrono::steady_clock::duration timeout) {
  try {
    co_await sleepFor(timeout);
  } catch (const CancellationError&) {
  }
  co_return false;
}

// Ends when the timer is expired from outside. A wait that starts after that ends at once, so an
// early interruption is not lost; the error code carries nothing more and is ignored. The shared
// pointer keeps the timer alive during the wait.
asio::awaitable<bool> interruption(std::shared_ptr<asio::steady_timer> interrupt) {
  boost::system::error_code ec;
  co_await interrupt->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return false;
}

}  // namespace

// The control and the approval handler may be empty: without a control nothing is counted or
// cancelled through it, and without a handler unknown peers are refused. The trust store and the
// peer capture are used without a check and must not be null.
TLSPeerVerifier::TLSPeerVerifier(DeviceFingerprint localFingerprint, std::shared_ptr<TrustStore> trustStore,
                                 std::shared_ptr<PeerCertificateCapture> peerCapture, ApprovalHandler approvalHandler,
                                 std::shared_ptr<TLSVerificationControl> verificationControl,
                                 std::chrono::steady_clock::duration approvalTimeout, PeerKeyPolicy keyPolicy,
                                 PairingRole pairingRole)
    : localFingerprint_(std::move(localFingerprint)),
      trustStore_(std::move(trustStore)),
      peerCapture_(std::move(peerCapture)),
      approvalHandler_(std::move(approvalHandler)),
      control_(std::move(verificationControl)),
      approvalTimeout_(approvalTimeout),
      keyPolicy_(keyPolicy),
      pairingRole_(pairingRole) {}

// Judges the certificate alone, without the trust store or a person. It yields the fingerprint and
// display name, or a refusal text.
std::variant<EvaluatedPeer, std::string> TLSPeerVerifier::evaluate(X509* leaf, PeerKeyPolicy keyPolicy) {
  if (leaf == nullptr) return std::string("the peer presented no certificate");
  if (auto refusal = checkKey(leaf, keyPolicy)) return *refusal;
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_add_cert(store.get(), leaf) != 1 ||
      X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr) != 1) {
    return std::string("certificate evaluation could not start");
  }
  // The leaf is its own and only anchor: its self-signature must hold too.
  X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_CHECK_SS_SIGNATURE);
  // This checks the validity dates as well. Partial chains are not enabled, so a leaf issued by
  // another certificate fails here even though it is in the store.
  if (X509_verify_cert(context.get()) != 1) {
    return std::string("certificate evaluation failed: ") +
           X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  }
  try {
    DeviceFingerprint fingerprint = CertificatePublicKeyInfo::fingerprint(leaf);
    return EvaluatedPeer{std::move(fingerprint),
                         commonName(leaf).value_or(std::string(ZanvoCoreConstants::fallbackPeerName))};
  } catch (const IdentityError& e) {
    return std::string(e.what());
  }
}

// The certificate is evaluated before anything is registered, so the early returns have nothing to
// undo.
asio::awaitable<std::optional<std::string>> TLSPeerVerifier::verify(PeerHandshake handshake) {
  auto evaluated = evaluate(handshake.leaf, keyPolicy_);
  if (auto* reason = std::get_if<std::string>(&evaluated)) co_return *reason;
  if (isCancelled()) co_return std::string("verification cancelled");
  const auto id = boost::uuids::random_generator()();
  if (control_) {
    // cancelAll() may come from any thread; the timer belongs to this strand.
    auto executor = co_await asio::this_coro::executor;
    // The registration holds the timer weakly, so a cancellation that arrives after the connection
    // has dropped it does nothing.
    std::weak_ptr<asio::steady_timer> weak = handshake.interrupt;
    control_->registerVerification(
        [executor, weak] {
          asio::post(executor, [weak] {
            if (auto timer = weak.lock()) timer->expires_at(asio::steady_timer::time_point::min());
          });
        },
        id);
  }
  std::optional<std::string> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await admit(std::get<EvaluatedPeer>(std::move(evaluated)), handshake);
  } catch (...) {
    // The exception is held back so that the registration is removed on this path too, and is
    // rethrown afterwards.
    failure = std::current_exception();
  }
  if (control_) control_->unregister(id);
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

// Leads to one of three courses. A trusted peer goes through the exchange and is admitted without
// a prompt. For an unknown peer the host reserves a prompt, runs the exchange and asks; in the
// other roles the exchange comes first, then the reservation and the question.
asio::awaitable<std::optional<std::string>> TLSPeerVerifier::admit(EvaluatedPeer peer,
                                                                    const PeerHandshake& handshake) {
  // Only this device holds its key: a peer with its fingerprint is this very
  // device (its viewer reaching its own host), which is never a peer to
  // trust, whatever the store holds.
  if (peer.fingerprint == localFingerprint_) co_return std::string("the peer presented this device's own identity");
  const bool trusted = co_await trustStore_->isTrusted(peer.fingerprint);
  // With nobody to ask, an unknown peer is refused before any pairing record is sent.
  if (!trusted && !approvalHandler_) {
    co_return std::string(IdentityError::untrustedPeer(peer.fingerprint.shortID()).what());
  }
  // The host counts a new peer's prompt before it commits to anything: a
  // party in the middle learns the host's code only from the reveal, so
  // every guess it makes costs a prompt that the caps bound.
  const bool countedBeforeExchange = !trusted && pairingRole_ == PairingRole::host;
  if (countedBeforeExchange) {
    if (auto refusal = co_await reservePrompt(handshake)) co_return refusal;
  }
  PairingNonces nonces;
  auto exchangeFailure = co_await exchangeNonces(peer, handshake, nonces);
  if (exchangeFailure) {
    // `askPerson`, which otherwise gives the reserved place back, is not reached from here.
    if (countedBeforeExchange && control_) control_->endApproval(handshake.remoteAddress);
    co_return exchangeFailure;
  }
  // From here on the connection may take readable input as a sign that the peer has left, so this
  // must follow the last record of the exchange. It is called even when the role skips the
  // exchange, because the connection's watch waits for it.
  if (handshake.pairingChannel) handshake.pairingChannel->finished();
  if (trusted) {
    // The peer is already trusted, so a failed update of the timestamp is logged and does not
    // refuse it.
    try {
      co_await trustStore_->markSeen(peer.fingerprint);
    } catch (const IdentityError& e) {
      log().error("Failed to update last-seen timestamp: {}", logPrivate(std::string(e.what())));
    }
    // Cancellation may have arrived during the waits above, so it is checked once more before the
    // peer is recorded as accepted.
    if (isCancelled()) co_return std::string("verification cancelled");
    peerCapture_->set(peer.fingerprint);
    co_return std::nullopt;
  }
  // Outside the host role a failed exchange has returned by now, so it never takes up a prompt.
  if (!countedBeforeExchange) {
    if (auto refusal = co_await reservePrompt(handshake)) co_return refusal;
  }
  co_return co_await askPerson(peer, handshake, nonces);
}

// Returns nothing when a prompt may be shown, otherwise the refusal. Limits are counted by
// `remoteAddress`, which the socket connection fills with an address group: two IPv6 peers within
// one /64 count as the same source.
asio::awaitable<std::optional<std::string>> TLSPeerVerifier::reservePrompt(const PeerHandshake& handshake) {
  const auto admission =
      control_ ? control_->beginApproval(handshake.remoteAddress) : TLSVerificationControl::Admission::admitted;
  switch (admission) {
    case TLSVerificationControl::Admission::admitted:
      co_return std::nullopt;
    case TLSVerificationControl::Admission::cancelled:
      co_return std::string("verification cancelled");
    case TLSVerificationControl::Admission::addressBusy:
      log().notice("Closed a pairing request from {} without a prompt: a request from that address is on screen",
                   logPrivate(handshake.remoteAddress));
      co_return std::string("a pairing request from this address is already waiting");
    case TLSVerificationControl::Admission::full:
      log().notice("Closed a pairing request from {} without a prompt: {} requests are on screen",
                   logPrivate(handshake.remoteAddress),
                   logPublic(TLSVerificationControl::maximumPendingApprovals));
      co_return std::string("too many pairing requests are waiting");
    case TLSVerificationControl::Admission::budgetSpent:
      log().notice("Closed a pairing request from {} without a prompt: too many new devices asked to pair in the "
                   "last minute",
                   logPrivate(handshake.remoteAddress));
      // A genuine viewer learns why, and that waiting helps.
      if (pairingRole_ == PairingRole::host && handshake.pairingChannel) {
        co_await sendPairingHostBusy(handshake.pairingChannel);
      }
      co_return std::string("too many new devices asked to pair in the last minute");
  }
  // Reached only for a value that is none of the named cases; it refuses.
  co_return std::string("verification cancelled");
}

// Fills `nonces` only on success. With no pairing role it returns at once and leaves them as they
// were, and `askPerson` then builds its challenge without them.
asio::awaitable<std::optional<std::string>> TLSPeerVerifier::exchangeNonces(const EvaluatedPeer& peer,
                                                                             const PeerHandshake& handshake,
                                                                             PairingNonces& nonces) {
  if (pairingRole_ == PairingRole::none) co_return std::nullopt;
  if (!handshake.pairingChannel) co_return std::string("the connection carries no pairing exchange");
  const bool isHost = pairingRole_ == PairingRole::host;
  // The host's fingerprint comes first on both ends. With host H and viewer V, the host passes its
  // own H and the peer's V, and the viewer passes the peer's H and its own V, so both work from
  // the same inputs.
  PairingExchangeInputs inputs{isHost ? localFingerprint_ : peer.fingerprint,
                               isHost ? peer.fingerprint : localFingerprint_, handshake.channelBinding};
  std::optional<std::string> failure;
  try {
    if (isHost) {
      nonces = co_await runHostPairingExchange(handshake.pairingChannel, std::move(inputs), exchangeTimeout_);
    } else {
      nonces = co_await runViewerPairingExchange(handshake.pairingChannel, std::move(inputs), exchangeTimeout_);
    }
  } catch (const CancellationError&) {
    // Cancellation travels on as an exception instead of becoming a refusal text.
    throw;
  } catch (const TransportError& e) {
    // The busy answer's text stands on its own; the others name their cause.
    failure = e.kind() == TransportError::Kind::connectionFailed ? e.detail() : std::string(e.what());
  } catch (const std::exception& e) {
    failure = std::string(e.what());
  }
  co_return failure;
}

// Shows the prompt and, on approval, stores the peer. The caller must have reserved a place with
// `reservePrompt`, because this method gives it back.
asio::awaitable<std::optional<std::string>> TLSPeerVerifier::askPerson(const EvaluatedPeer& peer,
                                                                        const PeerHandshake& handshake,
                                                                        const PairingNonces& nonces) {
  PairingChallenge challenge =
      pairingRole_ == PairingRole::none
          ? PairingChallenge::make(peer.fingerprint, peer.displayName, localFingerprint_, handshake.channelBinding)
          : PairingChallenge::make(peer.fingerprint, peer.displayName, localFingerprint_, handshake.channelBinding,
                                   nonces);
  bool approved = false;
  std::exception_ptr failure;
  // The connection reports this flag as `isAwaitingHumanApproval`, so it is up only while the race
  // runs.
  if (handshake.approvalOnScreen) handshake.approvalOnScreen->store(true);
  try {
    approved = co_await approvalRace(std::move(challenge), handshake.interrupt);
  } catch (...) {
    failure = std::current_exception();
  }
  // Both the flag and the place are released before a held exception is rethrown; otherwise a
  // failed prompt would keep counting as one on screen.
  if (handshake.approvalOnScreen) handshake.approvalOnScreen->store(false);
  if (control_) control_->endApproval(handshake.remoteAddress);
  if (failure) std::rethrow_exception(failure);
  // A peer that left, or a connection cancelled, after the answer is not
  // remembered either.
  const bool interrupted =
      handshake.interrupt && handshake.interrupt->expiry() == asio::steady_timer::time_point::min();
  // The handler may win the race just as the peer leaves. Then `approved` is true but the timer's
  // expiry is already the minimum, and the peer is refused without being stored.
  if (!approved || interrupted || isCancelled()) {
    co_return std::string(IdentityError::pairingRejected(peer.fingerprint.shortID()).what());
  }
  // One clock reading fills both time fields, so they are equal in a new record.
  const auto now = TrustedPeer::now();
  TrustedPeer record{peer.fingerprint, peer.displayName, now, now, true};
  try {
    co_await trustStore_->trust(std::move(record));
  } catch (const IdentityError& e) {
    // The connection stands; the peer will be asked about again next time.
    log().error("Failed to persist newly trusted peer: {}", logPrivate(std::string(e.what())));
  }
  // The capture is set only on the two accepting paths, here and for a peer already trusted.
  peerCapture_->set(peer.fingerprint);
  co_return std::nullopt;
}

// Returns true only if the handler finishes first, without an error, and says yes.
asio::awaitable<bool> TLSPeerVerifier::approvalRace(PairingChallenge challenge,
                                                    std::shared_ptr<asio::steady_timer> interrupt) {
  auto executor = co_await asio::this_coro::executor;
  // Nothing runs until the group is awaited. The first to finish cancels the other two, but the
  // group completes only when all three have ended, so a handler has to react to cancellation for
  // a time-out to take effect promptly.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, askHandler(approvalHandler_, std::move(challenge)), asio::deferred),
      asio::co_spawn(executor, approvalTimer(approvalTimeout_), asio::deferred),
      asio::co_spawn(executor, interruption(interrupt), asio::deferred));
  // `order[0]` is the position of the first to finish: 0 for the handler, 1 for the timer, 2 for
  // the interruption. If the timer ends first and the handler still answers yes, `order[0]` is 1
  // and the result is false.
  auto [order, handlerError, handlerAnswer, timerError, timerAnswer, interruptError, interruptAnswer] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)timerError, (void)timerAnswer, (void)interruptError, (void)interruptAnswer;
  // Cancelling the caller also ends the group, which would look like a refusal; this check reports
  // it as a cancellation instead.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();
  // A time-out or an interruption counts as a refusal; so does a handler
  // that failed.
  co_return order[0] == 0 && !handlerError && handlerAnswer;
}

}  // namespace zanvo
