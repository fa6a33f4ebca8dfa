/*
 * Sends account calls to a local relay over real connections and checks what each call sends, how
 * answers and failures come back, and how the wait for a code polls. The relay's account service
 * records requests and can be told to answer a matching one differently. A test runs a call on
 * loop_, then compares the recorded request or the Outcome into which outcomeOf sorts the
 * exception. Trusted certificates and the request time-out are process-wide; the fixture puts both
 * back when it ends. The last tests need no service and check decoding, saved sessions and error
 * texts directly.
 */
#include "Pellimor/models/account/CloudDeviceAPI.hpp"

#include "Pellimor/models/account/CloudDevicesError.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/RelayServiceTLS.hpp"
#include "ZanvoTransport/RendezvousHTTP.hpp"
#include "support/relay/RelayServiceDouble.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

namespace pellimor {
namespace {

namespace asio = boost::asio;
using zanvo::testing::AccountServiceDouble;
using zanvo::testing::RelayServiceDouble;
using Fault = AccountServiceDouble::Fault;

// Both sessions belong to one account, so the fingerprint is what tells the host's session from
// the viewer's; the two must differ.
constexpr const char* hostFingerprint = "aa00000000000000000000000000000000000000000000000000000000000001";
constexpr const char* viewerFingerprint = "bb00000000000000000000000000000000000000000000000000000000000002";

// The outcome of one call: nothing, a `CloudDevicesError`, or another failure's type.
struct Outcome {
  std::optional<CloudDevicesError> cloud;
  bool decoding = false;
  bool network = false;
  bool cancelled = false;
};

// An awaitable does not start until the loop runs it, so the call's exceptions surface inside the
// try. The value is dropped, which lets one function serve every T; an exception of another type
// passes through and fails the test.
template <class T>
Outcome outcomeOf(zanvo::IoContextMainActor& loop, asio::awaitable<T> call) {
  Outcome outcome;
  try {
    loop.run([](asio::awaitable<T> inner) -> asio::awaitable<void> { co_await std::move(inner); }(std::move(call)));
  } catch (const CloudDevicesError& e) {
    outcome.cloud = e;
  } catch (const CloudDataError& e) {
    outcome.decoding = e.kind() == CloudDataError::Kind::decoding;
  } catch (const zanvo::RendezvousNetworkError&) {
    outcome.network = true;
  } catch (const zanvo::CancellationError&) {
    outcome.cancelled = true;
  }
  return outcome;
}

// A clock whose sleeps pass at once and move its time on.
struct FakeClock {
  std::chrono::steady_clock::time_point time = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int sleeps = 0;
  // Both functions hold `this`, so the FakeClock must outlive the wait that uses them. Each sleep
  // moves `time` by exactly the duration asked for, so a thirty-second wait takes no real time and
  // its number of reads can be foretold.
  CloudWaitClock clock() {
    return {[this] { return time; },
            [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
              ++sleeps;
              time += d;
              co_return;
            }};
  }
};

// A fault for the next request of `method` to `path`, changed by `edit`.
template <class Edit>
Fault faultOf(std::string method, std::string path, Edit edit) {
  Fault fault;
  fault.method = std::move(method);
  fault.path = std::move(path);
  edit(fault);
  return fault;
}

class CloudDeviceAPITest : public ::testing::Test {
 protected:
  // Calls over TLS need the client to trust the double's own certificate authority. relay_ is a
  // member and so already built when this body runs.
  CloudDeviceAPITest() { zanvo::RelayServiceTLS::useTrustAnchors(relay_.caCertificatePEM()); }
  // A trust anchor or time-out left behind would reach the tests that run afterwards in the same
  // process.
  ~CloudDeviceAPITest() override {
    zanvo::RelayServiceTLS::useSystemTrust();
    CloudDeviceAPI::requestTimeout = std::chrono::seconds(10);
  }

  AccountServiceDouble& service() { return relay_.account(); }
  CloudDeviceAPI client(std::optional<std::string> token) const { return {relay_.baseURL(), std::move(token)}; }
  CloudDeviceAPI hostClient() { return client(service().issueSession("account-1", hostFingerprint)); }
  CloudDeviceAPI viewerClient() { return client(service().issueSession("account-1", viewerFingerprint)); }

  // A request from the viewer to the listed host, as the service holds it.
  boost::uuids::uuid fileRequest(const CloudDeviceAPI& host, const CloudDeviceAPI& viewer) {
    // The host is listed first, because the viewer's request names it by its fingerprint. The list
    // that comes back is not needed.
    loop_.run(host.request<std::vector<CloudConnectRequest>>("host", "PUT", CloudRequestBody{{"name", "Desk"}}));
    return loop_.run(viewer.createConnectionRequest(hostFingerprint));
  }

  RelayServiceDouble relay_;
  zanvo::IoContextMainActor loop_;
};

TEST_F(CloudDeviceAPITest, RequestsCarryTheirPathTokenAndBodyAsWritten) {
  const CloudDeviceAPI signedIn = hostClient();
  const CloudDeviceAPI anonymous = client(std::nullopt);
  // This call has to succeed. The outcomes of the three after it are dropped, since what counts is
  // the request that was sent, even if the service refuses it.
  loop_.run(signedIn.request<std::vector<CloudDevice>>("devices", "GET"));
  // A device identifier is used as received, upper case included.
  (void)outcomeOf(loop_, signedIn.request<Acknowledgment>("devices/AbC%7", "DELETE"));
  (void)outcomeOf(loop_, signedIn.request<Acknowledgment>("", "DELETE"));
  (void)outcomeOf(loop_, anonymous.request<TokenResponse>(
                             "sign-in", "POST", CloudRequestBody{{"browserProof", "p"}, {"state", "s"}}));

  const auto recorded = service().requests();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].target, "/v1/account/devices");
  EXPECT_EQ(recorded[0].authorization, "Bearer " + *signedIn.token);
  EXPECT_EQ(recorded[0].contentType, std::nullopt);
  EXPECT_EQ(recorded[0].body, "");
  // An identifier is taken as plain text, not as already escaped, so the "%" in "AbC%7" becomes
  // "%25". The empty path in the next record adds no slash after /v1/account.
  EXPECT_EQ(recorded[1].target, "/v1/account/devices/AbC%257");
  EXPECT_EQ(recorded[2].target, "/v1/account");
  EXPECT_EQ(recorded[2].method, "DELETE");
  EXPECT_EQ(recorded[3].authorization, std::nullopt);
  EXPECT_EQ(recorded[3].contentType, "application/json");
  EXPECT_EQ(nlohmann::json::parse(recorded[3].body), (nlohmann::json{{"browserProof", "p"}, {"state", "s"}}));
}

TEST_F(CloudDeviceAPITest, PathsJoinBaseURLsWithOneSlashAndLowerCaseRequestIDs) {
  struct Case {
    std::string base;
    std::string path;
    std::string expected;
  };
  // A slash at the end of the base is not doubled, a path in the base is kept and its query is
  // dropped. Space, "#" and "?" in a path are escaped, so an identifier cannot open a query or a
  // fragment.
  const Case cases[] = {
      {"https://relay.example", "", "https://relay.example/v1/account"},
      {"https://relay.example/", "", "https://relay.example/v1/account"},
      {"https://relay.example/api/", "devices/X", "https://relay.example/api/v1/account/devices/X"},
      {"https://relay.example/api?x=1", "host", "https://relay.example/api/v1/account/host"},
      {"https://relay.example", "devices/a b#?", "https://relay.example/v1/account/devices/a%20b%23%3F"},
  };
  for (const Case& c : cases) {
    const CloudDeviceAPI api{boost::urls::url(c.base), std::nullopt};
    EXPECT_EQ(api.urlFor(c.path).buffer(), c.expected) << c.base;
  }

  const CloudDeviceAPI host = hostClient();
  const CloudDeviceAPI viewer = viewerClient();
  const boost::uuids::uuid id = fileRequest(host, viewer);
  // The answer is given before the viewer waits, so the first read already finds the code and the
  // GET count below is exactly 1.
  loop_.run(host.answerConnectionRequest(id, "ABC-234"));
  EXPECT_EQ(loop_.run(viewer.waitForConnectionCode(id)), "ABC-234");
  loop_.run(viewer.closeConnectionRequest(id));
  // The service hands out upper-case identifiers and knows them only in lower case.
  const std::string lower = boost::uuids::to_string(id);
  EXPECT_EQ(service().count("PUT", "requests/" + lower), 1u);
  EXPECT_EQ(service().count("GET", "requests/" + lower), 1u);
  EXPECT_EQ(service().count("DELETE", "requests/" + lower), 1u);
  EXPECT_TRUE(service().connectRequests().empty());
}

TEST_F(CloudDeviceAPITest, StatusRulesTurnAnswersIntoAccountErrors) {
  struct Case {
    const char* name;
    std::function<void(Fault&)> edit;
    std::optional<CloudDevicesError> cloud;
    bool decoding = false;
  };
  // A 401 asks for a new sign-in even when its body has a message. The other error statuses become
  // `denied` if "message" is a string, with that text; an empty body, a body that is not JSON or a
  // message such as 7 gives `unavailable`. A 200 that cannot be read as the expected answer is a
  // decoding failure and no account error.
  const Case cases[] = {
      {"401 with a message", [](Fault& f) { f.status = 401, f.body = R"({"message":"x"})"; },
       CloudDevicesError::signInRequired()},
      {"404 with a message", [](Fault& f) { f.status = 404, f.body = R"({"message":"x"})"; },
       CloudDevicesError::denied("x")},
      {"500 with a message", [](Fault& f) { f.status = 500, f.body = R"({"message":"Try later"})"; },
       CloudDevicesError::denied("Try later")},
      {"500 empty", [](Fault& f) { f.status = 500; }, CloudDevicesError::unavailable()},
      {"500 not JSON", [](Fault& f) { f.status = 500, f.nonJSONBody = true; }, CloudDevicesError::unavailable()},
      {"409 message not a string", [](Fault& f) { f.status = 409, f.body = R"({"message":7})"; },
       CloudDevicesError::unavailable()},
      {"200 without ok", [](Fault& f) { f.status = 200, f.dropOk = true; }, std::nullopt, true},
      {"200 not JSON", [](Fault& f) { f.status = 200, f.nonJSONBody = true; }, std::nullopt, true},
      {"expired token", [](Fault& f) { f.expireToken = true; }, CloudDevicesError::signInRequired()},
  };
  for (const Case& c : cases) {
    const CloudDeviceAPI api = hostClient();
    service().injectFault(faultOf("DELETE", "devices/*", c.edit));
    const Outcome outcome = outcomeOf(loop_, api.request<Acknowledgment>("devices/gone", "DELETE"));
    EXPECT_EQ(outcome.cloud, c.cloud) << c.name;
    EXPECT_EQ(outcome.decoding, c.decoding) << c.name;
  }
  // An address that is not HTTP at all has no answer to judge.
  const CloudDeviceAPI ftp{boost::urls::url("ftp://relay.example"), "t"};
  const Outcome other = outcomeOf(loop_, ftp.request<Acknowledgment>("host", "DELETE"));
  EXPECT_EQ(other.cloud, CloudDevicesError::unavailable());
}

TEST_F(CloudDeviceAPITest, ASlowAnswerEndsWithTheNetworkTimeOutUnchanged) {
  // The service holds its answer for 1500 ms, well past these 600 ms. The limit must be set before
  // the call, and the fixture's destructor restores the usual one.
  CloudDeviceAPI::requestTimeout = std::chrono::milliseconds(600);
  const CloudDeviceAPI api = hostClient();
  service().injectFault(faultOf("GET", "devices", [](Fault& f) { f.delay = std::chrono::milliseconds(1500); }));
  const Outcome outcome = outcomeOf(loop_, api.request<std::vector<CloudDevice>>("devices", "GET"));
  EXPECT_TRUE(outcome.network);
  // The time-out keeps the transport's own type, so a caller can tell it from an answer of the
  // service.
  EXPECT_FALSE(outcome.cloud);
}

TEST_F(CloudDeviceAPITest, TheCodeWaitReadsAtOnceAndGivesUpAfterThirtySeconds) {
  const CloudDeviceAPI host = hostClient();
  const CloudDeviceAPI viewer = viewerClient();

  // A code on the first read: no sleep at all.
  {
    const boost::uuids::uuid id = fileRequest(host, viewer);
    loop_.run(host.answerConnectionRequest(id, "XYZ-789"));
    FakeClock clock;
    EXPECT_EQ(loop_.run(viewer.waitForConnectionCode(id, clock.clock())), "XYZ-789");
    EXPECT_EQ(clock.sleeps, 0);
  }
  // An error is looked at before the code.
  {
    const boost::uuids::uuid id = fileRequest(host, viewer);
    service().injectFault(
        faultOf("GET", "requests/*", [](Fault& f) { f.body = R"({"code":"ABC-234","error":"Busy host"})"; }));
    FakeClock clock;
    // The body holds both members; had the code been looked at first, "ABC-234" would have been
    // returned.
    EXPECT_EQ(outcomeOf(loop_, viewer.waitForConnectionCode(id, clock.clock())).cloud,
              CloudDevicesError::denied("Busy host"));
  }
  // Neither: 38 reads 0.8 s apart, then the time-out.
  {
    const boost::uuids::uuid id = fileRequest(host, viewer);
    const std::string path = "requests/" + boost::uuids::to_string(id);
    FakeClock clock;
    // Read number k starts at 0.8 * (k - 1) seconds: the first at 0, the 38th at 29.6, still
    // inside the thirty. The sleep after it brings the clock to 30.4, past the limit, so there is
    // no 39th read and the sleeps number 38 as well.
    EXPECT_EQ(outcomeOf(loop_, viewer.waitForConnectionCode(id, clock.clock())).cloud,
              CloudDevicesError::connectionTimedOut());
    EXPECT_EQ(service().count("GET", path), 38u);
    EXPECT_EQ(clock.sleeps, 38);
  }
  // A failed read ends the wait with its failure.
  {
    const boost::uuids::uuid id = fileRequest(host, viewer);
    service().injectFault(faultOf("GET", "requests/*", [](Fault& f) { f.status = 401; }));
    FakeClock clock;
    EXPECT_EQ(outcomeOf(loop_, viewer.waitForConnectionCode(id, clock.clock())).cloud,
              CloudDevicesError::signInRequired());
  }
}

TEST_F(CloudDeviceAPITest, CancellingTheWaitDuringItsSleepEndsItWithCancellation) {
  const CloudDeviceAPI host = hostClient();
  const CloudDeviceAPI viewer = viewerClient();
  const boost::uuids::uuid id = fileRequest(host, viewer);
  bool sleeping = false;
  // The sleep reports that it has begun and then lasts an hour, so in this test the wait can end
  // by cancellation alone. The time itself is the real one.
  CloudWaitClock clock{[] { return std::chrono::steady_clock::now(); },
                       [&sleeping](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
                         sleeping = true;
                         co_await zanvo::sleepFor(std::chrono::hours(1));
                       }};
  std::optional<std::string> code;
  // Client, identifier and clock are passed by value and live in the coroutine. `code` is passed
  // by reference and must outlive the task, which is awaited below before the test returns.
  zanvo::Task wait = zanvo::Task::start(
      loop_.executor(), [](CloudDeviceAPI api, boost::uuids::uuid id, CloudWaitClock clock,
                           std::optional<std::string>& out) -> asio::awaitable<void> {
        out = co_await api.waitForConnectionCode(id, std::move(clock));
      }(viewer, id, clock, code));
  loop_.run([](bool& sleeping, zanvo::Task& wait) -> asio::awaitable<void> {
    while (!sleeping) co_await zanvo::sleepFor(std::chrono::milliseconds(5));
    wait.cancel();
    co_await wait.wait();
  }(sleeping, wait));
  EXPECT_TRUE(zanvo::Task::isCancellation(wait.error()));
  EXPECT_FALSE(code);
  EXPECT_EQ(service().count("GET", "requests/*"), 1u);
}

TEST_F(CloudDeviceAPITest, FireAndForgetCallsCompleteWhenTheServiceIsUnreachableAndLogOnce) {
  // A port nobody listens on: bound, then closed.
  uint16_t port = 0;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // after which connections to that port are refused.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  const CloudDeviceAPI api{boost::urls::url("http://127.0.0.1:" + std::to_string(port) + "/"), "secret-token"};
  std::mutex mutex;
  std::vector<zanvo::Logger::Line> lines;
  // The sink writes into locals of this test, so it has to be taken out again before they go. The
  // lock allows for lines logged on another thread, and the category filter keeps unrelated lines
  // out of the count of three.
  zanvo::Logger::setSinkForTesting([&](const zanvo::Logger::Line& line) {
    std::lock_guard lock(mutex);
    if (line.category == "CloudDevices") lines.push_back(line);
  });
  loop_.run(api.revokeSession());
  loop_.run(api.clearHostListing());
  loop_.run(api.closeConnectionRequest(boost::uuids::uuid{}));
  zanvo::Logger::setSinkForTesting(nullptr);

  ASSERT_EQ(lines.size(), 3u);
  // The failure's detail is masked, so neither address nor token can be read in the message.
  EXPECT_EQ(lines[0].message, "Could not revoke the directory session: <private>");
  EXPECT_EQ(lines[0].level, zanvo::LogLevel::defaultLevel);
  EXPECT_EQ(lines[1].message, "Could not clear the host listing: <private>");
  EXPECT_EQ(lines[2].message, "Could not close the device request: <private>");
  EXPECT_EQ(lines[2].level, zanvo::LogLevel::debug);
  for (const auto& line : lines) EXPECT_EQ(line.subsystem, "org.pellimor.Pellimor");
}

TEST(CloudRecordsTest, AnswersDecodeByTheirRequiredMembers) {
  // Unknown members such as "extra" are ignored, but a needed one must have the right type:
  // "online":"yes" throws, and so does an object in place of the list.
  EXPECT_EQ(decodeCloudAnswer<std::vector<CloudDevice>>(R"([{"id":"A","name":"Desk","online":true,"extra":1}])"),
            (std::vector<CloudDevice>{{"A", "Desk", true}}));
  EXPECT_THROW(decodeCloudAnswer<std::vector<CloudDevice>>(R"([{"id":"A","name":"Desk","online":"yes"}])"),
               CloudDataError);
  EXPECT_THROW(decodeCloudAnswer<std::vector<CloudDevice>>(R"({"id":"A"})"), CloudDataError);
  // A null `code` reads as no code, whereas the number 5 below is refused. An upper-case
  // identifier is accepted and can be written in lower case; one without dashes is refused.
  const auto requests = decodeCloudAnswer<std::vector<CloudConnectRequest>>(
      R"([{"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","viewerFingerprint":"v","isPrepared":false,"code":null}])");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(lowercaseUUID(requests[0].id), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_FALSE(requests[0].code);
  EXPECT_THROW(decodeCloudAnswer<ConnectionResponse>(R"({"id":"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"})"), CloudDataError);
  EXPECT_THROW(decodeCloudAnswer<CloudRequestState>(R"({"code":5})"), CloudDataError);
  EXPECT_EQ(decodeCloudAnswer<TokenResponse>(R"({"token":"t","expiresAt":17.5})").expiresAt, 17.5);

  // Without an Apple user identifier the key is left out of the JSON altogether, and both forms
  // must survive writing and reading unchanged.
  const CloudAccountSession session{"t", 100.25, std::nullopt};
  EXPECT_EQ(nlohmann::json::parse(session.toJSON()), (nlohmann::json{{"token", "t"}, {"expiresAt", 100.25}}));
  EXPECT_EQ(CloudAccountSession::fromJSON(session.toJSON()), session);
  const CloudAccountSession apple{"t", 1, "user.1"};
  EXPECT_EQ(CloudAccountSession::fromJSON(apple.toJSON()), apple);
  EXPECT_THROW(CloudAccountSession::fromJSON(R"({"token":"t"})"), CloudDataError);
  // The byte 0xff never occurs in UTF-8 and cannot go into JSON; the failure comes out as a
  // CloudDataError.
  EXPECT_THROW(encodeCloudBody({{"name", std::string("\xff")}}), CloudDataError);
  // Characters are counted, not bytes: é takes two bytes but counts once, so 2 characters are 3
  // bytes here and the cut does not split it.
  EXPECT_EQ(prefixOfCharacters("a\xc3\xa9z", 2), "a\xc3\xa9");
}

TEST(CloudDevicesErrorTest, TextsAreTheUsersAndEqualityIsCaseAndPayload) {
  // The status given to `keychain` does not show in the text, yet it counts when two errors are
  // compared, as the last lines check.
  EXPECT_STREQ(CloudDevicesError::keychain(-25293).what(), "Pellimor couldn\u2019t save your sign-in on this device.");
  EXPECT_STREQ(CloudDevicesError::signInRequired().what(), "Sign in with Apple to continue.");
  EXPECT_STREQ(CloudDevicesError::unavailable().what(), "Couldn\u2019t reach your devices. Try again in a moment.");
  EXPECT_STREQ(CloudDevicesError::connectionTimedOut().what(),
               "This Mac couldn\u2019t answer in time. Check that it\u2019s awake and try again.");
  EXPECT_STREQ(CloudDevicesError::denied("No.").what(), "No.");
  EXPECT_NE(CloudDevicesError::keychain(1), CloudDevicesError::keychain(2));
  EXPECT_NE(CloudDevicesError::denied("a"), CloudDevicesError::denied("b"));
}

}  // namespace
}  // namespace pellimor
