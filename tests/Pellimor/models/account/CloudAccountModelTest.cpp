/*
 * Drives a CloudAccountModel against a local account service double and an in-memory secret store,
 * through restore, listing, forgetting, account deletion, sign-out and the request for a
 * connection code. The usual path is to save a session item, build a model with makeModel and let
 * restoreSessionIfNeeded pick the item up. Results are read from the model as well as from the
 * service's request log and the store. Model and test share one loop, so work that must overlap is
 * started as a Task and watched with runUntil. One test uses SecretServiceItemStore in place of
 * the in-memory store.
 */
#include "CloudAccountModelTestSupport.hpp"
#include "Pellimor/models/account/CloudAccountSettings.hpp"
#include "Pellimor/models/account/CloudDevicesError.hpp"
#include "SecretServiceSession.hpp"
#include "ZanvoIdentity/SecretServiceItemStore.hpp"
#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <nlohmann/json.hpp>

namespace pellimor::testing {
namespace {

using Fault = zanvo::testing::AccountServiceDouble::Fault;
using Operation = zanvo::InMemorySecretItemStore::Operation;

// Method and path are set before `edit` runs, so the callback adds just what the test is about,
// such as a status or a delay.
Fault faultOf(std::string method, std::string path, const std::function<void(Fault&)>& edit) {
  Fault fault;
  fault.method = std::move(method);
  fault.path = std::move(path);
  edit(fault);
  return fault;
}

// Fractional seconds since 1970, the unit that expiresAt and the fixture's now_ share.
double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Adds the starting states to the fixture. saveSession touches the service and the store alone; a
// model learns of the session when it restores.
class CloudAccountModelTest : public ::testing::Test, public AccountModelFixture {
 protected:
  // A session the service knows, saved as a sign-in would have saved it.
  CloudAccountSession saveSession(const std::string& account = "account-1", std::optional<double> expiresAt = {},
                                  std::optional<std::string> appleUserID = {}) {
    // The token has to come from the service, or the model's later requests and isSessionValid
    // would not know it. Without expiresAt the session lasts an hour by the system clock, so a
    // test that sets now_ to small numbers must pass its own expiry.
    const std::string token = service().issueSession(account, kViewerFingerprint);
    CloudAccountSession session{token, expiresAt.value_or(systemNow() + 3600), std::move(appleUserID)};
    const std::string json = session.toJSON();
    items_->putItem(kItemService, itemAccount(), zanvo::Bytes(json.begin(), json.end()));
    return session;
  }

  // Restoring also loads the device list, so devices must be added to the service before this call
  // to show up in devices(). The check is an EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value.
  std::unique_ptr<CloudAccountModel> signedInModel(const std::string& account = "account-1") {
    saveSession(account);
    auto model = makeModel();
    run(model->restoreSessionIfNeeded());
    EXPECT_TRUE(model->session());
    return model;
  }
};

// The expiry itself counts as expired: with expiresAt 1001 the model hands out a client at 1000
// and none at 1001.
TEST_F(CloudAccountModelTest, ASessionExpiringNowGivesNoClient) {
  double clock = 1000;
  now_ = [&clock] { return clock; };
  saveSession("account-1", 1001);
  auto model = makeModel();
  run(model->restoreSessionIfNeeded());
  ASSERT_TRUE(model->api());
  EXPECT_EQ(*model->api()->token, model->session()->token);
  clock = 1001;
  EXPECT_FALSE(model->api());
  EXPECT_TRUE(model->session());  // kept until a sign-out or a new sign-in
  // Nothing is asked of the service with an expired session.
  const std::size_t before = service().requests().size();
  // The two calls differ without a usable session: refreshDevices returns quietly, deleteAccount
  // throws.
  run(model->refreshDevices());
  // The wrapping coroutine drops the optional note that deleteAccount returns, since run takes an
  // awaitable without a result.
  EXPECT_THROW(run([](CloudAccountModel& m) -> boost::asio::awaitable<void> { co_await m.deleteAccount(); }(*model)),
               CloudDevicesError);
  EXPECT_EQ(service().requests().size(), before);
}

// The list answer is held back for 1.5 s while the session goes away. The first round ends signed
// out, the second signed in to another account, whose list must not be replaced by the late one.
TEST_F(CloudAccountModelTest, ListAnswersForASessionThatWentAreDropped) {
  service().addDevice("account-1", {"d1", "Desk", true});
  service().addDevice("account-2", {"d2", "Other", false});
  for (const bool switchAccount : {false, true}) {
    auto model = signedInModel();
    // Restoring has already asked for the list, so the count is taken here and the wait below
    // looks for one request more.
    const std::size_t listsBefore = service().count("GET", "devices");
    // Injected after signedInModel, because the list request made during the restore would
    // otherwise take the fault.
    service().injectFault(faultOf("GET", "devices", [](Fault& f) { f.delay = std::chrono::milliseconds(1500); }));
    zanvo::Task refresh = zanvo::Task::start(loop_.executor(), model->refreshDevices());
    // The sign-out must come after the request has reached the service; earlier, there would be no
    // answer on its way to drop.
    runUntil([&] { return service().count("GET", "devices") > listsBefore; });
    run(model->signOut());
    if (switchAccount) {
      service().setSignInAccount("account-2");
      signIn(*model);
      ASSERT_TRUE(model->session());
    }
    // Lets the delayed answer arrive and be handled before the list is checked.
    run(refresh.wait());
    if (switchAccount) {
      EXPECT_EQ(model->devices(), (std::vector<CloudDevice>{{"d2", "Other", false}}));
      service().setSignInAccount("account-1");
    } else {
      EXPECT_TRUE(model->devices().empty());
      EXPECT_FALSE(model->hasLoadedDevices());
    }
  }
}

// A 401 on the list means the session is no longer accepted, so the model drops the session, the
// list and the saved item together and leaves a message.
TEST_F(CloudAccountModelTest, A401OnTheListSignsOutAndSaysSo) {
  service().addDevice("account-1", {"d1", "Desk", false});
  auto model = signedInModel();
  ASSERT_TRUE(model->hasLoadedDevices());
  service().injectFault(faultOf("GET", "devices", [](Fault& f) { f.status = 401; }));
  run(model->refreshDevices());
  EXPECT_FALSE(model->session());
  EXPECT_FALSE(model->hasLoadedDevices());
  EXPECT_TRUE(model->devices().empty());
  EXPECT_EQ(model->errorMessage(), "Sign in with Apple to continue.");
  EXPECT_EQ(savedJSON(), "");
}

TEST_F(CloudAccountModelTest, OtherListFailuresKeepTheLastListBesideTheMessage) {
  service().addDevice("account-1", {"d1", "Desk", false});
  auto model = signedInModel();
  // The message shown is the one in the answer's JSON body.
  service().injectFault(faultOf("GET", "devices", [](Fault& f) { f.status = 500, f.body = R"({"message":"Busy"})"; }));
  run(model->refreshDevices());
  EXPECT_EQ(model->errorMessage(), "Busy");
  EXPECT_EQ(model->devices().size(), 1u);
  EXPECT_TRUE(model->hasLoadedDevices());
  // The fault applied to one request, so this refresh succeeds and clears the message.
  run(model->refreshDevices());
  EXPECT_EQ(model->errorMessage(), std::nullopt);
}

TEST_F(CloudAccountModelTest, OnlyOfflineDevicesAreForgotten) {
  service().addDevice("account-1", {"On", "Desk", true});
  service().addDevice("account-1", {"Off", "Old laptop", false});
  auto model = signedInModel();
  const std::size_t before = service().requests().size();
  // An online device is turned down inside the model: the request count stays the same.
  run(model->forgetDevice({"On", "Desk", true}));
  EXPECT_EQ(service().requests().size(), before);
  run(model->forgetDevice({"Off", "Old laptop", false}));
  EXPECT_EQ(service().count("DELETE", "devices/Off"), 1u);
  EXPECT_EQ(model->devices(), (std::vector<CloudDevice>{{"On", "Desk", true}}));
  // A refusal, even a 401, only shows its text.
  service().injectFault(faultOf("DELETE", "devices/*", [](Fault& f) { f.status = 401; }));
  // This device is not in the list, yet the request is sent, because the model goes by the online
  // flag of the value it is given. Unlike a 401 on the list, this one leaves the session in place.
  run(model->forgetDevice({"Gone", "x", false}));
  EXPECT_EQ(model->errorMessage(), "Sign in with Apple to continue.");
  EXPECT_TRUE(model->session());
}

// No returned note means that the service's account and the local item are both gone. When just
// the local part fails, the deletion still counts as done and the failure comes back as a note,
// not as an exception.
TEST_F(CloudAccountModelTest, DeletingTheAccountClearsThisDeviceUnlessTheSessionChanged) {
  auto model = signedInModel();
  const std::string token = model->session()->token;
  EXPECT_EQ(loop_.run(model->deleteAccount()), std::nullopt);
  EXPECT_FALSE(model->session());
  EXPECT_EQ(savedJSON(), "");
  // The empty path is the account itself.
  EXPECT_EQ(service().count("DELETE", ""), 1u);
  EXPECT_FALSE(service().isSessionValid(token));

  // The item cannot be deleted: the note, and the next restore deletes it.
  auto stubborn = signedInModel();
  items_->failWith(Operation::remove, -25293);
  EXPECT_EQ(loop_.run(stubborn->deleteAccount()), std::string(CloudAccountModel::deletedAccountKeychainNote));
  EXPECT_FALSE(stubborn->session());
  items_->failWith(Operation::remove, std::nullopt);
  // A second model over the same store and settings file stands for the next start of the program.
  auto next = makeModel();
  run(next->restoreSessionIfNeeded());
  EXPECT_FALSE(next->session());
  EXPECT_EQ(savedJSON(), "");
}

// The item is removed even though the model holds no session, because one could still be saved
// from earlier. The service has nothing to revoke, and the account generation still moves.
TEST_F(CloudAccountModelTest, SignOutWithoutASessionDeletesTheItemAndRevokesNothing) {
  auto model = makeModel();
  run(model->signOut());
  EXPECT_EQ(items_->callCount(Operation::remove), 1u);
  EXPECT_EQ(model->errorMessage(), std::nullopt);
  EXPECT_EQ(service().count("DELETE", "session"), 0u);
  EXPECT_EQ(model->accountGeneration(), 1u);
}

// The service's session is revoked although the item stays behind. The settings file then carries
// the pending deletion over to the next model.
TEST_F(CloudAccountModelTest, ASignOutThatCannotDeleteTheItemSaysSoAndTheNextRestoreDeletesIt) {
  auto model = signedInModel();
  const std::string token = model->session()->token;
  items_->failWith(Operation::remove, -25293);
  run(model->signOut());
  EXPECT_FALSE(model->session());
  EXPECT_EQ(model->errorMessage(), std::string(CloudAccountModel::signOutKeychainNote));
  EXPECT_FALSE(service().isSessionValid(token));
  EXPECT_NE(savedJSON(), "");
  // The same path that makeModel gives the model; a new CloudAccountSettings on it sees what the
  // model wrote to disk.
  const auto settingsFile = settings_.path() / "config" / "settings.json";
  EXPECT_TRUE(CloudAccountSettings(settingsFile).isDeletionPending(itemAccount()));

  // The next start deletes the item instead of restoring it; while the
  // deletion still fails, it fails the restore, which runs again.
  auto next = makeModel();
  run(next->restoreSessionIfNeeded());
  EXPECT_FALSE(next->session());
  // Not counting as restored is what lets the second call below try again on the same model.
  EXPECT_FALSE(next->didRestoreSession());
  items_->failWith(Operation::remove, std::nullopt);
  run(next->restoreSessionIfNeeded());
  EXPECT_FALSE(next->session());
  EXPECT_EQ(savedJSON(), "");
  EXPECT_FALSE(CloudAccountSettings(settingsFile).isDeletionPending(itemAccount()));
  // The pending deletion is looked up before the item is read. If a restore read first, the count
  // here would be above 1.
  EXPECT_EQ(items_->callCount(Operation::read), 1u);  // only the first model's restore read it
}

// Deletion marks are kept by item account, so marking session-x says nothing about session-y, and
// the unrelated "theme" entry must survive the write.
TEST_F(CloudAccountModelTest, TheSettingsFileKeepsWhatElseItHolds) {
  const auto file = settings_.path() / "settings.json";
  {
    // The block closes the stream, so the text is on disk before the settings read it.
    std::ofstream out(file);
    out << R"({"theme":"dark"})";
  }
  CloudAccountSettings settings(file);
  EXPECT_TRUE(settings.setDeletionPending("session-x", true));
  EXPECT_TRUE(settings.isDeletionPending("session-x"));
  EXPECT_FALSE(settings.isDeletionPending("session-y"));
  std::ifstream in(file);
  const auto json = nlohmann::json::parse(in);
  EXPECT_EQ(json["theme"], "dark");
  EXPECT_TRUE(settings.setDeletionPending("session-x", false));
  EXPECT_FALSE(settings.isDeletionPending("session-x"));
  {
    std::ofstream out(file);
    out << "not json";
  }
  // With a file that cannot be parsed, the mark is reported as not saved.
  EXPECT_FALSE(settings.setDeletionPending("session-x", true));
}

// A restore that ends without a failure is final, even when it found nothing: a second call reads
// nothing, so the read count stays 1. After a failure the second call reads again and the count is
// 2.
TEST_F(CloudAccountModelTest, RestoreRunsOnceAndAgainOnlyAfterAFailure) {
  struct Case {
    const char* name;
    std::function<void(AccountModelFixture&)> arrange;
    bool published;
    std::optional<std::string> message;
    bool retried;
    bool itemKept;
  };
  // Built from status 0 but expected for -25308 as well, so the text must not depend on the
  // status.
  const std::string keychainText = CloudDevicesError::keychain(0).what();
  const Case cases[] = {
      {"nothing saved", [](AccountModelFixture&) {}, false, std::nullopt, false, false},
      {"unreadable JSON",
       [](AccountModelFixture& f) { f.items_->putItem(kItemService, f.itemAccount(), zanvo::Bytes{'{', 'x'}); }, false,
       std::string(CloudDataError(CloudDataError::Kind::decoding).what()), true, true},
      {"read refused",
       [](AccountModelFixture& f) { f.items_->failWith(Operation::read, -25308); }, false, keychainText, true, false},
      {"read without data",
       [](AccountModelFixture& f) { f.items_->failWith(Operation::read, 0); }, false, keychainText, true, false},
  };
  for (const Case& c : cases) {
    // A new store for each case, so that read counts start at zero and no item or failure carries
    // over.
    items_ = std::make_shared<zanvo::InMemorySecretItemStore>();
    c.arrange(*this);
    auto model = makeModel();
    run(model->restoreSessionIfNeeded());
    EXPECT_EQ(model->session().has_value(), c.published) << c.name;
    EXPECT_EQ(model->errorMessage(), c.message) << c.name;
    EXPECT_EQ(model->didRestoreSession(), !c.retried) << c.name;
    run(model->restoreSessionIfNeeded());
    EXPECT_EQ(items_->callCount(Operation::read), c.retried ? 2u : 1u) << c.name;
    // An item that could not be decoded is left in the store; the failed restore does not delete
    // it.
    EXPECT_EQ(items_->item(kItemService, itemAccount()).has_value(), c.itemKept) << c.name;
  }
}

// Expired and revoked sessions both disappear with their item and without a message, and since
// neither is a failure, the restore counts as done.
TEST_F(CloudAccountModelTest, RestoreDropsExpiredAndUnauthorizedSessions) {
  double clock = systemNow();
  now_ = [&clock] { return clock; };
  // Expired at exactly now: deleted, no message.
  saveSession("account-1", clock);
  auto expired = makeModel();
  run(expired->restoreSessionIfNeeded());
  EXPECT_FALSE(expired->session());
  EXPECT_EQ(savedJSON(), "");
  EXPECT_EQ(expired->errorMessage(), std::nullopt);
  EXPECT_TRUE(expired->didRestoreSession());

  // An Apple user identifier is asked about; only "authorized" is published.
  std::vector<std::string> asked;
  // Captured by reference below, so a later change to `answer` also reaches models made before it.
  // The callback itself must be set before makeModel, which copies it.
  CloudCredentialState answer = CloudCredentialState::authorized;
  credentialState_ = [&](std::string user) -> boost::asio::awaitable<CloudCredentialState> {
    asked.push_back(user);
    co_return answer;
  };
  saveSession("account-1", clock + 60, "user.7");
  auto authorized = makeModel();
  run(authorized->restoreSessionIfNeeded());
  EXPECT_TRUE(authorized->session());
  EXPECT_EQ(asked, std::vector<std::string>{"user.7"});

  // A refused session is ended on both sides: the item is deleted and the token is revoked at the
  // service.
  answer = CloudCredentialState::revoked;
  const CloudAccountSession revoked = saveSession("account-1", clock + 60, "user.8");
  auto refused = makeModel();
  run(refused->restoreSessionIfNeeded());
  EXPECT_FALSE(refused->session());
  EXPECT_EQ(savedJSON(), "");
  EXPECT_FALSE(service().isSessionValid(revoked.token));
  EXPECT_EQ(refused->errorMessage(), std::nullopt);

  // Without a session, no credential question at all.
  asked.clear();
  // No user identifier is saved this time. `answer` is still revoked, so a session that gets
  // published shows that nobody asked.
  saveSession("account-1", clock + 60);
  auto plain = makeModel();
  run(plain->restoreSessionIfNeeded());
  EXPECT_TRUE(plain->session());
  EXPECT_TRUE(asked.empty());
}

TEST_F(CloudAccountModelTest, KeepDevicesRefreshedRestoresThenPollsUntilCancelled) {
  saveSession();
  auto model = makeModel();
  zanvo::Task loop = zanvo::Task::start(loop_.executor(), model->keepDevicesRefreshed());
  // The restore's own list request and the loop's first one follow each other at once.
  runUntil([&] { return service().count("GET", "devices") >= 2; });
  // Long enough for a wrongly immediate third request to show, and far shorter than the polling
  // interval.
  run(zanvo::sleepFor(std::chrono::milliseconds(300)));
  EXPECT_EQ(service().count("GET", "devices"), 2u);  // the next one waits 8 s
  loop.cancel();
  run(loop.wait());
  EXPECT_FALSE(loop.isRunning());
  EXPECT_EQ(service().count("GET", "devices"), 2u);
}

// Runs one item through its whole life and records the status of each step. The callback just
// builds a string; the comparison is made afterwards in the test itself.
TEST(CloudAccountSecretServiceTest, TheSessionItemLivesInTheRealSecretService) {
  zanvo::testing::SecretServiceSession session;
  if (!session.ready()) return;
  const std::string account = "session-" + std::string(kViewerFingerprint);
  const std::string result = session.runAsNewProcess([&] {
    zanvo::SecretServiceItemStore store;
    std::string out;
    const std::string first = R"({"token":"a","expiresAt":1})", second = R"({"token":"b","expiresAt":2})";
    const auto bytes = [](const std::string& s) { return zanvo::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    out += std::to_string(store.read(kItemService, account).status) + " ";
    out += std::to_string(store.update(kItemService, account, bytes(first))) + " ";
    out += std::to_string(store.add(kItemService, account, bytes(first))) + " ";
    out += std::to_string(store.add(kItemService, account, bytes(first))) + " ";
    out += std::to_string(store.update(kItemService, account, bytes(second))) + " ";
    const auto found = store.read(kItemService, account);
    out += std::to_string(found.status) + " ";
    // Adds the stored text between the statuses, so a read without an item would shorten the
    // result and fail the comparison.
    if (found.item) out += std::string(reinterpret_cast<const char*>(found.item->view().data()), found.item->size()) + " ";
    out += std::to_string(store.remove(kItemService, account)) + " ";
    out += std::to_string(store.remove(kItemService, account));
    return out;
  });
  // In order: read and update without an item give -25300, add gives 0, a second add -25299,
  // update 0, read 0 with the second JSON, remove 0, and a repeated remove -25300 again.
  EXPECT_EQ(result, R"(-25300 -25300 0 -25299 0 0 {"token":"b","expiresAt":2} 0 -25300)");
}

}  // namespace
}  // namespace pellimor::testing

namespace pellimor::testing {
namespace {

// Both sides of a connection on one account: the host is a bare API client, the viewer a complete
// model. Each has its own token, issued for its own fingerprint.
class DeviceConnectionCodeTest : public ::testing::Test, public AccountModelFixture {
 protected:
  // The host of the account listed under an upper-case fingerprint, and a viewer model signed in.
  void SetUp() override {
    hostToken = service().issueSession("account-1", hostID);
    host = CloudDeviceAPI{relay_.baseURL(), hostToken};
    // The client is passed by value, so the coroutine owns its copy. The PUT announces the host by
    // name; the list of requests it returns is not needed here.
    run([](CloudDeviceAPI api) -> boost::asio::awaitable<void> {
      CloudRequestBody body;
      body.emplace("name", "Desk");
      co_await api.request<std::vector<CloudConnectRequest>>("host", "PUT", std::move(body));
    }(host));
    viewer = makeModel();
    const std::string token = service().issueSession("account-1", kViewerFingerprint);
    const std::string json = CloudAccountSession{token, systemNow() + 3600, std::nullopt}.toJSON();
    // Must be saved before the restore below, which is how the viewer gets the session that api()
    // needs.
    items_->putItem(kItemService, itemAccount(), zanvo::Bytes(json.begin(), json.end()));
    run(viewer->restoreSessionIfNeeded());
  }

  // The host answers the first pending request with `code` (or `error`).
  void answerFromHost(std::optional<std::string> code, std::optional<std::string> error = {}) {
    // The viewer files its request from a Task on the same loop, so it may not be there yet, and
    // front() needs a non-empty list.
    runUntil([&] { return !service().connectRequests().empty(); });
    const auto id = *parseCloudUUID(service().connectRequests().front().id);
    // The failure first: a viewer that read the code alone would go on to join.
    if (error) run(host.publishConnectionFailure(id, *error));
    if (code) run(host.answerConnectionRequest(id, *code));
  }

  const std::string hostID = "AA00000000000000000000000000000000000000000000000000000000000001";
  std::string hostToken;
  CloudDeviceAPI host;
  std::unique_ptr<CloudAccountModel> viewer;
};

// A filed request is closed exactly once, whether the join works, the join throws or the host
// reports a failure. A request that was refused was never filed, so no DELETE may follow.
TEST_F(DeviceConnectionCodeTest, EachOutcomeClosesTheRequestOnceAndOnlyWhenOneWasFiled) {
  struct Case {
    const char* name;
    std::optional<std::string> code;
    std::optional<std::string> error;
    bool connectFails;
    bool createFails;
    std::string failure;
  };
  const Case cases[] = {
      {"joined", "ABC-234", std::nullopt, false, false, ""},
      {"relay join fails", "ABC-234", std::nullopt, true, false, "relay down"},
      {"host failure beside a code", "ABC-234", "Another viewer is connecting.", false, false,
       "Another viewer is connecting."},
      {"request refused", std::nullopt, std::nullopt, false, true, "Sign in with Apple to continue."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 401 meets the POST that files the request. The host step is skipped for this case, as it
    // would wait for a request that does not come.
    if (c.createFails) {
      Fault fault;
      fault.method = "POST";
      fault.path = "requests";
      fault.status = 401;
      service().injectFault(fault);
    }
    std::vector<std::string> joined;
    CloudAccountModel::RelayConnect connect = [&joined, &c](boost::urls::url base, std::string code,
                                                            std::string fingerprint) -> boost::asio::awaitable<void> {
      // Recorded before the throw, so a failing join still shows what it was called with.
      joined.push_back(std::string(base.buffer()) + " " + code + " " + fingerprint);
      if (c.connectFails) throw std::runtime_error("relay down");
      co_return;
    };
    // The service's log runs on through all cases, so each one is measured as a difference.
    const std::size_t closesBefore = service().count("DELETE", "requests/*");
    zanvo::Task attempt = zanvo::Task::start(
        loop_.executor(), viewer->requestConnectionCode({hostID, "Desk", true}, *viewer->api(), connect));
    if (!c.createFails) answerFromHost(c.code, c.error);
    run(attempt.wait());
    // The close may still be under way when the attempt ends. The extra 100 ms afterwards gives a
    // second DELETE time to show up in the count.
    runUntil([&] { return service().connectRequests().empty(); });
    run(zanvo::sleepFor(std::chrono::milliseconds(100)));
    EXPECT_EQ(service().count("DELETE", "requests/*") - closesBefore, c.createFails ? 0u : 1u) << c.name;
    std::string failure;
    try {
      // The Task keeps the exception, and rethrowing it is the way to its text. An empty string
      // stands for an attempt without an error.
      if (attempt.error()) std::rethrow_exception(attempt.error());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, c.failure) << c.name;
    if (!c.error && !c.createFails) {
      // The device's identifier as received at the service, in lower case for the relay.
      EXPECT_EQ(joined, std::vector<std::string>{std::string(relay_.baseURL().buffer()) + " ABC-234 " +
                                                 "aa00000000000000000000000000000000000000000000000000000000000001"})
          << c.name;
      EXPECT_EQ(service().connectRequests().size(), 0u);
    } else {
      // With a host failure the relay must not be called, even though a code was there too.
      EXPECT_TRUE(joined.empty()) << c.name;
    }
  }
  // A local copy, so that begin and end belong to the same container. The first POST comes from
  // the "joined" case and must carry the identifier in upper case, as the service listed it.
  const auto requests = service().requests();
  EXPECT_EQ(nlohmann::json::parse(std::find_if(requests.begin(), requests.end(), [](const auto& r) {
                                    return r.method == "POST" && r.path == "requests";
                                  })->body)["hostID"],
            hostID);
}

// Closing the request must survive the cancellation of the coroutine that filed it.
TEST_F(DeviceConnectionCodeTest, CancellingTheAttemptDuringTheWaitStillClosesTheRequest) {
  CloudAccountModel::RelayConnect connect = [](boost::urls::url, std::string, std::string) -> boost::asio::awaitable<void> {
    co_return;
  };
  zanvo::Task attempt = zanvo::Task::start(
      loop_.executor(), viewer->requestConnectionCode({hostID, "Desk", true}, *viewer->api(), connect));
  // The first GET shows that the request is filed and the viewer is waiting for an answer; the
  // host gives none, so the attempt cannot end by itself.
  runUntil([&] { return service().count("GET", "requests/*") >= 1; });
  attempt.cancel();
  run(attempt.wait());
  EXPECT_TRUE(zanvo::Task::isCancellation(attempt.error()));
  // The DELETE may arrive after the Task has ended, so it is waited for.
  runUntil([&] { return service().count("DELETE", "requests/*") == 1; });
  EXPECT_TRUE(service().connectRequests().empty());
}

}  // namespace
}  // namespace pellimor::testing
