/*
 * Plays the browser half of a web sign-in for tests. A start records its arguments under mutex_,
 * then refuses, stores the completion for complete(), or launches a thread that fetches the
 * redirect, edits it and delivers it. The session handed back and that thread share one small
 * state object, through which a cancel reaches the thread. The completion therefore runs on the
 * worker thread when a redirect is followed, but on the caller's thread when it was held.
 */
#include "FakeWebAuth.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace pellimor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

class FakeWebAuth::Session final : public WebAuthSession {
 public:
  explicit Session(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void cancel() override {
    std::lock_guard lock(shared_->mutex);
    shared_->cancelled = true;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The worker threads capture this, so they must have ended before the members go away.
FakeWebAuth::~FakeWebAuth() { join(); }

// Blocks until the reply has been read. Network and TLS errors throw, while a reply other than
// 302, or one without a Location, gives none; start() reports both cases as the same failure.
std::optional<std::string> FakeWebAuth::fetchLocation(const boost::urls::url& url) const {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(ca_));
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<beast::tcp_stream> stream(io, tls);
  asio::ip::tcp::resolver resolver(io);
  beast::get_lowest_layer(stream).connect(resolver.resolve(std::string(url.host()), std::string(url.port())));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::empty_body> request(http::verb::get, std::string(url.encoded_target()), 11);
  request.set(http::field::host, std::string(url.host()));
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  auto location = response.find(http::field::location);
  if (response.result_int() != 302 || location == response.end()) return std::nullopt;
  return std::string(location->value());
}

std::unique_ptr<WebAuthSession> FakeWebAuth::start(const boost::urls::url& startURL, const std::string& callbackScheme,
                                                   Completion completion) {
  auto shared = std::make_shared<Shared>();
  {
    std::lock_guard lock(mutex_);
    ++starts_;
    lastURL_ = startURL;
    lastScheme_ = callbackScheme;
    lastShared_ = shared;
    // A refused start has still been counted and its arguments recorded; its completion is dropped
    // without being called.
    if (mode_ == Mode::refuse) return nullptr;
    if (mode_ == Mode::hold) {
      held_ = std::move(completion);
      return std::make_unique<Session>(shared);
    }
  }
  // The edit is copied now, so a later setEdit affects only later starts.
  threads_.emplace_back([this, startURL, shared, completion = std::move(completion), edit = edit_] {
    std::optional<std::string> location;
    try {
      location = fetchLocation(startURL);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mutex_);
      lastLocation_ = location;
    }
    if (!location) {
      completion(std::nullopt, WebAuthFailure{false, "FakeWebAuth", 2, "The sign-in page could not be loaded."});
      return;
    }
    std::optional<std::string> delivered = edit ? edit(*location) : location;
    if (!delivered) return;
    {
      // The lock ends before the completion is called, so a completion that cancels its own
      // session does not deadlock on this mutex.
      std::lock_guard lock(shared->mutex);
      if (shared->cancelled) return;
    }
    completion(delivered, std::nullopt);
  });
  return std::make_unique<Session>(shared);
}

std::size_t FakeWebAuth::startCount() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

boost::urls::url FakeWebAuth::lastStartURL() const {
  std::lock_guard lock(mutex_);
  return lastURL_;
}

std::string FakeWebAuth::lastScheme() const {
  std::lock_guard lock(mutex_);
  return lastScheme_;
}

std::optional<std::string> FakeWebAuth::lastLocation() const {
  std::lock_guard lock(mutex_);
  return lastLocation_;
}

bool FakeWebAuth::lastSessionCancelled() const {
  std::lock_guard lock(mutex_);
  if (!lastShared_) return false;
  std::lock_guard inner(lastShared_->mutex);
  return lastShared_->cancelled;
}

void FakeWebAuth::complete(std::optional<std::string> url, std::optional<WebAuthFailure> failure) {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock but called after it, so the completion can call back into this
    // object, even start() again.
    completion = std::move(held_);
  }
  if (completion) completion(std::move(url), std::move(failure));
}

void FakeWebAuth::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace pellimor::testing
