// The TLS contexts as a peer meets them: a real handshake on loopback per
// case, with an OpenSSL peer configured by the test.
#include "TestIdentities.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/TrustStore.hpp"
#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"
#include "ZanvoTransport/TLSContextFactory.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace zanvo {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

// OpenSSL takes a plain function as callback, so the count has to be global. handshake() resets
// it, which means that two handshakes must not overlap.
std::atomic<int> ticketsSeen{0};

int countTicket(SSL*, SSL_SESSION*) {
  ++ticketsSeen;
  return 0;  // not kept
}

/// The test's own OpenSSL end of a handshake.
struct PeerSetup {
  // The client's minimum is fixed at TLS 1.2, so setting this to TLS1_2_VERSION forces exactly
  // that version.
  int maximumVersion = TLS1_3_VERSION;
  std::string tls12Ciphers;  // empty: OpenSSL's defaults
};

std::shared_ptr<ssl::context> makeClient(const PeerSetup& setup, const testing::TestCertificate& certificate) {
  auto client = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = client->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, setup.maximumVersion);
  // This list governs TLS 1.2 and below only; TLS 1.3 suites are configured separately. A case
  // about ciphers must therefore also cap the version.
  if (!setup.tls12Ciphers.empty()) SSL_CTX_set_cipher_list(ctx, setup.tls12Ciphers.c_str());
  // The client accepts whatever certificate the server shows, so a failed connection is not due to
  // the client's view of the server's identity.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_use_certificate(ctx, certificate.certificate.get());
  SSL_CTX_use_PrivateKey(ctx, certificate.key.get());
  const std::string alpn(ZanvoTLSParameters::defaultALPN);
  // ALPN wire format puts one length byte before each name: "h2" would become 2, 'h', '2'.
  Bytes wire{static_cast<uint8_t>(alpn.size())};
  wire.insert(wire.end(), alpn.begin(), alpn.end());
  SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size()));
  // Without client-side caching OpenSSL would not call the new-session callback, and the ticket
  // count would stay at 0 for any server.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(ctx, countTicket);
  return client;
}

struct HandshakeOutcome {
  bool connected = false;
  int tickets = 0;
  std::string tls12Cipher;
};

// Serves one connection. Acceptor and context are held by reference, so handshake() waits for this
// coroutine before they go out of scope.
asio::awaitable<void> serve(tcp::acceptor& acceptor, ssl::context& context) {
  ssl::stream<tcp::socket> stream(co_await acceptor.async_accept(asio::use_awaitable), context);
  boost::system::error_code ec;
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const uint8_t byte = 0x42;
  co_await asio::async_write(stream, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  uint8_t answer = 0;  // wait for the client to finish reading
  co_await asio::async_read(stream, asio::buffer(&answer, 1), asio::redirect_error(asio::use_awaitable, ec));
}

/// Connects `client` to `server` and reads the server's first byte, by which
/// time any session ticket the server sends has been processed.
HandshakeOutcome handshake(ssl::context& server, ssl::context& client) {
  IoContextMainActor loop;
  HandshakeOutcome outcome;
  ticketsSeen = 0;
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so the client can
  // connect even before serve has reached its accept.
  tcp::acceptor acceptor(loop.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Both ends share one loop and must take turns during the handshake, so the server side runs
    // as a task of its own.
    Task serving = Task::start(ex, serve(acceptor, server));
    ssl::stream<tcp::socket> stream(ex, client);
    co_await stream.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      uint8_t byte = 0;
      // Under TLS 1.3 the client finishes its handshake before the server has judged the client's
      // certificate. Only the arrival of this byte shows that the server accepted it.
      co_await asio::async_read(stream, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      outcome.connected = !ec && byte == 0x42;
      if (SSL_version(stream.native_handle()) == TLS1_2_VERSION) {
        outcome.tls12Cipher = SSL_get_cipher_name(stream.native_handle());
      }
      co_await asio::async_write(stream, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    }
    // Closing also ends a serve that still waits for bytes, so the wait below returns after a
    // failed handshake too.
    stream.next_layer().close(ec);
    co_await serving.wait();
  }(), 10s);
  outcome.tickets = ticketsSeen;
  return outcome;
}

class TLSContextTest : public ::testing::Test {
 protected:
  // Must stay ahead of the contexts: members are initialised in declaration order, and those
  // initialisers use the loop's executor and identity_.
  IoContextMainActor loop_;
  std::shared_ptr<const DeviceIdentity> identity_ = DeviceIdentityStore::createEphemeral("Host");
  testing::TestCertificate clientCertificate_ = testing::makeTestCertificate("Viewer");
  std::shared_ptr<TLSContext> native_ =
      ZanvoTLSParameters::makeParameters(identity_, std::make_shared<TrustStore>(loop_.executor(), std::nullopt), true,
                                         std::make_shared<PeerCertificateCapture>(), nullptr,
                                         std::string(ZanvoTLSParameters::defaultALPN), nullptr)
          .tls;
  std::shared_ptr<TLSContext> vencrypt_ = ZanvoTLSParameters::makeVeNCryptServerParameters(identity_).tls;
};

TEST_F(TLSContextTest, NoServerContextIssuesSessionTickets) {
  // The counting itself: a default server context does issue tickets.
  ssl::context plain(ssl::context::tls_server);
  SSL_CTX_use_certificate(plain.native_handle(), identity_->certificate().get());
  SSL_CTX_use_PrivateKey(plain.native_handle(), identity_->privateKey().get());
  auto client13 = makeClient({}, clientCertificate_);
  auto plainOutcome = handshake(plain, *client13);
  ASSERT_TRUE(plainOutcome.connected);
  // Stops the test if the counter sees nothing here, because the zeros expected below would then
  // prove nothing.
  ASSERT_GT(plainOutcome.tickets, 0);

  struct Case {
    const char* name;
    std::shared_ptr<TLSContext> server;
    PeerSetup client;
  } cases[] = {
      {"native, TLS 1.3", native_, {}},
      {"VeNCrypt, TLS 1.3", vencrypt_, {}},
      {"VeNCrypt, TLS 1.2", vencrypt_, {TLS1_2_VERSION, ""}},
  };
  for (const auto& c : cases) {
    auto client = makeClient(c.client, clientCertificate_);
    auto outcome = handshake(c.server->context, *client);
    // A failed handshake would also count 0 tickets, so the connection itself has to be checked.
    EXPECT_TRUE(outcome.connected) << c.name;
    EXPECT_EQ(outcome.tickets, 0) << c.name;
  }
}

TEST_F(TLSContextTest, TLS12OffersOnlyAEADSuitesWithForwardSecrecy) {
  // The refused suites share key exchange and signature type with the accepted ones, so the result
  // turns on the cipher mode alone.
  struct Case {
    const char* clientSuites;
    bool connects;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-AES128-SHA256", false},  // CBC
      {"ECDHE-ECDSA-AES256-SHA", false},     // CBC
  };
  for (const auto& c : cases) {
    auto client = makeClient({TLS1_2_VERSION, c.clientSuites}, clientCertificate_);
    auto outcome = handshake(vencrypt_->context, *client);
    EXPECT_EQ(outcome.connected, c.connects) << c.clientSuites;
    if (c.connects) {
      // The client offered a single suite, so the negotiated one must be the same.
      EXPECT_EQ(outcome.tls12Cipher, c.clientSuites);
    }
  }
  // Our viewer's side likewise refuses a server that offers only CBC.
  ssl::context cbcServer(ssl::context::tls_server);
  SSL_CTX* ctx = cbcServer.native_handle();
  SSL_CTX_use_certificate(ctx, identity_->certificate().get());
  SSL_CTX_use_PrivateKey(ctx, identity_->privateKey().get());
  // The list below does not restrict TLS 1.3. Without this cap both ends could agree on a TLS 1.3
  // suite and the CBC offer would go untested.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA");
  auto viewer = ZanvoTLSParameters::makeVeNCryptClientParameters(
      identity_, std::make_shared<TrustStore>(loop_.executor(), std::nullopt),
      std::make_shared<PeerCertificateCapture>(), nullptr, nullptr);
  EXPECT_FALSE(handshake(cbcServer, viewer.tls->context).connected);
}

}  // namespace
}  // namespace zanvo
