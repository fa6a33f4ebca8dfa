/*
 * Runs a caller-supplied script against TCP or TLS connections on a loopback port. The constructor
 * binds the port and starts one thread, on which an accept loop spawns a coroutine for each
 * accepted socket. That coroutine does the TLS handshake if one is wanted, wraps the stream in a
 * connection object and awaits the script. Coroutines hold the shared state while the state owns
 * the context that holds them, so the destructor has to break that cycle by hand. Since scripts
 * share one thread, one that blocks instead of awaiting stalls the others.
 */
#include "support/relay/ScriptedService.hpp"

#include "support/relay/TestCertificateAuthority.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace zanvo::testing {

struct ScriptedService::State {
  bool useTLS = false;
  // Kept here for as long as connections run: a script that is a coroutine lambda reaches its
  // captures through this stored object. Connections share the one copy, and with it any captured
  // state.
  Script script;
  TestCertificateAuthority ca;
  // Destroyed explicitly, io last, once the thread has ended: that frees the
  // coroutines still parked on the context.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  // Engaged only with TLS, and before the accept loop is spawned, because `serve` dereferences it
  // without a check.
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::thread thread;
  // Atomic because the service thread increments it while a test thread may be reading it.
  std::atomic<std::size_t> accepted{0};
};

namespace {

std::string lowerCased(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of header `name` in a request head, or nothing.
std::optional<std::string> headerValue(const std::string& head, const std::string& name) {
  const std::string lower = lowerCased(head);
  const std::string key = "\r\n" + lowerCased(name) + ":";
  const auto at = lower.find(key);
  if (at == std::string::npos) return std::nullopt;
  auto begin = at + key.size();
  const auto end = head.find("\r\n", begin);
  while (begin < end && head[begin] == ' ') ++begin;
  return head.substr(begin, end - begin);
}

template <class Stream>
class StreamConnection final : public ScriptedService::Connection {
 public:
  explicit StreamConnection(Stream& stream) : stream_(stream) {}

  asio::awaitable<std::string> readRequest() override {
    // The read may run past the blank line; `headEnd` counts only up to and including it. With a
    // 80-byte head, Content-Length 20 and 130 bytes pending, 100 are returned and 30 stay for the
    // next read.
    const std::size_t headEnd =
        co_await asio::async_read_until(stream_, asio::dynamic_buffer(pending_), "\r\n\r\n", asio::use_awaitable);
    std::string head = pending_.substr(0, headEnd);
    const auto length = headerValue(head, "Content-Length");
    const std::size_t bodyBytes = length ? std::stoul(*length) : 0;
    while (pending_.size() < headEnd + bodyBytes) (void)co_await readInto(pending_);
    std::string request = pending_.substr(0, headEnd + bodyBytes);
    pending_.erase(0, headEnd + bodyBytes);
    co_return request;
  }

  asio::awaitable<void> write(std::string bytes) override {
    // The buffer only points at `bytes`; the by-value parameter keeps them alive in the coroutine
    // frame until the whole write is done.
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
  }

  asio::awaitable<std::string> readSome() override {
    // Bytes left over from an earlier read go out first, such as a frame sent right behind the
    // opening request. The result follows arrival, not message boundaries.
    if (pending_.empty()) (void)co_await readInto(pending_);
    co_return std::exchange(pending_, {});
  }

 private:
  asio::awaitable<std::size_t> readInto(std::string& into) {
    char chunk[4096];
    const std::size_t n = co_await stream_.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    into.append(chunk, n);
    co_return n;
  }

  Stream& stream_;
  std::string pending_;
};

// Takes the socket by value so that this frame owns it: leaving by any path closes the connection.
// The state pointer likewise keeps the script and the TLS context alive meanwhile.
asio::awaitable<void> serve(std::shared_ptr<ScriptedService::State> state, tcp::socket socket) {
  try {
    if (!state->useTLS) {
      StreamConnection<tcp::socket> connection(socket);
      co_await state->script(connection);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
    StreamConnection<ssl::stream<tcp::socket>> connection(stream);
    co_await state->script(connection);
    // A script that ends ends the connection the way TLS peers expect.
    boost::system::error_code ignored;
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
  } catch (const boost::system::system_error&) {
    // The client went away, as it should after refusing what it was sent.
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ScriptedService::State> state) {
  for (;;) {
    tcp::socket socket = co_await state->acceptor->async_accept(asio::use_awaitable);
    // Counted before the handshake, so a client that rejects the certificate still shows up in
    // `connections()`.
    ++state->accepted;
    asio::co_spawn(*state->io, serve(state, std::move(socket)), asio::detached);
  }
}

// The protocol's fixed suffix is appended to the client's key, and the SHA-1 of both is
// Base64-encoded: 20 bytes become 28 characters. The encoder also writes a terminating NUL, which
// fits in the 64 bytes and is not part of `length`.
std::string webSocketAccept(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 failed");
  }
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace

asio::awaitable<void> ScriptedService::Connection::pause(std::chrono::steady_clock::duration duration) {
  // Suspends this script alone; a sleeping thread would hold up the other connections too.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> ScriptedService::Connection::acceptWebSocket() {
  const std::string request = co_await readRequest();
  const auto key = headerValue(request, "Sec-WebSocket-Key");
  if (!key) throw std::runtime_error("not a WebSocket opening request");
  co_await write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " +
                 webSocketAccept(*key) + "\r\n\r\n");
}

std::string ScriptedService::Connection::closeFrame(uint16_t code) {
  // 0x88 is a final frame with the close opcode, 0x02 a two-byte payload with the mask bit clear.
  // The code follows high byte first: 1000 (0x03E8) becomes 0x03 0xE8.
  return std::string{'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

ScriptedService::ScriptedService(bool useTLS, Script script) : state_(std::make_shared<State>()) {
  state_->useTLS = useTLS;
  state_->script = std::move(script);
  if (useTLS) {
    state_->ca = TestCertificateAuthority::make();
    state_->tls.emplace(state_->ca.serverContext());
  }
  // Port 0 lets the system choose a free one. The acceptor is already listening here, so clients
  // may connect before the thread runs.
  state_->acceptor.emplace(*state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  state_->port = state_->acceptor->local_endpoint().port();
  asio::co_spawn(*state_->io, acceptLoop(state_), asio::detached);
  // Started last, so the fields set above need no lock. A raw pointer is enough because the
  // destructor joins the thread before giving up the state.
  state_->thread = std::thread([st = state_.get()] { st->io->run(); });
}

// The order matters: the thread must be out of `run()` before anything is torn down, and the
// acceptor must go before the context it is registered with. Destroying the context frees the
// suspended coroutines and their references to the state, which `state_` still keeps alive at that
// point.
ScriptedService::~ScriptedService() {
  state_->io->stop();
  state_->thread.join();
  state_->acceptor.reset();
  state_->io.reset();
}

boost::urls::url ScriptedService::baseURL() const {
  return boost::urls::url((state_->useTLS ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                          std::to_string(state_->port) + "/");
}

// `path` is appended right after the port, so it has to begin with a slash.
boost::urls::url ScriptedService::webSocketURL(std::string_view path) const {
  return boost::urls::url((state_->useTLS ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(state_->port) +
                          std::string(path));
}

const std::string& ScriptedService::caCertificatePEM() const { return state_->ca.caCertificatePEM; }

std::size_t ScriptedService::connections() const { return state_->accepted.load(); }

}  // namespace zanvo::testing
