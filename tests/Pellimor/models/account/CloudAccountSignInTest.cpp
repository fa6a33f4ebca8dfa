/*
 * Runs whole browser sign-ins of a CloudAccountModel against a local account service and a fake
 * web page, then checks session, message, saved item, recorded requests and log. An attempt goes
 * from the start page to the callback location, the POST to sign-in, the save, the published
 * session and the first device list. The tests break this chain at one link with setMode, setEdit,
 * injectFault or failWith and look at how far it got. Models of one test share the fixture's
 * service and item store, so such a setting must be in place before the attempt reaches its link.
 * Where the end comes later, runUntil waits for it.
 */
#include "CloudAccountModelTestSupport.hpp"
#include "LogCapture.hpp"
#include "Pellimor/models/account/CloudDevicesError.hpp"
#include "ZanvoSupport/CancellationError.hpp"
#include "ZanvoSupport/Log.hpp"
#include "ZanvoSupport/Task.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <regex>

namespace pellimor::testing {
namespace {

using Fault = zanvo::testing::AccountServiceDouble::Fault;
const std::string unavailableText = CloudDevicesError::unavailable().what();

// The search goes on behind the inserted text, so the replacement may contain `from`: "?state="
// becomes "?state=x&state=" once and is not found again in its own result. `from` must not be
// empty, or the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The value of the query item `name` of a URL.
std::string queryValue(const std::string& url, const std::string& name) {
  auto parsed = boost::urls::parse_uri(url);
  for (auto param : parsed->params()) {
    // The first of several equal keys wins, so "state=x&state=s" gives "x". Values come back
    // percent-decoded, and a missing item looks the same as an empty one.
    if (param.key == name) return std::string(param.value);
  }
  return {};
}

class CloudAccountSignInTest : public ::testing::Test, public AccountModelFixture {};

// The log's lines as "category: message".
std::vector<std::string> linesOf(const zanvo::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) out.push_back(line.category + ": " + line.message);
  return out;
}

TEST_F(CloudAccountSignInTest, ABrowserSignInSavesTheSessionAndALaterStartRestoresIt) {
  zanvo::testing::LogCapture log;
  service().addDevice("account-1", {"cc03", "Studio", false});
  auto model = makeModel();
  model->beginBrowserSignIn();
  EXPECT_TRUE(model->isSigningIn());
  EXPECT_TRUE(model->hasWebSignIn());

  // The start page: the service's path, the nonce's digest (never the nonce) and the state.
  boost::urls::url start = web_->lastStartURL();
  EXPECT_EQ(start.encoded_path(), "/v1/account/apple-start");
  EXPECT_EQ(web_->lastScheme(), "org.pellimor.Pellimor");
  std::vector<std::string> names;
  for (auto param : start.params()) names.emplace_back(param.key);
  EXPECT_EQ(names, (std::vector<std::string>{"nonce", "state"}));
  const std::regex hex64("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(queryValue(start.buffer(), "nonce"), hex64));
  EXPECT_TRUE(std::regex_match(queryValue(start.buffer(), "state"), hex64));

  // Still signing in until the first device list has been answered.
  bool sawSessionWhileSigningIn = false;
  // The flag is taken inside the notification, since isSigningIn is false again by the time
  // runUntil returns. If the attempt were closed before the session is published, the flag would
  // stay false and the check after the wait would fail.
  auto subscription = model->observers().subscribe([&](CloudAccountModel::Field field) {
    if (field == CloudAccountModel::Field::session && model->session()) sawSessionWhileSigningIn = model->isSigningIn();
  });
  runUntil([&] { return !model->isSigningIn(); });
  EXPECT_TRUE(sawSessionWhileSigningIn);
  ASSERT_TRUE(model->session());
  EXPECT_TRUE(model->hasLoadedDevices());
  EXPECT_EQ(model->devices(), (std::vector<CloudDevice>{{"cc03", "Studio", false}}));
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_FALSE(model->hasWebSignIn());
  EXPECT_TRUE(service().isSessionValid(model->session()->token));

  // The exchange carried the raw nonce, this device's fingerprint, the proof and the state.
  const auto requests = service().requests();
  const auto exchange = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "sign-in"; });
  ASSERT_NE(exchange, requests.end());
  const auto body = nlohmann::json::parse(exchange->body);
  EXPECT_EQ(body["fingerprint"], kViewerFingerprint);
  EXPECT_EQ(body["state"], queryValue(start.buffer(), "state"));
  EXPECT_EQ(body["browserProof"], queryValue(*web_->lastLocation(), "proof"));
  // The digest went out with the start page and the raw nonce with the exchange; hashing the
  // second must give the first, which ties both steps to one attempt.
  EXPECT_EQ(model->hashedSignInNonce(body["nonce"]), queryValue(start.buffer(), "nonce"));
  EXPECT_EQ(exchange->authorization, std::nullopt);

  // The saved item is the session's JSON without an Apple user identifier.
  const auto saved = nlohmann::json::parse(savedJSON());
  EXPECT_EQ(saved, (nlohmann::json{{"token", model->session()->token}, {"expiresAt", model->session()->expiresAt}}));

  // A second model on the same store plays the next start of the program. Its restore is finished
  // only when the device list is there too.
  auto later = makeModel();
  run(later->restoreSessionIfNeeded());
  EXPECT_EQ(later->session(), model->session());
  EXPECT_TRUE(later->hasLoadedDevices());
  EXPECT_EQ(later->devices(), model->devices());
  EXPECT_TRUE(later->didRestoreSession());
  run(later->signOut());

  // No token, nonce, digest, state, proof or fingerprint reached the log.
  std::vector<std::string> secrets = service().secretsSeen();
  secrets.push_back(body["nonce"]);
  secrets.push_back(kViewerFingerprint);
  const auto lines = linesOf(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "CloudAccount: Browser Apple callback scheme=org.pellimor.Pellimor host=account path=/apple "
                      "keys=proof,state"),
            lines.end());
  for (const std::string& line : lines) {
    // Every secret is looked for in every line, whatever the category. The list must hold no empty
    // string, which would be found at position 0 of each line.
    for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

TEST_F(CloudAccountSignInTest, TheCallbackLogNamesOnlyTheSchemeHostPathAndKnownKeys) {
  zanvo::testing::LogCapture log;
  web_->setMode(FakeWebAuth::Mode::hold);
  auto model = makeModel();
  model->beginBrowserSignIn();
  // Scheme and host are logged as received, the unknown path becomes "unexpected", and the unknown
  // key foo is left out together with its value.
  web_->complete("other.app://evil.example/steal?proof=p1&foo=f1&state=s1", std::nullopt);
  runUntil([&] { return !model->isSigningIn(); });
  const auto lines = linesOf(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "CloudAccount: Browser Apple callback scheme=other.app host=evil.example path=unexpected "
                      "keys=proof,state"),
            lines.end());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("p1"), std::string::npos) << line;
    EXPECT_EQ(line.find("s1"), std::string::npos) << line;
    EXPECT_EQ(line.find("foo"), std::string::npos) << line;
  }
}

TEST_F(CloudAccountSignInTest, CallbacksAreJudgedByTargetStateErrorAndProof) {
  // `edit` gets the location as the service wrote it and the attempt's own state. `message` is
  // empty for a success and for a silent end alike, so `signsIn` tells them apart; `exchanges`
  // tells whether the service was asked at all.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& location, const std::string& state)> edit;
    bool signsIn;
    std::optional<std::string> message;
    bool exchanges;
  };
  const auto keep = [](const std::string& location, const std::string&) { return location; };
  // The service writes the query as "?state=S&proof=P". The scheme is compared without regard to
  // case, host and path exactly. Of two states the first counts: "?state=S&proof=P&state=x" signs
  // in, "?state=x&state=S&proof=P" does not. An error with a value ends the attempt even beside a
  // good proof, silently if it is "canceled"; an error without a value is passed over. No rejected
  // callback leads to an exchange.
  const Case cases[] = {
      {"as the service wrote it", keep, true, std::nullopt, true},
      {"scheme lower-cased by the browser",
       [](const std::string& l, const std::string&) { return replaceAll(l, "org.pellimor.Pellimor", "org.pellimor.pellimor"); },
       true, std::nullopt, true},
      {"foreign scheme",
       [](const std::string& l, const std::string&) { return replaceAll(l, "org.pellimor.Pellimor:", "org.other.App:"); },
       false, unavailableText, false},
      {"host in another case", [](const std::string& l, const std::string&) { return replaceAll(l, "//account/", "//Account/"); },
       false, unavailableText, false},
      {"other path", [](const std::string& l, const std::string&) { return replaceAll(l, "/apple?", "/apple/?"); }, false,
       unavailableText, false},
      {"state of an earlier attempt",
       [](const std::string& l, const std::string& s) { return replaceAll(l, s, std::string(64, 'a')); }, false,
       unavailableText, false},
      {"no state", [](const std::string& l, const std::string& s) { return replaceAll(l, "state=" + s + "&", ""); }, false,
       unavailableText, false},
      {"wrong state first", [](const std::string& l, const std::string&) { return replaceAll(l, "?state=", "?state=x&state="); },
       false, unavailableText, false},
      {"right state first", [](const std::string& l, const std::string&) { return l + "&state=x"; }, true, std::nullopt, true},
      {"error canceled", [](const std::string& l, const std::string&) { return l + "&error=canceled"; }, false, std::nullopt,
       false},
      {"other error beside a proof", [](const std::string& l, const std::string&) { return l + "&error=denied"; }, false,
       unavailableText, false},
      {"error without a value", [](const std::string& l, const std::string&) { return l + "&error"; }, true, std::nullopt,
       true},
      {"empty proof",
       [](const std::string& l, const std::string&) { return std::regex_replace(l, std::regex("proof=[0-9a-f]+"), "proof="); },
       false, unavailableText, false},
      {"no proof", [](const std::string& l, const std::string&) { return std::regex_replace(l, std::regex("&proof=[0-9a-f]+"), ""); },
       false, unavailableText, false},
  };
  for (const Case& c : cases) {
    // A new model starts without a session, although an accepted case before it has already saved
    // one in the shared store.
    auto model = makeModel();
    web_->setEdit([&c](const std::string& location) -> std::optional<std::string> {
      return c.edit(location, queryValue(location, "state"));
    });
    const std::size_t exchangesBefore = service().count("POST", "sign-in");
    signIn(*model);
    EXPECT_EQ(model->session().has_value(), c.signsIn) << c.name;
    EXPECT_EQ(model->errorMessage(), c.message) << c.name;
    EXPECT_EQ(service().count("POST", "sign-in") - exchangesBefore, c.exchanges ? 1u : 0u) << c.name;
    EXPECT_FALSE(model->hasWebSignIn()) << c.name;
  }
}

TEST_F(CloudAccountSignInTest, PlatformFailuresEndTheAttemptSilentlyOnlyWhenCancelled) {
  web_->setMode(FakeWebAuth::Mode::hold);
  auto model = makeModel();
  model->beginBrowserSignIn();
  // Of the two held failures, the one flagged true leaves no message and the one flagged false
  // shows the general text. The platform's own wording reaches the user in neither case.
  web_->complete(std::nullopt, WebAuthFailure{true, "WebAuthentication", 1, "The login was canceled."});
  runUntil([&] { return !model->isSigningIn(); });
  EXPECT_EQ(model->errorMessage(), std::nullopt);

  model->beginBrowserSignIn();
  web_->complete(std::nullopt, WebAuthFailure{false, "WebAuthentication", 3, "The page could not be shown."});
  runUntil([&] { return !model->isSigningIn(); });
  EXPECT_EQ(model->errorMessage(), unavailableText);

  // A page that cannot be shown: nothing starts, and the user is told.
  web_->setMode(FakeWebAuth::Mode::refuse);
  // A refused page ends the attempt before beginBrowserSignIn returns, so the checks follow
  // without waiting.
  model->beginBrowserSignIn();
  EXPECT_FALSE(model->isSigningIn());
  EXPECT_FALSE(model->hasWebSignIn());
  EXPECT_EQ(model->errorMessage(), unavailableText);
  EXPECT_EQ(service().count("POST", "sign-in"), 0u);
}

TEST_F(CloudAccountSignInTest, OneAttemptAtATimeAndACancelOrTimeOutEndsItAsACancelledLogin) {
  web_->setMode(FakeWebAuth::Mode::hold);
  auto model = makeModel();
  model->beginBrowserSignIn();
  model->beginBrowserSignIn();
  EXPECT_EQ(web_->startCount(), 1u);

  // The tab was closed: the person cancels, and a late callback finds no attempt.
  const auto location = web_->fetchLocation(web_->lastStartURL());
  // The location is a genuine answer to this attempt's start URL, so the callback below is turned
  // away for coming late and not for a wrong state or proof.
  ASSERT_TRUE(location);
  model->cancelSignIn();
  EXPECT_FALSE(model->isSigningIn());
  EXPECT_TRUE(web_->lastSessionCancelled());
  web_->complete(location, std::nullopt);
  // That nothing happens cannot be awaited, so the late callback gets 200 ms in which a sign-in
  // would show.
  run(zanvo::sleepFor(std::chrono::milliseconds(200)));
  EXPECT_FALSE(model->session());
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_EQ(service().count("POST", "sign-in"), 0u);

  // Nobody comes back at all: the time-out ends it the same way.
  signInTimeout_ = std::chrono::milliseconds(150);
  // The time-out was set before this model is made. The page is still on hold, so those 150 ms are
  // what has to end the attempt.
  auto patient = makeModel();
  patient->beginBrowserSignIn();
  EXPECT_TRUE(patient->isSigningIn());
  runUntil([&] { return !patient->isSigningIn(); });
  EXPECT_TRUE(web_->lastSessionCancelled());
  EXPECT_EQ(patient->errorMessage(), std::nullopt);
}

TEST_F(CloudAccountSignInTest, ARefusedExchangeShowsTheServicesWords) {
  struct Case {
    const char* name;
    std::function<void(Fault&)> edit;
    std::string message;
  };
  // The 403 is shown with the text from its body. A 401 gives the request to sign in, and a 502
  // whose body is not JSON falls back to the general text.
  const Case cases[] = {
      {"refusal with a message", [](Fault& f) { f.status = 403, f.body = R"({"message":"Not this time."})"; },
       "Not this time."},
      {"401", [](Fault& f) { f.status = 401; }, CloudDevicesError::signInRequired().what()},
      {"no readable message", [](Fault& f) { f.status = 502, f.nonJSONBody = true; }, unavailableText},
  };
  for (const Case& c : cases) {
    Fault fault;
    fault.method = "POST";
    fault.path = "sign-in";
    c.edit(fault);
    service().injectFault(fault);
    auto model = makeModel();
    signIn(*model);
    EXPECT_FALSE(model->session()) << c.name;
    EXPECT_EQ(model->errorMessage(), c.message) << c.name;
    EXPECT_EQ(savedJSON(), "") << c.name;
  }
}

TEST_F(CloudAccountSignInTest, ASessionThatCannotBeSavedIsRevokedAndNeverPublished) {
  // The service has already granted the token when the save fails. Because saving comes before
  // publishing, the model can still give the token back with one DELETE, and no device list is
  // asked for with it.
  items_->failWith(zanvo::InMemorySecretItemStore::Operation::update, -25308);
  auto model = makeModel();
  signIn(*model);
  EXPECT_FALSE(model->session());
  EXPECT_EQ(model->errorMessage(), CloudDevicesError::keychain(-25308).what());
  EXPECT_EQ(service().count("DELETE", "session"), 1u);
  EXPECT_EQ(service().count("GET", "devices"), 0u);
}

TEST_F(CloudAccountSignInTest, AnAccountChangeDuringTheExchangeRevokesTheNewToken) {
  // The delay keeps the exchange open for 400 ms, so that signOut falls between the arrival of the
  // request and its answer.
  Fault slow;
  slow.method = "POST";
  slow.path = "sign-in";
  slow.delay = std::chrono::milliseconds(400);
  service().injectFault(slow);
  auto model = makeModel();
  model->beginBrowserSignIn();
  runUntil([&] { return service().count("POST", "sign-in") == 1; });
  run(model->signOut());
  runUntil([&] { return !model->isSigningIn(); });
  EXPECT_FALSE(model->session());
  EXPECT_EQ(savedJSON(), "");
  // No session existed when signOut ran, so the one DELETE belongs to the token that arrived
  // afterwards.
  EXPECT_EQ(service().count("DELETE", "session"), 1u);
  const auto requests = service().requests();
  const auto revoke = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "session"; });
  ASSERT_NE(revoke, requests.end());
  // The first 7 characters are "Bearer "; what follows is the token.
  EXPECT_FALSE(service().isSessionValid(revoke->authorization->substr(7)));
  // Unlike cancelSignIn, which leaves no message, this end shows the cancellation's own text.
  EXPECT_EQ(model->errorMessage(), std::string(zanvo::CancellationError().what()));
}

}  // namespace
}  // namespace pellimor::testing
