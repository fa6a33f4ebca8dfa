#pragma once

#include "ZanvoSupport/Bytes.hpp"
#include "support/relay/AccountServiceDouble.hpp"

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zanvo::testing {

/// A local stand-in for the rendezvous and relay service, on 127.0.0.1 with
/// a free port, HTTPS and WSS under a fresh test CA (or plain HTTP and WS).
/// It runs on a thread of its own until destroyed.
///
/// REST: POST v1/sessions (register), GET and DELETE v1/sessions/<id>,
/// POST v1/sessions/join, with random codes ("ABC-234"), identifiers and tickets and
/// sessions that expire. Relay: a WebSocket at v1/relay/<id>?role=&ticket=
/// that checks the ticket of the role, pairs one "server" with one "viewer"
/// and passes binary messages between them unchanged and in order (messages
/// sent before the other end arrives wait for it). Switches make it fail the
/// way the tests need.
///
/// Account: the endpoints below v1/account of `account()` (see
/// `AccountServiceDouble`), on the same server.
class RelayServiceDouble {
 public:
  struct Options {
    bool useTLS = true;
    /// Path prefix of the base URL, e.g. "/api" (empty: the root).
    std::string pathPrefix;
    std::chrono::milliseconds sessionLifetime = std::chrono::minutes(10);
    /// Keep a copy of every passed message for `forwardedBytes()`.
    bool recordTraffic = true;
  };

  /// One scripted REST answer.
  struct Answer {
    unsigned status = 200;
    std::string body;
  };

  RelayServiceDouble();
  explicit RelayServiceDouble(Options options);
  ~RelayServiceDouble();
  RelayServiceDouble(const RelayServiceDouble&) = delete;
  RelayServiceDouble& operator=(const RelayServiceDouble&) = delete;

  /// "https://127.0.0.1:<port><prefix>/" (or http).
  boost::urls::url baseURL() const;
  uint16_t port() const;
  /// The CA to trust for https and wss (empty without TLS).
  const std::string& caCertificatePEM() const;

  /// The account service's endpoints, switches and observations.
  AccountServiceDouble& account() const;

  // --- switches (safe from any thread) ---
  /// The next REST requests, whatever they are, get these answers in order.
  void scriptNextAnswers(std::vector<Answer> answers);
  /// Every session expires now: status and join answer 404.
  void expireAllSessions();
  /// Relay sockets accepted from now on are never read: their pings stay
  /// unanswered and nothing they send is passed on.
  void setAnswerPings(bool answer);
  /// Closes every relay socket at once, without a closing handshake.
  void dropAllSockets();
  /// Sends a text message to the relay sockets of `role`.
  void sendTextTo(const std::string& role, const std::string& text);
  /// Sends a binary message (for instance a frame sealed by the test) to the
  /// relay sockets of `role`.
  void sendBinaryTo(const std::string& role, Bytes message);

  // --- observations ---
  /// "METHOD target" of every REST request so far.
  std::vector<std::string> requestLog() const;
  /// The JSON bodies of REST requests, in order (null for no body).
  std::vector<nlohmann::json> requestBodies() const;
  /// Every binary message payload the relay has passed on, concatenated.
  Bytes forwardedBytes() const;
  std::size_t forwardedMessageCount() const;
  /// The close code each role's socket closed with (last one seen).
  std::optional<uint16_t> closeCodeFrom(const std::string& role) const;
  /// How many relay sockets were refused (bad ticket, role or session).
  std::size_t refusedUpgrades() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zanvo::testing
