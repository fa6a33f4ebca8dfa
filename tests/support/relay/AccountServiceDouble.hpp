#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zanvo::testing {

/// The account endpoints of the local service double, below
/// "v1/account" of `RelayServiceDouble::baseURL()`: web sign-in start (a 302
/// to the callback in the bundle identifier's scheme), the sign-in exchange
/// (checks the proof, its state and the nonce digest bound to the device's
/// fingerprint), session revocation, account deletion, devices, the host
/// listing and connect requests. Each session is bound to the account and
/// the fingerprint it signed in with: the host listing is the device of that
/// fingerprint, a connect request carries it as the viewer's. Every request
/// is recorded with its headers and body. Safe from any thread.
///
/// Answers: acknowledgments {"ok": true}; refusals {"message": text}; 401
/// for a missing, unknown, revoked or expired token. Request identifiers go
/// out in upper case and are found in paths only in lower case.
class AccountServiceDouble {
 public:
  /// One request as it arrived.
  struct Recorded {
    std::string method;
    /// Below "v1/account" without the leading "/" ("" for the account itself, "devices", …).
    std::string path;
    /// The whole request target.
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> contentType;
    std::string body;
  };

  /// Changes the next `times` answers of requests that match `method` and
  /// `path` (a trailing "*" matches any rest).
  struct Fault {
    std::string method;
    std::string path;
    /// Answer this status with `body` (default empty) instead of handling the request.
    std::optional<unsigned> status;
    std::optional<std::string> body;
    /// Replace the body with text that is not JSON.
    bool nonJSONBody = false;
    /// Answer an acknowledgment without its "ok".
    bool dropOk = false;
    /// Expire the request's token before it is handled (so it gets 401).
    bool expireToken = false;
    /// Hold the answer back this long.
    std::chrono::milliseconds delay{0};
    std::size_t times = 1;
  };

  struct Device {
    std::string id;
    std::string name;
    bool online = false;
  };

  struct ConnectRequest {
    std::string id;
    std::string hostID;
    std::string viewerFingerprint;
    std::optional<std::string> code;
    std::optional<std::string> error;
  };

  AccountServiceDouble();
  ~AccountServiceDouble();
  AccountServiceDouble(const AccountServiceDouble&) = delete;
  AccountServiceDouble& operator=(const AccountServiceDouble&) = delete;

  // --- switches ---
  void injectFault(Fault fault);
  /// The account the next web sign-ins choose (initially "account-1").
  void setSignInAccount(std::string account);
  /// The next sign-in page ends with "error=<word>" instead of a proof.
  void setNextCallbackError(std::optional<std::string> word);
  /// How long new sessions live (initially an hour).
  void setSessionLifetime(std::chrono::seconds lifetime);
  /// A session without the browser, for tests that need one ready.
  std::string issueSession(const std::string& account, const std::string& fingerprint,
                           std::chrono::seconds lifetime = std::chrono::hours(1));
  void expireSession(const std::string& token);
  /// A device of `account` that is not this service's host listing.
  void addDevice(const std::string& account, Device device);

  // --- observations ---
  std::vector<Recorded> requests() const;
  /// How many requests matched `method` and `path` (trailing "*" as in faults).
  std::size_t count(const std::string& method, const std::string& path) const;
  bool isSessionValid(const std::string& token) const;
  std::vector<Device> devices(const std::string& account) const;
  std::vector<ConnectRequest> connectRequests() const;
  /// Every token, proof, state and nonce digest the service has seen or made.
  std::vector<std::string> secretsSeen() const;

  /// The 302 location of "apple-start", for a test's WebAuth.
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds delay{0};
  };
  /// Handles one request below "v1/account" (called by the service's HTTP loop).
  Answer handle(const std::string& method, const std::string& path, const std::string& target,
                const std::map<std::string, std::string>& query, std::optional<std::string> authorization,
                std::optional<std::string> contentType, const std::string& body);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zanvo::testing
