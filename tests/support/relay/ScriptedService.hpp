#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zanvo::testing {

/// A service on 127.0.0.1 (a free port) that answers every connection with
/// a script written at the byte level, for the faults a well-behaved double
/// cannot show: answers that trickle in, bodies that never end, malformed
/// framing, WebSocket frames of our own making. Plain TCP or TLS under a
/// fresh test CA. A connection ends when its script does (with TLS's
/// closing exchange). Runs on a thread of its own until destroyed; scripts
/// still running then are dropped with their connections.
class ScriptedService {
 public:
  /// One accepted connection, as a script sees it. Every member fails with
  /// `boost::system::system_error` once the client has gone.
  class Connection {
   public:
    virtual ~Connection() = default;
    /// The next request's head and its Content-Length body, as text.
    virtual boost::asio::awaitable<std::string> readRequest() = 0;
    virtual boost::asio::awaitable<void> write(std::string bytes) = 0;
    /// Reads what the client sends next (at least one byte).
    virtual boost::asio::awaitable<std::string> readSome() = 0;
    boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);

    /// Reads a WebSocket opening request and accepts it (101 with the
    /// matching accept key, no sub-protocol or extension).
    boost::asio::awaitable<void> acceptWebSocket();
    /// A server's close frame (unmasked) carrying `code` and no reason.
    static std::string closeFrame(uint16_t code);
  };

  using Script = std::function<boost::asio::awaitable<void>(Connection&)>;

  ScriptedService(bool useTLS, Script script);
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  /// "https://127.0.0.1:<port>/" (or http).
  boost::urls::url baseURL() const;
  /// The same address with the WebSocket scheme (wss or ws) and `path`.
  boost::urls::url webSocketURL(std::string_view path) const;
  /// The CA to trust for https and wss (empty without TLS).
  const std::string& caCertificatePEM() const;
  /// Connections accepted so far.
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zanvo::testing
