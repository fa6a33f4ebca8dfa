// The rendezvous client and the relay WebSocket against services that pace,
// frame and word their answers as they please.
#include "ZanvoRelayProtocol/ControlEnvelopeError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/RelayWebSocketClient.hpp"
#include "ZanvoTransport/RendezvousClient.hpp"
#include "ZanvoTransport/RendezvousHTTP.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "support/relay/RelayServiceDouble.hpp"
#include "support/relay/ScriptedService.hpp"
#include "ErrorOf.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace zanvo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using testing::RelayServiceDouble;
using testing::ScriptedService;
using Connection = ScriptedService::Connection;
using Clock = std::chrono::steady_clock;

// A complete, valid status record of 103 bytes, so that where it is sent only the pacing can make
// the request fail.
const std::string statusJSON =
    R"({"sessionId":"s1","sessionCode":"ABC-234","serverFingerprint":"f","viewerJoined":false,"expiresAtMs":1})";

// The framing argument is the header that tells the client how the body ends, a length or chunked
// coding. The blank line is added here, and the body must follow separately.
std::string okHead(const std::string& framing) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + framing + "\r\n\r\n";
}

// The platform error a request failed with (and no other kind).
template <class F>
RendezvousNetworkError networkErrorOf(F&& body) {
  return errorOf(std::forward<F>(body), RendezvousNetworkError(boost::system::error_code()));
}

template <class F>
TransportError hostileErrorOf(F&& body) {
  return errorOf(std::forward<F>(body), TransportError::connectionClosed());
}

// Installs a service's certificate for one scope and returns to system trust at its end, also when
// an assertion leaves the scope early. An empty PEM installs nothing.
struct Trust {
  explicit Trust(const std::string& pem) {
    if (!pem.empty()) RelayServiceTLS::useTrustAnchors(pem);
  }
  ~Trust() { RelayServiceTLS::useSystemTrust(); }
};

// --- pace ----------------------------------------------------------------------

struct PaceCase {
  const char* name;
  // The script plays the service's side of a connection as a coroutine, from reading the request
  // on.
  ScriptedService::Script script;
};

// Each of these would keep an idle timer of a second alive for far longer
// than the test runs: a byte or a chunk arrives well inside every second.
std::vector<PaceCase> paceCases() {
  return {
      {"head one byte at a time",
       [](Connection& c) -> asio::awaitable<void> {
         (void)co_await c.readRequest();
         // The announced length is exact, so the answer is well-formed and merely slow.
         const std::string answer = okHead("Content-Length: " + std::to_string(statusJSON.size())) + statusJSON;
         for (char byte : answer) {
           co_await c.write(std::string(1, byte));
           // Head and body are 175 bytes together, so the whole answer would take about 35 s.
           co_await c.pause(200ms);
         }
       }},
      {"body one byte at a time",
       [](Connection& c) -> asio::awaitable<void> {
         (void)co_await c.readRequest();
         co_await c.write(okHead("Content-Length: " + std::to_string(statusJSON.size())));
         for (char byte : statusJSON) {
           // The head arrives at once and the 103 body bytes then take about 31 s, which tests the
           // deadline in the body phase.
           co_await c.pause(300ms);
           co_await c.write(std::string(1, byte));
         }
       }},
      {"chunked body that never ends",
       [](Connection& c) -> asio::awaitable<void> {
         (void)co_await c.readRequest();
         co_await c.write(okHead("Transfer-Encoding: chunked"));
         // The loop has no exit of its own, and each chunk is valid, so nothing but the client's
         // deadline ends the exchange.
         for (;;) {
           co_await c.write("1\r\n \r\n");
           co_await c.pause(100ms);
         }
       }},
  };
}

// The parameter chooses TLS when true and plain HTTP when false.
class RendezvousPaceTest : public ::testing::TestWithParam<bool> {};

TEST_P(RendezvousPaceTest, ARequestEndsAtItsTimeOutHoweverTheServicePacesItsAnswer) {
  for (auto& c : paceCases()) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the trust and the loop, since it supplies the certificate and URL and must
    // outlive the client's side.
    ScriptedService service(GetParam(), c.script);
    Trust trust(service.caCertificatePEM());
    IoContextMainActor loop;
    const auto start = Clock::now();
    auto error = networkErrorOf([&] {
      // The 1 s is the request's own deadline. The 60 s go to run and are far larger, so the first
      // one has to do the work.
      loop.run(performRendezvousRequest(http::verb::get, service.baseURL(), std::nullopt, 1s), 60s);
    });
    EXPECT_EQ(error.code(), beast::error::timeout);
    // Far less than the trickle would last, however loaded the machine.
    EXPECT_LT(Clock::now() - start, 15s);
    // The text is the message alone: no category, source file or function.
    EXPECT_EQ(std::string(error.what()), error.code().message());
    // Spells out one part of the check above: no header name may leak into a text that users can
    // see.
    EXPECT_EQ(std::string(error.what()).find(".hpp"), std::string::npos) << error.what();
  }
}

TEST_P(RendezvousPaceTest, AStatusPollEndsWithinItsTenSecondsAgainstATrickle) {
  ScriptedService service(GetParam(), [](Connection& c) -> asio::awaitable<void> {
    (void)co_await c.readRequest();
    const std::string answer = okHead("Content-Length: " + std::to_string(statusJSON.size())) + statusJSON;
    // About 70 s in all, a byte every half second.
    for (char byte : answer) {
      co_await c.write(std::string(1, byte));
      co_await c.pause(500ms);
    }
  });
  Trust trust(service.caCertificatePEM());
  IoContextMainActor loop;
  const auto start = Clock::now();
  auto error = networkErrorOf(
      [&] { loop.run(RendezvousClient::fetchSessionStatus(service.baseURL(), "s1"), 120s); });
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(error.code(), beast::error::timeout);
  // The lower bound shows that the full allowance was used, less one second of slack, and that no
  // other error cut the poll short.
  EXPECT_GE(elapsed, RendezvousClient::statusTimeout - 1s);
  EXPECT_LT(elapsed, 40s);
  // A time-out is a network error, and those count as worth another attempt.
  EXPECT_TRUE(RendezvousClient::isRetryable(std::make_exception_ptr(error)));
}

// Each test runs once plain and once over TLS, and the suffix names which.
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, RendezvousPaceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// --- size ----------------------------------------------------------------------

TEST(RendezvousAnswerSize, ChunkExtensionsCountTowardsTheBodyLimit) {
  struct Case {
    const char* name;
    ScriptedService::Script script;
    boost::system::error_code expected;
  };
  // A byte of body for every 60,000 bytes of extension: the body alone
  // would reach the limit only after some 60 GB.
  const std::string extension = ";x=" + std::string(60000, 'e');
  const Case cases[] = {
      {"many chunks with long extensions",
       [extension](Connection& c) -> asio::awaitable<void> {
         (void)co_await c.readRequest();
         co_await c.write(okHead("Transfer-Encoding: chunked"));
         // Every chunk is complete and carries a single space, so the parser keeps making progress
         // and only a running total can stop it.
         for (;;) co_await c.write("1" + extension + "\r\n \r\n");
       },
       http::error::body_limit},
      {"one chunk line that never ends",
       [](Connection& c) -> asio::awaitable<void> {
         (void)co_await c.readRequest();
         co_await c.write(okHead("Transfer-Encoding: chunked") + "1;x=");
         // No line break ever comes, so no chunk is finished and the body count stays still. The
         // read buffer fills up instead, hence the different error code.
         for (;;) co_await c.write(std::string(64 * 1024, 'e'));
       },
       http::error::buffer_overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain HTTP is enough, since the limits concern the decoded HTTP stream.
    ScriptedService service(false, c.script);
    IoContextMainActor loop;
    // A generous deadline: the limit, not the clock, must end the request.
    auto error = networkErrorOf([&] {
      loop.run(performRendezvousRequest(http::verb::get, service.baseURL(), std::nullopt, 30s), 60s);
    });
    // The code must match exactly, because a time-out would mean that the limit had not worked.
    EXPECT_EQ(error.code(), c.expected) << error.code().message();
  }
}

// --- text ----------------------------------------------------------------------

class RendezvousServiceTextTest : public ::testing::Test {
 protected:
  // The anchors go in before a test sends its first registration to the double.
  RendezvousServiceTextTest() { RelayServiceTLS::useTrustAnchors(relay_.caCertificatePEM()); }
  ~RendezvousServiceTextTest() override { RelayServiceTLS::useSystemTrust(); }

  RelayRegistrationParams registration() const {
    RelayRegistrationParams params;
    params.baseURL = relay_.baseURL();
    params.serverFingerprint = DeviceFingerprint(std::string(64, 'a'));
    params.serverName = "Desk";
    params.serverEphemeralPublicKey = Bytes(32, 7);
    return params;
  }

  RelayServiceDouble relay_;
  IoContextMainActor loop_;
};

TEST_F(RendezvousServiceTextTest, AnErrorBodyReachesTheUserAsOneShortLineOfPlainText) {
  // The literal is split before the digits because a hex escape takes every hex digit that
  // follows, and 5550100 would become part of it.
  std::string body = "Your session expired.\r\n\x1b[31mCall \xe2\x80\xae" "5550100\xe2\x80\xac now\x07 ";
  // The body stays just under the 1,048,576-byte limit, so it is accepted whole and shortened by
  // the text rule, not refused for its size.
  body += std::string(1040000, 'x');
  relay_.scriptNextAnswers({{403, body}});
  auto error = hostileErrorOf([&] { loop_.run(RendezvousClient::registerSession(registration())); });
  // The kind is asserted first, as the status code below means something only for an HTTP error.
  ASSERT_EQ(error.kind(), TransportError::Kind::rendezvousHTTP);
  EXPECT_EQ(error.statusCode(), 403);
  // Line breaks, the escape and the bell become spaces, the direction
  // override goes, and the whole is cut to 300 characters.
  const std::string prefix = "Your session expired. [31mCall 5550100 now ";
  // The prefix has 43 characters, so 256 letters follow and the ellipsis is the 300th character.
  const std::string expected = prefix + std::string(299 - prefix.size(), 'x') + "\u2026";
  EXPECT_EQ(error, TransportError::rendezvousHTTP(403, expected));
}

TEST(RendezvousServiceText, ValidateKeepsShortTextsAndCutsLongOnesToThreeHundredCharacters) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Exactly 300 characters is the longest text kept whole. One more gives 299 and an ellipsis,
  // while trailing blanks are trimmed first and do not count.
  const std::string accented(300, 'a');
  const Case cases[] = {
      {"expired", "expired"},
      {"", ""},
      {"  two\n\nlines\t ", "two lines"},
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8f\xe2\x81\xa6x\xe2\x81\xa9", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d x"},
      {accented, accented},
      {accented + "b", std::string(299, 'a') + "\u2026"},
      {accented + " \n", accented},
      {std::string(299, 'a') + " b", std::string(299, 'a') + "\u2026"},
      // Three hundred two-byte letters stay whole; one more is cut.
      {[] {
         std::string s;
         // The 301 letters take 602 bytes; counting bytes would cut the text far too early or in
         // the middle of a letter.
         for (int i = 0; i < 301; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 299; ++i) s += "\xc3\xa9";
         return s + "\u2026";
       }()},
      {"\xff\xfe", "HTTP 400"},
      {"\xc0\xaf", "HTTP 400"},          // overlong "/"
      {"\xed\xa0\x80", "HTTP 400"},      // a surrogate
      {"\xf4\x90\x80\x80", "HTTP 400"},  // past U+10FFFF
      {"cut \xe2\x82", "HTTP 400"},
  };
  // One malformed sequence discards the whole body, even when readable text comes before it, as in
  // the case that starts with "cut".
  for (const auto& c : cases) {
    // Bodies can be long, so the trace shows only the first 40 bytes.
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(hostileErrorOf([&] { RendezvousClient::validate(400, c.body); }),
              TransportError::rendezvousHTTP(400, c.message));
  }
}

TEST_F(RendezvousServiceTextTest, AnswersOutsideTheRecordsFormAreRefused) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The code is placed inside quotes and the expiry is left bare as a number, so a case can vary
  // either one in an otherwise complete record.
  const auto registered = [](const std::string& code, const std::string& expiry) {
    return R"({"sessionId":"s1","sessionCode":")" + code + R"(","serverTicket":"t","expiresAtMs":)" + expiry + "}";
  };
  // All three bodies fit within the size limit, so the refusal must come from reading the record.
  // The expiry is the first millisecond of its year, and the brackets test that deep nesting ends
  // in an error.
  const Case cases[] = {
      {"a code a million characters long", registered(std::string(1040000, 'A'), "1700000000000")},
      {"an expiry in the year 10000", registered("ABC-234", "253402300800000")},
      {"brackets nested close to the body limit", std::string((1 << 20) - 1, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer has status 200, so checking the status alone would let it through.
    relay_.scriptNextAnswers({{200, c.body}});
    EXPECT_THROW(loop_.run(RendezvousClient::registerSession(registration())), ControlEnvelopeError);
  }
  // The same form with ordinary values is accepted, which ties the first two refusals to their
  // values and shows that the client still works afterwards.
  relay_.scriptNextAnswers({{200, registered("ABC-234", "1700000000000")}});
  EXPECT_EQ(loop_.run(RendezvousClient::registerSession(registration())).sessionCode, "ABC-234");
}

// --- WebSocket close codes ---------------------------------------------------

class RelayCloseCodeTest : public ::testing::TestWithParam<bool> {};

TEST_P(RelayCloseCodeTest, UndefinedAndReservedCloseCodesAreRefusedAndTheOthersEndTheStreamGracefully) {
  struct Case {
    uint16_t code;
    bool valid;
  };
  // The cases sit on the edges: 2999 and 3000, 4999 and 5000. 1005 is reserved by the WebSocket
  // standard for a close without a code and must not be sent in a frame.
  const Case cases[] = {{1000, true}, {1001, true}, {3000, true}, {4999, true}, {5000, false},
                        {5001, false}, {65535, false}, {2999, false}, {1005, false}, {999, false}};
  // The expected texts are taken from the library's own error codes, so its wording is not copied
  // here.
  const std::string graceful = beast::websocket::make_error_code(beast::websocket::error::closed).message();
  const std::string refused = beast::websocket::make_error_code(beast::websocket::error::bad_close_code).message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The code is copied into the script, which runs only once the client connects.
    ScriptedService service(GetParam(), [code = c.code](Connection& connection) -> asio::awaitable<void> {
      co_await connection.acceptWebSocket();
      // The close frame follows the handshake directly, so the client's first read meets it.
      co_await connection.write(Connection::closeFrame(code));
      // The client answers with a close frame of its own and waits for the
      // service to end the connection, as a server does.
      (void)co_await connection.readSome();
    });
    Trust trust(service.caCertificatePEM());
    IoContextMainActor loop;
    auto client = RelayWebSocketClient::make(loop.executor(), service.webSocketURL("/v1/relay/s1"), 1 << 20);
    // The connection must be up before the read below; a failure here would throw out of the test
    // and not be mistaken for a close.
    loop.run(client->connect(), 30s);
    // Valid or not, a close makes the read fail as a connection error, and only the text tells the
    // two apart.
    auto error = hostileErrorOf([&] { loop.run(client->read(), 30s); });
    EXPECT_EQ(std::string(error.what()), TransportError::connectionFailed(c.valid ? graceful : refused).what());
    // Ends the client before its loop and the service leave scope, as each pass of the loop builds
    // all three anew.
    client->teardown();
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, RelayCloseCodeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

}  // namespace
}  // namespace zanvo
