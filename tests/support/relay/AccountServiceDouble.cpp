/*
 * Plays the account service in memory. `handle` is the way in for requests: it records the
 * request, picks at most one matching fault, splits the path and passes the request to the sign-in
 * steps or, with a live session, to `State::route`; the fault then reshapes the answer. Sign-in
 * takes two calls: `appleStart` stores a one-use proof, and `signIn` trades it for a session
 * token. What they share sits in `State` behind one mutex, which the public methods lock and the
 * `State` methods expect to be held already.
 */
#include "support/relay/AccountServiceDouble.hpp"

#include "Pellimor/models/account/CloudSignInLabel.hpp"
#include "ZanvoIdentity/ZanvoCoreConstants.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

using json = nlohmann::json;

namespace zanvo::testing {

namespace {

std::string randomHex(std::size_t length) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 15);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += "0123456789abcdef"[pick(generator)];
  return text;
}

// Joins 32 random hex digits as 8-4-4-4-12, with the digits at 12 and 16 (from 0) replaced by the
// fixed 4 and a that mark a random (version 4) UUID. The result is lower case, the form in which
// requests are stored and looked up.
std::string randomUUID() {
  std::string hex = randomHex(32);
  std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-a" + hex.substr(17, 3) +
                   "-" + hex.substr(20, 12);
  return id;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Gives 64 lower-case digits, the high half of each byte first: 0xAF becomes "af". The sign-in
// compares them exactly, so a digest in upper case does not match.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (unsigned char byte : digest) {
    out += "0123456789abcdef"[byte >> 4];
    out += "0123456789abcdef"[byte & 15];
  }
  return out;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return pattern == path;
}

AccountServiceDouble::Answer reply(unsigned status, const json& body) { return {status, body.dump(), {}, {}}; }
AccountServiceDouble::Answer refuse(unsigned status, const std::string& message) {
  return reply(status, json{{"message", message}});
}
const json ok{{"ok", true}};

struct Session {
  std::string account;
  std::string fingerprint;
  double expiresAt = 0;
  bool revoked = false;
};

// What a sign-in start leaves for the exchange: the digest and state that the later request must
// reproduce, and the account chosen at the start, so a later `setSignInAccount` does not change a
// sign-in under way.
struct PendingProof {
  std::string digest;
  std::string state;
  std::string account;
};

// `listed` is what the host last said, `lastSeen` the time of its last listing; `devicesOf` needs
// both to call it online. The steady clock keeps changes of the system time out of this.
struct HostListing {
  std::string account;
  std::string name;
  bool listed = false;
  std::chrono::steady_clock::time_point lastSeen;
};

}  // namespace

// The methods here take no lock themselves. The mutex is not recursive, so their caller must hold
// it and they must not call back into the public methods.
struct AccountServiceDouble::State {
  mutable std::mutex mutex;
  std::vector<Fault> faults;
  std::vector<Recorded> recorded;
  std::vector<std::string> secrets;
  std::string signInAccount = "account-1";
  std::optional<std::string> nextCallbackError;
  std::chrono::seconds lifetime = std::chrono::hours(1);
  std::map<std::string, Session> sessions;
  std::map<std::string, PendingProof> proofs;
  std::map<std::string, HostListing> hosts;  // by fingerprint
  std::map<std::string, std::vector<Device>> extraDevices;
  std::vector<ConnectRequest> connectRequests;
  std::set<std::string> deletedAccounts;

  std::string newSession(const std::string& account, const std::string& fingerprint, std::chrono::seconds life) {
    const std::string token = randomHex(48);
    sessions[token] = {account, fingerprint, nowSeconds() + static_cast<double>(life.count()), false};
    secrets.push_back(token);
    return token;
  }

  // Gives null for a missing header, another scheme, and an unknown, revoked or expired token, so
  // callers need just one check. The pointer goes into the map and stays valid, as sessions are
  // marked but not removed.
  Session* sessionOf(const std::optional<std::string>& authorization) {
    if (!authorization || authorization->rfind("Bearer ", 0) != 0) return nullptr;
    auto it = sessions.find(authorization->substr(7));
    if (it == sessions.end() || it->second.revoked || it->second.expiresAt <= nowSeconds()) return nullptr;
    return &it->second;
  }

  std::vector<Device> devicesOf(const std::string& account) const {
    std::vector<Device> out;
    for (const auto& [fingerprint, host] : hosts) {
      if (host.account != account) continue;
      // A listing must be renewed within 10 seconds: one sent 9 seconds ago still counts as
      // online, one sent 10 seconds ago does not.
      const bool fresh = std::chrono::steady_clock::now() - host.lastSeen < std::chrono::seconds(10);
      out.push_back({fingerprint, host.name, host.listed && fresh});
    }
    auto extra = extraDevices.find(account);
    if (extra != extraDevices.end()) out.insert(out.end(), extra->second.begin(), extra->second.end());
    return out;
  }

  Answer signIn(const json& body) {
    for (const char* key : {"browserProof", "state", "nonce", "fingerprint"}) {
      // `contains` has to come before `body[key]`: reading a missing key of a const json object is
      // undefined behaviour. A body that failed to parse is no object and ends here with 400.
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) {
        return refuse(400, "The sign-in request is incomplete.");
      }
    }
    const std::string proof = body["browserProof"];
    auto pending = proofs.find(proof);
    if (pending == proofs.end()) return refuse(403, "The sign-in could not be verified.");
    // Copied first, as erasing the entry invalidates `pending`. The proof is gone even if the
    // checks below fail, so a wrong nonce costs a whole new sign-in start.
    const PendingProof expected = pending->second;
    proofs.erase(pending);  // one use only
    const std::string nonce = body["nonce"], fingerprint = body["fingerprint"];
    secrets.push_back(nonce);
    // At the start the client sent a digest as its "nonce"; here it shows the nonce itself.
    // Hashing label, nonce, ":" and fingerprint must give that digest, which ties the proof to one
    // device. A failure reads the same as an unknown proof.
    if (body["state"] != expected.state ||
        sha256Hex(std::string(pellimor::cloudSignInDigestLabel) + nonce + ":" + fingerprint) != expected.digest) {
      return refuse(403, "The sign-in could not be verified.");
    }
    deletedAccounts.erase(expected.account);
    const std::string token = newSession(expected.account, fingerprint, lifetime);
    return reply(200, json{{"token", token}, {"expiresAt", sessions[token].expiresAt}});
  }

  Answer appleStart(const std::map<std::string, std::string>& query) {
    auto nonce = query.find("nonce");
    auto state = query.find("state");
    if (nonce == query.end() || state == query.end()) return refuse(400, "Missing nonce or state.");
    secrets.push_back(nonce->second);
    secrets.push_back(state->second);
    std::string location = std::string(ZanvoCoreConstants::bundleIdentifier) + "://account/apple?state=" + state->second;
    if (nextCallbackError) {
      // `std::exchange` empties the error as it is read, so one failed callback is followed by
      // normal ones. No proof is stored on this path, so there is nothing to exchange afterwards.
      location += "&error=" + *std::exchange(nextCallbackError, std::nullopt);
    } else {
      const std::string proof = randomHex(40);
      secrets.push_back(proof);
      proofs[proof] = {nonce->second, state->second, signInAccount};
      location += "&proof=" + proof;
    }
    return {302, "", {{"Location", location}}, {}};
  }

  // The state is derived, not stored: an error wins and gives "failed", else a code gives
  // "prepared", else it is "pending".
  json requestJSON(const ConnectRequest& request) const {
    json out{{"id", upper(request.id)},
             {"viewerFingerprint", request.viewerFingerprint},
             {"isPrepared", request.code.has_value()},
             {"state", request.error ? "failed" : (request.code ? "prepared" : "pending")}};
    if (request.code) out["code"] = *request.code;
    if (request.error) out["error"] = *request.error;
    return out;
  }

  ConnectRequest* findRequest(const std::string& id) {
    auto it = std::find_if(connectRequests.begin(), connectRequests.end(),
                           [&](const ConnectRequest& r) { return r.id == id; });
    return it == connectRequests.end() ? nullptr : &*it;
  }

  // False also for a host that was never listed or whose account was deleted, so requests to it
  // get the same 404 as those to another account's host.
  bool sameAccount(const std::string& hostID, const std::string& account) const {
    auto host = hosts.find(hostID);
    return host != hosts.end() && host->second.account == account;
  }

  Answer route(const std::string& method, const std::vector<std::string>& r, const json& body, Session& session);
};

// Tries the endpoints by segment count, name and method; what none of them takes ends in the 405
// at the bottom. `session` is the caller's live session, so each branch can act for its account
// and fingerprint without checking the token again.
AccountServiceDouble::Answer AccountServiceDouble::State::route(const std::string& method,
                                                                const std::vector<std::string>& r, const json& body,
                                                                Session& session) {
  const auto stringMember = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
  };
  if (r.empty() && method == "DELETE") {
    const std::string account = session.account;
    // Marked rather than erased, as `session` refers into this map. The account's tokens all stop
    // working, the caller's too.
    for (auto& [token, s] : sessions) {
      if (s.account == account) s.revoked = true;
    }
    std::erase_if(hosts, [&](const auto& entry) { return entry.second.account == account; });
    extraDevices.erase(account);
    deletedAccounts.insert(account);
    return reply(200, ok);
  }
  if (r.size() == 1 && r[0] == "session" && method == "DELETE") {
    session.revoked = true;
    return reply(200, ok);
  }
  if (r.size() == 1 && r[0] == "devices" && method == "GET") {
    json out = json::array();
    for (const Device& d : devicesOf(session.account)) out.push_back({{"id", d.id}, {"name", d.name}, {"online", d.online}});
    return reply(200, out);
  }
  if (r.size() == 2 && r[0] == "devices" && method == "DELETE") {
    for (const Device& d : devicesOf(session.account)) {
      if (d.id != r[1]) continue;
      if (d.online) return refuse(409, "An online device can\u2019t be forgotten.");
      hosts.erase(d.id);
      auto& extra = extraDevices[session.account];
      std::erase_if(extra, [&](const Device& e) { return e.id == d.id; });
      return reply(200, ok);
    }
    return refuse(404, "This device isn\u2019t in your account.");
  }
  if (r.size() == 1 && r[0] == "host" && method == "PUT") {
    auto name = stringMember("name");
    if (!name) return refuse(400, "A host needs a name.");
    // Creates the entry on the first call and renews it later, which makes this call the host's
    // heartbeat as well. The answer carries the requests addressed to this host, answered ones
    // included, until they are deleted.
    HostListing& host = hosts[session.fingerprint];
    host = {session.account, *name, true, std::chrono::steady_clock::now()};
    json out = json::array();
    for (const ConnectRequest& request : connectRequests) {
      if (request.hostID == session.fingerprint) out.push_back(requestJSON(request));
    }
    return reply(200, out);
  }
  if (r.size() == 1 && r[0] == "host" && method == "DELETE") {
    auto host = hosts.find(session.fingerprint);
    // The entry stays, so the device remains in the account as offline and `sameAccount` still
    // finds it.
    if (host != hosts.end()) host->second.listed = false;
    return reply(200, ok);
  }
  if (r.size() == 1 && r[0] == "requests" && method == "POST") {
    auto hostID = stringMember("hostID");
    if (!hostID) return refuse(400, "A request needs a host.");
    if (!sameAccount(*hostID, session.account)) return refuse(404, "This device isn\u2019t in your account.");
    ConnectRequest request{randomUUID(), *hostID, session.fingerprint, std::nullopt, std::nullopt};
    connectRequests.push_back(request);
    return reply(200, json{{"id", upper(request.id)}});
  }
  if (r.size() == 2 && r[0] == "requests") {
    ConnectRequest* request = findRequest(r[1]);
    if (request == nullptr || !sameAccount(request->hostID, session.account)) {
      return refuse(404, "This request is no longer open.");
    }
    if (method == "GET") {
      json state = requestJSON(*request);
      json out{{"state", state["state"]}};
      if (request->code) out["code"] = *request->code;
      if (request->error) out["error"] = *request->error;
      return reply(200, out);
    }
    if (method == "PUT") {
      // Other devices of the account may read or delete a request, but only the host it names may
      // answer it.
      if (request->hostID != session.fingerprint) return refuse(403, "Only the host answers a request.");
      if (auto code = stringMember("code")) {
        request->code = *code;
      } else if (auto error = stringMember("error")) {
        request->error = *error;
      } else {
        return refuse(400, "An answer needs a code or an error.");
      }
      return reply(200, ok);
    }
    if (method == "DELETE") {
      // `request` points into this vector and must not be used after the erase.
      std::erase_if(connectRequests, [&](const ConnectRequest& c) { return c.id == r[1]; });
      return reply(200, ok);
    }
  }
  return refuse(405, "This operation isn\u2019t supported.");
}

AccountServiceDouble::AccountServiceDouble() : state_(std::make_unique<State>()) {}
AccountServiceDouble::~AccountServiceDouble() = default;

void AccountServiceDouble::injectFault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

void AccountServiceDouble::setSignInAccount(std::string account) {
  std::lock_guard lock(state_->mutex);
  state_->signInAccount = std::move(account);
}

void AccountServiceDouble::setNextCallbackError(std::optional<std::string> word) {
  std::lock_guard lock(state_->mutex);
  state_->nextCallbackError = std::move(word);
}

void AccountServiceDouble::setSessionLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->lifetime = lifetime;
}

std::string AccountServiceDouble::issueSession(const std::string& account, const std::string& fingerprint,
                                               std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mutex);
  return state_->newSession(account, fingerprint, lifetime);
}

void AccountServiceDouble::expireSession(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(token);
  if (it != state_->sessions.end()) it->second.expiresAt = nowSeconds() - 1;
}

void AccountServiceDouble::addDevice(const std::string& account, Device device) {
  std::lock_guard lock(state_->mutex);
  state_->extraDevices[account].push_back(std::move(device));
}

std::vector<AccountServiceDouble::Recorded> AccountServiceDouble::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t AccountServiceDouble::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->recorded.begin(), state_->recorded.end(), [&](const Recorded& r) {
    return r.method == method && matches(path, r.path);
  }));
}

bool AccountServiceDouble::isSessionValid(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->sessionOf("Bearer " + token) != nullptr;
}

std::vector<AccountServiceDouble::Device> AccountServiceDouble::devices(const std::string& account) const {
  std::lock_guard lock(state_->mutex);
  return state_->devicesOf(account);
}

std::vector<AccountServiceDouble::ConnectRequest> AccountServiceDouble::connectRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->connectRequests;
}

std::vector<std::string> AccountServiceDouble::secretsSeen() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out = state_->secrets;
  // Codes are read from the requests that still exist, so those of deleted requests are not in the
  // list.
  for (const auto& request : state_->connectRequests) {
    if (request.code) out.push_back(*request.code);
  }
  return out;
}

AccountServiceDouble::Answer AccountServiceDouble::handle(const std::string& method, const std::string& path,
                                                          const std::string& target,
                                                          const std::map<std::string, std::string>& query,
                                                          std::optional<std::string> authorization,
                                                          std::optional<std::string> contentType,
                                                          const std::string& body) {
  // One lock for the whole request makes it atomic against other requests and against the test's
  // own calls.
  std::lock_guard lock(state_->mutex);
  State& st = *state_;
  st.recorded.push_back({method, path, target, authorization, contentType, body});
  std::optional<Fault> fault;
  for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
    if (it->method != method || !matches(it->path, path)) continue;
    // Copied because the erase on the next line destroys the original; `it` is invalid after that,
    // so the loop must end. The oldest matching fault is the one used.
    fault = *it;
    if (--it->times == 0) st.faults.erase(it);
    break;
  }
  // Must come before `sessionOf` below, so that this very request already finds its token expired.
  if (fault && fault->expireToken && authorization && authorization->rfind("Bearer ", 0) == 0) {
    auto session = st.sessions.find(authorization->substr(7));
    if (session != st.sessions.end()) session->second.expiresAt = nowSeconds() - 1;
  }

  Answer answer;
  // Parsing without exceptions turns malformed text into a discarded value, which is no object and
  // so fails the field checks instead of throwing out of here.
  const json parsed = body.empty() ? json() : json::parse(body, nullptr, false);
  std::vector<std::string> route;
  // An empty path must give no segments, which `State::route` takes as the account itself; the
  // loop would give one empty segment. "devices/abc" gives "devices" and "abc".
  if (!path.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      route.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  if (fault && fault->status) {
    // Answered in place of the service: nothing is done.
    answer = {*fault->status, fault->body.value_or(""), {}, {}};
  } else if (route.size() == 1 && route[0] == "apple-start" && method == "GET") {
    answer = st.appleStart(query);
  } else if (route.size() == 1 && route[0] == "sign-in" && method == "POST") {
    answer = st.signIn(parsed);
  } else if (Session* session = st.sessionOf(authorization)) {
    answer = st.route(method, route, parsed, *session);
  } else {
    answer = refuse(401, "Sign in to continue.");
  }

  // Without a `status` the request was carried out in full and only its answer changes here. The
  // later lines win: `dropOk` over `nonJSONBody`, and both over `body`.
  if (fault) {
    if (!fault->status && fault->body) answer.body = *fault->body;
    if (fault->nonJSONBody) answer.body = "<html><body>Service trouble</body></html>";
    if (fault->dropOk) answer.body = "{\"okay\":true}";
    // The wait itself is left to the caller, so the lock is not held during it.
    answer.delay = fault->delay;
  }
  return answer;
}

}  // namespace zanvo::testing
