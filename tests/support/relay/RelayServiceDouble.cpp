/*
 * Runs a relay service on the loopback address with one io thread. `acceptLoop` spawns a coroutine
 * per connection, `serveHTTP` answers plain requests through `handleREST`, and an upgrade that
 * `refusal` lets through turns the connection into a `RelaySocketImpl`. A session starts with a
 * registration and gains its viewer by a join; `pass` then carries frames between its two sockets
 * and holds them while the other end is not there. Sessions and sockets belong to the io thread,
 * so public methods that act on them post work there and wait; scripted answers and records are
 * shared under a mutex.
 */
#include "support/relay/RelayServiceDouble.hpp"

#include "support/relay/TestCertificateAuthority.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using json = nlohmann::json;

namespace zanvo::testing {

namespace {

std::string randomText(std::size_t length, std::string_view alphabet) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[pick(generator)];
  return text;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lets sessions and the public methods treat plain and TLS sockets alike. `role` ("server" or
// "viewer") and `sessionId` must be set before the socket runs, since `attach` and `detach` find
// their session by them.
class RelaySocket {
 public:
  virtual ~RelaySocket() = default;
  virtual void enqueue(Bytes data, bool text) = 0;
  virtual void drop() = 0;
  virtual void closeNormally() = 0;
  std::string role;
  std::string sessionId;
};

// Filled in two steps: the registration gives id, code and server ticket, a join gives `join` and
// the viewer ticket. The sockets are held weakly; the connection's coroutine owns them, so an end
// that has gone frees its place by itself.
struct Session {
  std::string id;
  std::string code;
  std::string serverTicket;
  std::string viewerTicket;
  json registration;
  std::optional<json> join;
  int64_t expiresAtMs = 0;
  std::weak_ptr<RelaySocket> server;
  std::weak_ptr<RelaySocket> viewer;
  std::deque<Bytes> waitingForServer;
  std::deque<Bytes> waitingForViewer;
};

}  // namespace

struct RelayServiceDouble::State : std::enable_shared_from_this<RelayServiceDouble::State> {
  Options options;
  TestCertificateAuthority ca;
  AccountServiceDouble account;
  // Both are destroyed explicitly, io last, once the thread has ended: that
  // frees the coroutines still parked on the context (which refer to this).
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::thread thread;

  // Touched only on the io thread.
  std::map<std::string, Session> sessions;
  std::vector<std::weak_ptr<RelaySocket>> sockets;

  mutable std::mutex mutex;  // guards what follows
  std::deque<Answer> scripted;
  bool answerPings = true;
  std::vector<std::string> log;
  std::vector<json> bodies;
  Bytes forwarded;
  std::size_t forwardedMessages = 0;
  std::map<std::string, uint16_t> closeCodes;
  std::size_t refused = 0;

  Session* findSession(const std::string& id) {
    auto it = sessions.find(id);
    if (it == sessions.end() || it->second.expiresAtMs <= nowMs()) return nullptr;
    return &it->second;
  }

  // Frames of an unknown or expired session are dropped without being counted. Others count
  // whether the partner is there or not; for an absent one they wait in order until `attach` sends
  // them. Whatever arrives goes on as a binary message.
  void pass(RelaySocket& from, Bytes data) {
    Session* session = findSession(from.sessionId);
    if (session == nullptr) return;
    {
      std::lock_guard lock(mutex);
      if (options.recordTraffic) forwarded.insert(forwarded.end(), data.begin(), data.end());
      ++forwardedMessages;
    }
    const bool toViewer = from.role == "server";
    auto partner = (toViewer ? session->viewer : session->server).lock();
    if (partner) {
      partner->enqueue(std::move(data), false);
    } else {
      (toViewer ? session->waitingForViewer : session->waitingForServer).push_back(std::move(data));
    }
  }

  void detach(RelaySocket& socket, std::optional<uint16_t> closeCode) {
    if (closeCode) {
      std::lock_guard lock(mutex);
      closeCodes[socket.role] = *closeCode;
    }
    // Looks in the map directly, not through `findSession`, so that the partner is closed even
    // when the session has expired.
    auto it = sessions.find(socket.sessionId);
    if (it == sessions.end()) return;
    // One end leaving ends the relay session for the other.
    auto partner = (socket.role == "server" ? it->second.viewer : it->second.server).lock();
    if (partner) partner->closeNormally();
  }
};

namespace {

using StatePtr = std::shared_ptr<RelayServiceDouble::State>;

http::response<http::string_body> answer(unsigned status, std::string body,
                                         const http::request<http::string_body>& request) {
  http::response<http::string_body> response(static_cast<http::status>(status), request.version());
  response.set(http::field::content_type, "application/json");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

bool hasStrings(const json& body, std::initializer_list<const char*> keys) {
  if (!body.is_object()) return false;
  for (const char* key : keys) {
    if (!body.contains(key) || !body[key].is_string()) return false;
  }
  return true;
}

json statusOf(const Session& s) {
  json out{{"sessionId", s.id},
           {"sessionCode", s.code},
           {"serverFingerprint", s.registration["serverFingerprint"]},
           {"viewerJoined", s.join.has_value()},
           {"expiresAtMs", s.expiresAtMs}};
  if (s.join) {
    out["viewerFingerprint"] = (*s.join)["viewerFingerprint"];
    out["viewerName"] = (*s.join)["viewerName"];
    out["viewerEphemeralPublicKeyBase64"] = (*s.join)["viewerEphemeralPublicKeyBase64"];
  }
  return out;
}

// The path below the prefix as segments, or nothing when outside it.
std::optional<std::vector<std::string>> routeOf(const StatePtr& st, boost::urls::url_view target) {
  std::vector<std::string> segments;
  for (auto segment : target.segments()) segments.emplace_back(segment);
  std::vector<std::string> prefix;
  std::string part;
  // The added "/" ends the last part as well, and empty parts are skipped, so "/a/b", "a/b/" and
  // "a/b" all give "a" and "b". An empty prefix gives no parts and then fits any path.
  for (char c : st->options.pathPrefix + "/") {
    if (c != '/') {
      part += c;
    } else if (!part.empty()) {
      prefix.push_back(std::exchange(part, {}));
    }
  }
  if (segments.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), segments.begin())) {
    return std::nullopt;
  }
  return std::vector<std::string>(segments.begin() + static_cast<std::ptrdiff_t>(prefix.size()), segments.end());
}

std::optional<std::string> headerOf(const http::request<http::string_body>& request, http::field field) {
  auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string(it->value());
}

// The account endpoints' answer, or nothing for a path outside v1/account.
std::optional<http::response<http::string_body>> handleAccount(const StatePtr& st,
                                                               const http::request<http::string_body>& request,
                                                               boost::urls::url_view target,
                                                               const std::vector<std::string>& route,
                                                               std::chrono::milliseconds& delay) {
  if (route.size() < 2 || route[0] != "v1" || route[1] != "account") return std::nullopt;
  std::string path;
  // Joins the rest without a leading slash: v1/account/devices/x becomes "devices/x", v1/account
  // alone becomes "".
  for (std::size_t i = 2; i < route.size(); ++i) path += (i > 2 ? "/" : "") + route[i];
  std::map<std::string, std::string> query;
  for (auto param : target.params()) query.emplace(param.key, param.value);
  auto outcome = st->account.handle(std::string(request.method_string()), path, std::string(request.target()), query,
                                    headerOf(request, http::field::authorization),
                                    headerOf(request, http::field::content_type), request.body());
  auto response = answer(outcome.status, outcome.body, request);
  for (const auto& [name, value] : outcome.headers) response.set(name, value);
  if (outcome.body.empty()) response.erase(http::field::content_type);
  delay = outcome.delay;
  return response;
}

http::response<http::string_body> handleREST(const StatePtr& st, const http::request<http::string_body>& request,
                                             std::chrono::milliseconds& delay) {
  // Malformed JSON gives a discarded value instead of an exception, and `hasStrings` then refuses
  // it. The request is logged in any case, before anything is decided.
  json body = request.body().empty() ? json() : json::parse(request.body(), nullptr, false);
  {
    std::lock_guard lock(st->mutex);
    st->log.push_back(std::string(request.method_string()) + " " + std::string(request.target()));
    st->bodies.push_back(body);
  }
  auto target = boost::urls::parse_origin_form(request.target());
  auto route = target ? routeOf(st, *target) : std::nullopt;
  if (route) {
    // Account requests are answered before the scripted answers are looked at, so they never use
    // one up.
    if (auto response = handleAccount(st, request, *target, *route, delay)) return std::move(*response);
  }
  {
    std::lock_guard lock(st->mutex);
    if (!st->scripted.empty()) {
      RelayServiceDouble::Answer scripted = st->scripted.front();
      st->scripted.pop_front();
      return answer(scripted.status, scripted.body, request);
    }
  }
  if (!route || route->size() < 2 || (*route)[0] != "v1" || (*route)[1] != "sessions") {
    return answer(404, "not found", request);
  }
  const auto& r = *route;
  if (r.size() == 2 && request.method() == http::verb::post) {
    if (!hasStrings(body, {"serverFingerprint", "serverName", "platform", "serverEphemeralPublicKeyBase64"}) ||
        !body.contains("remoteInput") || !body["remoteInput"].is_boolean()) {
      return answer(400, "bad registration", request);
    }
    Session s;
    s.id = randomText(16, "0123456789abcdef");
    constexpr std::string_view codeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    s.code = randomText(3, codeAlphabet) + "-" + randomText(3, codeAlphabet);
    s.serverTicket = randomText(32, "0123456789abcdef");
    s.registration = body;
    s.expiresAtMs = nowMs() + st->options.sessionLifetime.count();
    // Built before the session is moved into the map, as its strings cannot be relied on after the
    // move.
    json out{{"sessionId", s.id}, {"sessionCode", s.code}, {"serverTicket", s.serverTicket},
             {"expiresAtMs", s.expiresAtMs}};
    st->sessions[s.id] = std::move(s);
    return answer(200, out.dump(), request);
  }
  if (r.size() == 3 && r[2] == "join" && request.method() == http::verb::post) {
    if (!hasStrings(body, {"sessionCode", "viewerFingerprint", "viewerName", "viewerEphemeralPublicKeyBase64"})) {
      return answer(400, "bad join", request);
    }
    // A join names the code, not the session id, so the sessions are searched for it. A second
    // join gets 409 and leaves the first viewer's ticket valid.
    for (auto& [id, s] : st->sessions) {
      if (s.code != body["sessionCode"].get<std::string>()) continue;
      if (s.expiresAtMs <= nowMs()) return answer(404, "expired", request);
      if (s.join) return answer(409, "already joined", request);
      s.join = body;
      s.viewerTicket = randomText(32, "0123456789abcdef");
      json out{{"sessionId", s.id},
               {"serverFingerprint", s.registration["serverFingerprint"]},
               {"serverName", s.registration["serverName"]},
               {"platform", s.registration["platform"]},
               {"remoteInput", s.registration["remoteInput"]},
               {"serverEphemeralPublicKeyBase64", s.registration["serverEphemeralPublicKeyBase64"]},
               {"viewerTicket", s.viewerTicket},
               {"expiresAtMs", s.expiresAtMs}};
      return answer(200, out.dump(), request);
    }
    return answer(404, "unknown code", request);
  }
  if (r.size() == 3 && request.method() == http::verb::get) {
    Session* s = st->findSession(r[2]);
    if (s == nullptr) return answer(404, "expired", request);
    return answer(200, statusOf(*s).dump(), request);
  }
  if (r.size() == 3 && request.method() == http::verb::delete_) {
    // Works on expired sessions too. Open sockets are not closed by it, but `pass` finds no
    // session for their next frames and drops them.
    const bool erased = st->sessions.erase(r[2]) > 0;
    return answer(erased ? 204 : 404, "", request);
  }
  return answer(405, "method not allowed", request);
}

// Used on the io thread only. The `shared_ptr` in `serveHTTP` keeps the socket alive during `run`;
// the coroutines started here carry a `self` of their own, since they may outlast it.
template <class Stream>
class RelaySocketImpl final : public RelaySocket, public std::enable_shared_from_this<RelaySocketImpl<Stream>> {
 public:
  RelaySocketImpl(StatePtr st, Stream stream) : st_(std::move(st)), ws_(std::move(stream)) {
    // A message above 8 MiB (8388608 bytes) fails the read and ends the connection. With
    // auto-fragmenting off, each message goes out as one frame.
    ws_.read_message_max(8 * 1024 * 1024);
    ws_.auto_fragment(false);
  }

  asio::awaitable<void> run(http::request<http::string_body> request, bool reading) {
    co_await ws_.async_accept(request, asio::use_awaitable);
    // Only after the handshake, because `attach` starts writing the waiting frames to the stream.
    attach();
    // Beast answers pings from within a read, so not reading is what silences them. `detach` is
    // not reached on this path: no close code is stored and the partner is not closed.
    if (!reading) {
      // Never read: pings stay unanswered until the socket is dropped.
      asio::steady_timer forever(ws_.get_executor(), std::chrono::hours(1));
      boost::system::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    std::optional<uint16_t> closeCode;
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      // The error goes into `ec` rather than being thrown, as a throw would skip `detach`. A close
      // frame from the peer gives `closed` and with it a code; a cut connection leaves the code
      // empty.
      co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == websocket::error::closed) closeCode = static_cast<uint16_t>(ws_.reason().code);
        break;
      }
      const auto* data = static_cast<const uint8_t*>(buffer.data().data());
      st_->pass(*this, Bytes(data, data + buffer.size()));
    }
    st_->detach(*this, closeCode);
  }

  // Beast allows one write at a time on a stream, so `writing_` admits a single `writeAll`, which
  // also takes what is added while it runs. No lock is needed on the one io thread.
  void enqueue(Bytes data, bool text) override {
    outbox_.push_back({std::move(data), text});
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), writeAll(this->shared_from_this()), asio::detached);
  }

  void drop() override {
    // Closes the TCP socket without a close frame, so the client sees a broken connection rather
    // than an orderly end.
    beast::get_lowest_layer(ws_).close();
  }

  void closeNormally() override {
    // The two ends may each ask the other to close, but a stream takes only one close at a time.
    if (closing_) return;
    closing_ = true;
    auto self = this->shared_from_this();
    asio::co_spawn(
        ws_.get_executor(),
        [self]() -> asio::awaitable<void> {
          boost::system::error_code ec;
          co_await self->ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
        },
        asio::detached);
  }

 private:
  void attach() {
    Session* session = st_->findSession(sessionId);
    if (session == nullptr) return;
    auto self = this->shared_from_this();
    // From registering the socket to emptying the queue nothing suspends, so no new frame can get
    // in ahead of the waiting ones.
    auto& waiting = role == "server" ? session->waitingForServer : session->waitingForViewer;
    (role == "server" ? session->server : session->viewer) = self;
    while (!waiting.empty()) {
      enqueue(std::move(waiting.front()), false);
      waiting.pop_front();
    }
  }

  static asio::awaitable<void> writeAll(std::shared_ptr<RelaySocketImpl> self) {
    while (!self->outbox_.empty()) {
      // Moved into the coroutine's own frame, since the buffer must live until the write has
      // finished while the queue may change.
      auto [data, text] = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      self->ws_.text(text);
      boost::system::error_code ec;
      co_await self->ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
      // After a failed write the rest cannot be delivered and is discarded below.
      if (ec) break;
    }
    self->outbox_.clear();
    self->writing_ = false;
  }

  StatePtr st_;
  websocket::stream<Stream> ws_;
  std::deque<std::pair<Bytes, bool>> outbox_;
  bool writing_ = false;
  bool closing_ = false;
};

// The reason to refuse a relay upgrade, or nothing to accept it.
std::optional<unsigned> refusal(const StatePtr& st, const http::request<http::string_body>& request,
                                std::string& sessionId, std::string& role) {
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return 400;
  auto route = routeOf(st, *target);
  if (!route || route->size() != 3 || (*route)[0] != "v1" || (*route)[1] != "relay") return 404;
  sessionId = (*route)[2];
  Session* session = st->findSession(sessionId);
  if (session == nullptr) return 404;
  auto params = target->params();
  auto roleIt = params.find("role");
  auto ticketIt = params.find("ticket");
  if (roleIt == params.end() || ticketIt == params.end()) return 400;
  role = (*roleIt).value;
  const std::string ticket = (*ticketIt).value;
  if (role == "server") {
    if (ticket != session->serverTicket) return 403;
    // The place is taken only while the earlier socket object lives; after that the same ticket
    // may connect again.
    if (session->server.lock()) return 409;
  } else if (role == "viewer") {
    // Before a join no viewer ticket has been made, so `join` is checked first.
    if (!session->join || ticket != session->viewerTicket) return 403;
    if (session->viewer.lock()) return 409;
  } else {
    return 400;
  }
  return std::nullopt;
}

// Read and write errors are thrown and end just this connection's coroutine, a client that hangs
// up included. Upgrades do not go through `handleREST`, so they are not in the request log.
template <class Stream>
asio::awaitable<void> serveHTTP(StatePtr st, Stream stream) {
  // Declared outside the loop, as a read may take in bytes of the next request, which must still
  // be there for it.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::use_awaitable);
    if (websocket::is_upgrade(request)) {
      std::string sessionId, role;
      if (auto status = refusal(st, request, sessionId, role)) {
        {
          std::lock_guard lock(st->mutex);
          ++st->refused;
        }
        auto response = answer(*status, "refused", request);
        response.keep_alive(false);
        co_await http::async_write(stream, response, asio::use_awaitable);
        co_return;
      }
      bool reading;
      {
        std::lock_guard lock(st->mutex);
        // Read once per connection, so `setAnswerPings` has effect on later sockets only.
        reading = st->answerPings;
      }
      // The stream is moved away here, so the loop must not go on after this.
      auto socket = std::make_shared<RelaySocketImpl<Stream>>(st, std::move(stream));
      socket->role = role;
      socket->sessionId = sessionId;
      st->sockets.push_back(socket);
      co_await socket->run(std::move(request), reading);
      co_return;
    }
    std::chrono::milliseconds delay{0};
    auto response = handleREST(st, request, delay);
    // The request has taken effect by now; only its answer is late. The timer holds up this
    // connection alone, others go on.
    if (delay.count() > 0) {
      asio::steady_timer pause(stream.get_executor(), delay);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_await http::async_write(stream, response, asio::use_awaitable);
    if (!request.keep_alive()) co_return;
  }
}

asio::awaitable<void> serveConnection(StatePtr st, tcp::socket socket) {
  if (!st->options.useTLS) {
    co_await serveHTTP(st, beast::tcp_stream(std::move(socket)));
    co_return;
  }
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *st->tls);
  co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
  co_await serveHTTP(st, std::move(stream));
}

asio::awaitable<void> acceptLoop(StatePtr st) {
  for (;;) {
    tcp::socket socket = co_await st->acceptor->async_accept(asio::use_awaitable);
    // As a relay service would: forwarded frames leave at once, not when
    // the peer's delayed acknowledgement lets Nagle's algorithm go on.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Spawned rather than awaited, so that a long-lived connection does not keep the next one from
    // being accepted.
    asio::co_spawn(*st->io, serveConnection(st, std::move(socket)), asio::detached);
  }
}

}  // namespace

RelayServiceDouble::RelayServiceDouble() : RelayServiceDouble(Options{}) {}

RelayServiceDouble::RelayServiceDouble(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.useTLS) {
    state_->ca = TestCertificateAuthority::make();
    state_->tls.emplace(state_->ca.serverContext());
  }
  // Port 0 lets the system choose a free port, which is then read back. The acceptor listens once
  // it is made, so clients can connect as soon as the constructor returns.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.emplace(*state_->io, endpoint);
  state_->port = state_->acceptor->local_endpoint().port();
  asio::co_spawn(*state_->io, acceptLoop(state_), asio::detached);
  // Started last: options, certificates and port are set by now and do not change, so they are
  // read without the lock. The raw pointer suffices, as the destructor joins the thread before it
  // lets go of the state.
  state_->thread = std::thread([st = state_.get()] { st->io->run(); });
}

// The order matters: after stop and join nothing runs on the context any more, and the acceptor
// must go before the context it uses. Resetting `io` also breaks a cycle, since the state owns the
// context, whose parked coroutines hold the state; otherwise neither would be freed.
RelayServiceDouble::~RelayServiceDouble() {
  state_->io->stop();
  state_->thread.join();
  state_->acceptor.reset();
  state_->sockets.clear();
  state_->io.reset();
}

boost::urls::url RelayServiceDouble::baseURL() const {
  std::string prefix = state_->options.pathPrefix;
  // An empty prefix gives "/", and "relay" gives "/relay/". The trailing slash is added first, so
  // `front()` never meets an empty string.
  if (prefix.empty() || prefix.back() != '/') prefix += "/";
  if (prefix.front() != '/') prefix = "/" + prefix;
  return boost::urls::url((state_->options.useTLS ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                          std::to_string(state_->port) + prefix);
}

AccountServiceDouble& RelayServiceDouble::account() const { return state_->account; }

uint16_t RelayServiceDouble::port() const { return state_->port; }
const std::string& RelayServiceDouble::caCertificatePEM() const { return state_->ca.caCertificatePEM; }

// Added behind the answers still waiting; each plain request outside the account endpoints takes
// one.
void RelayServiceDouble::scriptNextAnswers(std::vector<Answer> answers) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.insert(state_->scripted.end(), answers.begin(), answers.end());
}

// Puts each expiry just before now, so lookups fail at once; open sockets stay, but their frames
// are dropped. As in the other functions that post, the wait keeps `done` alive for the lambda,
// and a call from the io thread itself would block forever.
void RelayServiceDouble::expireAllSessions() {
  std::promise<void> done;
  asio::post(*state_->io, [st = state_, &done] {
    for (auto& [id, s] : st->sessions) s.expiresAtMs = nowMs() - 1;
    done.set_value();
  });
  done.get_future().wait();
}

void RelayServiceDouble::setAnswerPings(bool answer) {
  std::lock_guard lock(state_->mutex);
  state_->answerPings = answer;
}

void RelayServiceDouble::dropAllSockets() {
  std::promise<void> done;
  asio::post(*state_->io, [st = state_, &done] {
    for (auto& weak : st->sockets) {
      if (auto socket = weak.lock()) socket->drop();
    }
    done.set_value();
  });
  done.get_future().wait();
}

// Reaches the sockets of this role in all sessions. The text goes straight to `enqueue`, not
// through `pass`, so it does not count as forwarded. On return it is queued, not necessarily
// written.
void RelayServiceDouble::sendTextTo(const std::string& role, const std::string& text) {
  std::promise<void> done;
  asio::post(*state_->io, [st = state_, role, text, &done] {
    for (auto& weak : st->sockets) {
      auto socket = weak.lock();
      if (socket && socket->role == role) socket->enqueue(Bytes(text.begin(), text.end()), true);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void RelayServiceDouble::sendBinaryTo(const std::string& role, Bytes message) {
  std::promise<void> done;
  asio::post(*state_->io, [st = state_, role, message = std::move(message), &done] {
    for (auto& weak : st->sockets) {
      auto socket = weak.lock();
      if (socket && socket->role == role) socket->enqueue(message, false);
    }
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<std::string> RelayServiceDouble::requestLog() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<json> RelayServiceDouble::requestBodies() const {
  std::lock_guard lock(state_->mutex);
  return state_->bodies;
}

// Stays empty unless `recordTraffic` is set, while the message count goes up either way. The bytes
// of both directions are joined in order of arrival.
Bytes RelayServiceDouble::forwardedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->forwarded;
}

std::size_t RelayServiceDouble::forwardedMessageCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->forwardedMessages;
}

// Codes are kept per role, not per session, so a later close replaces an earlier one. Nothing
// means that no close frame from this role was recorded.
std::optional<uint16_t> RelayServiceDouble::closeCodeFrom(const std::string& role) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->closeCodes.find(role);
  if (it == state_->closeCodes.end()) return std::nullopt;
  return it->second;
}

std::size_t RelayServiceDouble::refusedUpgrades() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

}  // namespace zanvo::testing
