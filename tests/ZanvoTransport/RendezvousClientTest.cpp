/*
 * Checks the rendezvous client against a relay double, from registration through join and status
 * polls to deletion, and then its retry, validation and URL rules by direct calls. Fixture tests
 * run each client coroutine to its end on one loop and read the double's request log to see what
 * was really sent. Scripted answers stand in for the service's own when a test needs an error.
 * Join retry pauses and trust anchors are static settings shared by the tests, so the fixture sets
 * them anew each time. The last tests cover the refusal of clear text to hosts other than
 * loopback.
 */
#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/RendezvousClient.hpp"
#include "ZanvoTransport/RendezvousHTTP.hpp"
#include "ZanvoTransport/ZanvoRelaySessionIO.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "support/relay/RelayServiceDouble.hpp"
#include "ErrorOf.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using testing::RelayServiceDouble;
using Clock = std::chrono::steady_clock;

RelayRegistrationParams registration(const boost::urls::url& base) {
  RelayRegistrationParams params;
  params.baseURL = base;
  // The server uses 'a' and the viewer 'b', so a mix-up of the two fingerprints shows in the
  // status checks.
  params.serverFingerprint = DeviceFingerprint(std::string(64, 'a'));
  params.serverName = "Studio Host";
  params.capabilities.platform = ZanvoPlatform::macOS;
  params.capabilities.remoteInput = true;
  params.serverEphemeralPublicKey = Bytes(32, 7);
  return params;
}

RelayJoinParams joining(const boost::urls::url& base, std::string code) {
  RelayJoinParams params;
  params.baseURL = base;
  params.sessionCode = std::move(code);
  params.viewerFingerprint = DeviceFingerprint(std::string(64, 'b'));
  params.viewerName = "Viewer";
  // Thirty-two bytes of value 9 encode to ten groups of "CQkJ" and a final "CQk=", the Base64 text
  // the status poll is checked against.
  params.viewerEphemeralPublicKey = Bytes(32, 9);
  return params;
}

template <class F>
TransportError transportErrorOf(F&& body) {
  return errorOf(std::forward<F>(body), TransportError::connectionClosed());
}

class RendezvousClientTest : public ::testing::Test {
 protected:
  explicit RendezvousClientTest(RelayServiceDouble::Options options = {}) : relay_(options) {
    RelayServiceTLS::useTrustAnchors(relay_.caCertificatePEM());
    // Some tests overwrite these static pauses and do not put them back, so each fixture starts by
    // setting both.
    RendezvousClient::joinRetryDelays[0] = std::chrono::milliseconds(250);
    RendezvousClient::joinRetryDelays[1] = std::chrono::milliseconds(600);
  }
  ~RendezvousClientTest() override { RelayServiceTLS::useSystemTrust(); }

  RelayJoinedSession join(std::string code) {
    return loop_.run(RendezvousClient::joinSession(joining(relay_.baseURL(), std::move(code))));
  }

  RelayServiceDouble relay_;
  IoContextMainActor loop_;
};

class RendezvousClientPrefixTest : public RendezvousClientTest {
 protected:
  // The path prefix makes the client append its routes to a base path instead of the host's root.
  RendezvousClientPrefixTest() : RendezvousClientTest(RelayServiceDouble::Options{.useTLS = true, .pathPrefix = "/api"}) {}
};

TEST_F(RendezvousClientPrefixTest, RegisterJoinPollAndDeleteAgainstTheService) {
  const auto base = relay_.baseURL();  // ends with "/api/"
  auto registered = loop_.run(RendezvousClient::registerSession(registration(base)));
  EXPECT_EQ(registered.sessionCode.size(), 7u);

  auto before = loop_.run(RendezvousClient::fetchSessionStatus(base, registered.sessionId));
  // Before the join, the status holds the server's side only; the viewer's fields are filled in by
  // the second poll.
  EXPECT_FALSE(before.viewerJoined);
  EXPECT_FALSE(before.viewerFingerprint);
  EXPECT_EQ(before.serverFingerprint, std::string(64, 'a'));

  auto joined = join(registered.sessionCode);
  EXPECT_EQ(joined.sessionId, registered.sessionId);
  EXPECT_EQ(joined.serverName, "Studio Host");
  EXPECT_EQ(joined.platform, ZanvoPlatform::macOS);
  EXPECT_TRUE(joined.remoteInput);
  EXPECT_FALSE(joined.viewerTicket.empty());

  auto after = loop_.run(RendezvousClient::fetchSessionStatus(base, registered.sessionId));
  EXPECT_TRUE(after.viewerJoined);
  EXPECT_EQ(after.viewerFingerprint, std::string(64, 'b'));
  EXPECT_EQ(after.viewerName, "Viewer");
  EXPECT_EQ(after.viewerEphemeralPublicKeyBase64, "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk=");

  // The time-out is a plain number of seconds.
  loop_.run(RendezvousClient::deleteSession(base, registered.sessionId, 2));
  // Deletion reports no result, so a further poll has to prove that the session is gone.
  auto gone = transportErrorOf([&] { loop_.run(RendezvousClient::fetchSessionStatus(base, registered.sessionId)); });
  EXPECT_EQ(gone.statusCode(), 404);

  const auto log = relay_.requestLog();
  // Register, poll, join, poll, delete and poll make six requests. The assertion stops the test
  // before the log is indexed if any is absent.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "POST /api/v1/sessions");
  EXPECT_EQ(log[1], "GET /api/v1/sessions/" + registered.sessionId);
  EXPECT_EQ(log[2], "POST /api/v1/sessions/join");
  EXPECT_EQ(log[4], "DELETE /api/v1/sessions/" + registered.sessionId);
  // Exactly the five registration keys leave the device.
  EXPECT_EQ(relay_.requestBodies()[0].size(), 5u);
}

TEST_F(RendezvousClientTest, ExpiredSessionAnswers404) {
  auto registered = loop_.run(RendezvousClient::registerSession(registration(relay_.baseURL())));
  // The code and id stay well-formed; only their lifetime ends, so both calls below must fail on
  // the service's answer.
  relay_.expireAllSessions();
  auto status = transportErrorOf(
      [&] { loop_.run(RendezvousClient::fetchSessionStatus(relay_.baseURL(), registered.sessionId)); });
  // The service's body text becomes the message of the error.
  EXPECT_EQ(status, TransportError::rendezvousHTTP(404, "expired"));
  auto joinError = transportErrorOf([&] { join(registered.sessionCode); });
  EXPECT_EQ(joinError.statusCode(), 404);
  EXPECT_EQ(relay_.requestLog().size(), 3u) << "a 404 join is not retried";
}

TEST_F(RendezvousClientTest, JoinRetriesTooManyRequestsAndServerErrorsWithItsPauses) {
  auto registered = loop_.run(RendezvousClient::registerSession(registration(relay_.baseURL())));
  // Scripted answers are used up in order by the next requests. The first two join attempts get
  // these, and the third gets the double's real answer.
  relay_.scriptNextAnswers({{503, "busy"}, {429, "slow down"}});
  const auto start = Clock::now();
  auto joined = join(registered.sessionCode);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(joined.sessionId, registered.sessionId);
  // The pauses add up: 250 ms after the 503 and 600 ms after the 429 make 850 ms.
  EXPECT_GE(elapsed, std::chrono::milliseconds(850));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // One registration and three join attempts.
  EXPECT_EQ(relay_.requestLog().size(), 4u);
}

TEST_F(RendezvousClientTest, JoinGivesUpAfterThreeServerErrors) {
  RendezvousClient::joinRetryDelays[0] = RendezvousClient::joinRetryDelays[1] = std::chrono::milliseconds(10);
  // The fourth answer is bait: a client that tried once more would take the 200 and fail in
  // another way.
  relay_.scriptNextAnswers({{500, "down"}, {500, "down"}, {500, "still down"}, {200, "{}"}});
  // The error of the last attempt is the one thrown, as "still down" shows.
  EXPECT_EQ(transportErrorOf([&] { join("123456"); }), TransportError::rendezvousHTTP(500, "still down"));
  EXPECT_EQ(relay_.requestLog().size(), 3u);
}

TEST_F(RendezvousClientTest, JoinDoesNotRetryAnUndecodableAnswer) {
  // The status is a success, but the record cannot be decoded. The failure is therefore a decoding
  // error, which is not retried.
  relay_.scriptNextAnswers({{200, R"({"sessionId":"s","serverFingerprint":"f","serverName":"n","platform":"beos",
      "remoteInput":true,"serverEphemeralPublicKeyBase64":"","viewerTicket":"t","expiresAtMs":1})"}});
  EXPECT_THROW(join("123456"), ControlEnvelopeError);
  EXPECT_EQ(relay_.requestLog().size(), 1u);
}

TEST_F(RendezvousClientTest, CancellingDuringARetryPauseEndsAtOnce) {
  // With pauses of 20 s, only a working cancel can bring the test in under the 3 s checked below.
  RendezvousClient::joinRetryDelays[0] = RendezvousClient::joinRetryDelays[1] = std::chrono::seconds(20);
  relay_.scriptNextAnswers({{500, "down"}, {500, "down"}});
  const auto start = Clock::now();
  loop_.run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The URL travels as a parameter because the coroutine outlives the temporary closure it was
    // made from.
    Task joinTask = Task::start(executor, [](boost::urls::url base) -> asio::awaitable<void> {
      (void)co_await RendezvousClient::joinSession(joining(base, "123456"));
    }(relay_.baseURL()));
    while (relay_.requestLog().empty()) co_await sleepFor(std::chrono::milliseconds(5));
    // The log shows that the request arrived, not that its answer did; this wait lets the client
    // reach its pause.
    co_await sleepFor(std::chrono::milliseconds(100));
    joinTask.cancel();
    co_await joinTask.wait();
    EXPECT_TRUE(Task::isCancellation(joinTask.error()));
  }());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // A second request would mean that the cancelled pause had let the next attempt start.
  EXPECT_EQ(relay_.requestLog().size(), 1u);
}

TEST_F(RendezvousClientTest, NetworkFailuresAreRetriedThenThrown) {
  RendezvousClient::joinRetryDelays[0] = RendezvousClient::joinRetryDelays[1] = std::chrono::milliseconds(10);
  // A port that was just free: nothing listens there.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which must be read before the acceptor closes.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  boost::urls::url base("https://127.0.0.1:" + std::to_string(port) + "/");
  // The socket error comes through as it is, not wrapped in a TransportError.
  EXPECT_THROW(loop_.run(RendezvousClient::joinSession(joining(base, "1"))), boost::system::system_error);
  // With no listener there is no log to count attempts in, so the retry rule for a refused
  // connection is checked directly.
  EXPECT_TRUE(RendezvousClient::isRetryable(std::make_exception_ptr(boost::system::system_error(
      asio::error::connection_refused))));
}

TEST_F(RendezvousClientTest, CertificatesOutsideTheTrustAnchorsAreRefused) {
  // Undoes the fixture's anchors, so the double's certificate no longer leads to a known
  // authority.
  RelayServiceTLS::useSystemTrust();
  EXPECT_THROW(loop_.run(RendezvousClient::registerSession(registration(relay_.baseURL()))),
               boost::system::system_error);
  // The TLS handshake fails before any HTTP is written, so the double logs nothing.
  EXPECT_TRUE(relay_.requestLog().empty());
}

TEST_F(RendezvousClientTest, DeleteNeverFailsAndHonoursItsTimeOut) {
  // A listener that accepts and never answers.
  asio::io_context io;
  // The acceptor listens from construction and the system completes connections by itself, so the
  // client connects although accept is not called.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  boost::urls::url base("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  const auto start = Clock::now();
  loop_.run(RendezvousClient::deleteSession(base, "s1", 0.3));
  const auto elapsed = Clock::now() - start;
  // The lower bound shows that the call did wait for an answer and did not give up on connecting.
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  relay_.scriptNextAnswers({{500, "boom"}});
  // The other kind of failure, an error status, must not throw either.
  loop_.run(RendezvousClient::deleteSession(relay_.baseURL(), "s1", 2));
}

TEST(RendezvousClientValidate, StatusCodesAndMessages) {
  // A success returns the status code itself.
  EXPECT_EQ(RendezvousClient::validate(204, ""), 204u);
  EXPECT_EQ(transportErrorOf([] { RendezvousClient::validate(500, "expired"); }),
            TransportError::rendezvousHTTP(500, "expired"));
  // An empty body keeps an empty message; the "HTTP 400" text replaces only a body that is not
  // valid UTF-8.
  EXPECT_EQ(transportErrorOf([] { RendezvousClient::validate(400, ""); }), TransportError::rendezvousHTTP(400, ""));
  EXPECT_EQ(transportErrorOf([] { RendezvousClient::validate(400, "\xff\xfe"); }),
            TransportError::rendezvousHTTP(400, "HTTP 400"));
  // A redirect counts as an error, since only success codes pass.
  EXPECT_EQ(transportErrorOf([] { RendezvousClient::validate(302, "moved"); }).what(),
            std::string("Rendezvous HTTP 302: moved"));
}

TEST(RendezvousClientRetry, RetryRules) {
  struct Case {
    std::exception_ptr error;
    bool retry;
  };
  // Conditions that may pass with time are retried: 429, server errors and network errors.
  // Cancellation, other statuses and answers that make no sense are final.
  const Case cases[] = {
      {std::make_exception_ptr(CancellationError()), false},
      {std::make_exception_ptr(TransportError::rendezvousHTTP(429, "")), true},
      {std::make_exception_ptr(TransportError::rendezvousHTTP(500, "")), true},
      {std::make_exception_ptr(TransportError::rendezvousHTTP(503, "")), true},
      {std::make_exception_ptr(TransportError::rendezvousHTTP(404, "")), false},
      {std::make_exception_ptr(TransportError::rendezvousHTTP(301, "")), false},
      {std::make_exception_ptr(TransportError::connectionFailed("Non-HTTP rendezvous response")), false},
      {std::make_exception_ptr(boost::system::system_error(asio::error::timed_out)), true},
      {std::make_exception_ptr(boost::system::system_error(asio::error::host_not_found)), true},
      {std::make_exception_ptr(ControlEnvelopeError::decodingFailed()), false},
  };
  // The cases have no names, so the index identifies a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(RendezvousClient::isRetryable(cases[i].error), cases[i].retry) << "case " << i;
  }
}

TEST(RendezvousClientURL, WebSocketURLs) {
  struct Case {
    const char* base;
    const char* expected;
  };
  // Only http, in upper or lower case, gives ws; https, a missing scheme and an unknown one give
  // wss. The base path is kept without doubling its slash, while its old query and fragment are
  // dropped.
  const Case cases[] = {
      {"https://relay.example/api", "wss://relay.example/api/v1/relay/s1?role=viewer&ticket=t1"},
      {"HTTP://relay.example:8080/", "ws://relay.example:8080/v1/relay/s1?role=viewer&ticket=t1"},
      {"http://relay.example:8080/x/?old=1#frag", "ws://relay.example:8080/x/v1/relay/s1?role=viewer&ticket=t1"},
      {"//relay.example/", "wss://relay.example/v1/relay/s1?role=viewer&ticket=t1"},
      {"ftp://relay.example", "wss://relay.example/v1/relay/s1?role=viewer&ticket=t1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RendezvousClient::makeWebSocketURL(boost::urls::url(c.base), "s1", "viewer", "t1").buffer(),
              c.expected)
        << c.base;
  }
  // A slash in the session id must become %2F, or it would split the path. In the ticket, & and =
  // are escaped so they cannot start another parameter.
  auto encoded = RendezvousClient::makeWebSocketURL(boost::urls::url("https://h/"), "a/b", "server", "t&=+ x");
  EXPECT_EQ(std::string(encoded.buffer()), "wss://h/v1/relay/a%2Fb?role=server&ticket=t%26%3D%2B%20x");
  // Reading the parameter back decodes it to the original ticket.
  EXPECT_EQ((*encoded.params().find("ticket")).value, "t&=+ x");
  // A relative path names no host, so there is nothing to connect to.
  EXPECT_EQ(transportErrorOf([] {
              RendezvousClient::makeWebSocketURL(boost::urls::url("relative/path"), "s", "viewer", "t");
            }),
            TransportError::connectionFailed("Invalid relay base URL"));
}

}  // namespace
}  // namespace zanvo

namespace zanvo {
namespace {

TEST(RendezvousClearText, OnlyLoopbackMayBeReachedWithoutTLS) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://relay.example/", true},     {"wss://relay.example/v1/relay/s", true},
      {"http://127.0.0.1:8080/", true},     {"http://127.8.9.10/", true},
      {"ws://localhost:9/v1/relay/s", true}, {"HTTP://LocalHost/", true},
      {"http://[::1]:8080/", true},         {"http://relay.example/", false},
      {"ws://relay.example/v1/relay/s", false}, {"http://192.0.2.1/", false},
      {"http://[2001:db8::1]/", false},     {"http://localhost.relay.example/", false},
      {"http://128.0.0.1/", false},
  };
  for (const auto& c : cases) {
    // The flag is compared for every case, so a missing refusal fails just as a needless one does.
    bool refused = false;
    try {
      requireSecureUnlessLoopback(boost::urls::url_view(c.url));
    } catch (const TransportError& e) {
      refused = true;
      EXPECT_EQ(e, TransportError::connectionFailed(std::string(clearTextRefusal))) << c.url;
    }
    EXPECT_EQ(refused, !c.allowed) << c.url;
  }
}

TEST(RendezvousClearText, RequestsAndRelayStreamsToOtherHostsAreRefusedBeforeConnecting) {
  IoContextMainActor loop;
  // The address is from a range reserved for documentation, so a real attempt would most likely
  // hang and break the time limit below.
  const boost::urls::url base("http://192.0.2.1:9/");
  const auto refusal = TransportError::connectionFailed(std::string(clearTextRefusal));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(transportErrorOf([&] { loop.run(RendezvousClient::fetchSessionStatus(base, "s1")); }), refusal);
  auto key = X25519PrivateKey::generate();
  auto other = X25519PrivateKey::generate();
  RelaySessionCipher cipher(key, other.publicKeyRaw(), DeviceFingerprint(std::string(64, 'b')),
                            DeviceFingerprint(std::string(64, 'a')), SessionRole::viewer);
  // Making the stream reports nothing. The test then writes through the handshake view, because a
  // plain send would be refused earlier for lack of authentication and hide the clear-text error.
  auto stream = ZanvoRelaySessionIO::make(loop.executor(),
                                          RendezvousClient::makeWebSocketURL(base, "s1", "viewer", "t1"), "s1", cipher);
  // The write that would carry the first frame reports why it never left.
  EXPECT_EQ(transportErrorOf([&] { loop.run(stream->handshakeStream()->send(Bytes(4, 1))); }).what(),
            std::string(refusal.what()));
  // Refused at once: no connection to the unroutable address was tried.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // No fixture closes this stream, so the test does it while the loop still exists.
  loop.run(stream->close());
}

}  // namespace
}  // namespace zanvo
