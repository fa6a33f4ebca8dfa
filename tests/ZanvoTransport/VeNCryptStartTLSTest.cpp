/*
 * Drives the host side of a VeNCrypt negotiation, which begins as clear-text RFB and turns into
 * TLS on the same socket. The driver is first fed byte arrays in pieces of chosen size, and its
 * replies, its upgrade and the bytes it passes on are compared. Later tests run the exchange over
 * loopback, where acceptAndWait brings up the host end and the viewer is our own client or a
 * blocking socket on a second thread. What matters most is the seam: bytes that arrive with the
 * last clear-text choice already belong to TLS.
 */
#include "TestIdentities.hpp"

#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoRFB/RFBVersion.hpp"
#include "ZanvoTransport/SocketConnection.hpp"
#include "ZanvoTransport/TransportError.hpp"
#include "ZanvoTransport/VeNCryptStartTLSDriver.hpp"
#include "ZanvoTransport/ZanvoConnectionIO.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include "ZanvoSupport/IoContextMainActor.hpp"
#include "ZanvoSupport/Task.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zanvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes versionLine = bytesOf("RFB 003.008\n");

// A viewer's whole clear-text side followed by what would be its TLS bytes.
Bytes viewerNegotiationThen(const Bytes& tail) {
  // Nineteen bytes precede the tail: 12 of version line, 1 of security type, 2 of VeNCrypt version
  // and 4 for the big-endian subtype 0x0104, which is 260.
  return concat({versionLine, Bytes{0x13}, Bytes{0x00, 0x02}, Bytes{0x00, 0x00, 0x01, 0x04}, tail});
}

struct Collected {
  Bytes outgoing;
  Bytes surplus;
  bool upgraded = false;
  bool failed = false;
  bool operator==(const Collected&) const = default;
};

// Feeds input in pieces of pieceSize, which must be at least 1 or the loop would not advance.
// Feeding stops at the first failure but goes on after the upgrade, so later TLS bytes must come
// back as surplus too.
Collected feed(const Bytes& input, std::size_t pieceSize) {
  VeNCryptServerStartTLSDriver driver;
  Collected out;
  out.outgoing = driver.handshake().start();
  for (std::size_t at = 0; at < input.size() && !out.failed; at += pieceSize) {
    const std::size_t n = std::min(pieceSize, input.size() - at);
    auto step = driver.input(ByteView(input.data() + at, n));
    for (const auto& frame : step.outgoing) out.outgoing.insert(out.outgoing.end(), frame.begin(), frame.end());
    out.surplus.insert(out.surplus.end(), step.surplus.begin(), step.surplus.end());
    out.upgraded = out.upgraded || step.upgraded;
    out.failed = step.failed;
  }
  return out;
}

TEST(VeNCryptStartTLSDriver, PiecesOfAnySizeGiveTheSameOutcomeAndKeepTheTLSBytes) {
  Bytes tls(300 - viewerNegotiationThen({}).size(), 0x16);
  // A counting pattern exposes lost or reordered bytes that a constant fill would hide.
  for (std::size_t i = 0; i < tls.size(); ++i) tls[i] = static_cast<uint8_t>(0x16 + i);
  const Bytes input = viewerNegotiationThen(tls);
  ASSERT_EQ(input.size(), 300u);
  // The first piece carries the 19 clear-text bytes and 237 TLS bytes, so the upgrade falls in the
  // middle of a piece.
  const Collected whole = feed(input, VeNCryptServerStartTLSDriver::maximumPiece);  // 256 then 44
  EXPECT_TRUE(whole.upgraded);
  EXPECT_FALSE(whole.failed);
  EXPECT_EQ(whole.surplus, tls);
  const Bytes expectedOut = concat({versionLine, Bytes{0x01, 0x13}, Bytes{0x00, 0x02},
                                    Bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x04}, Bytes{0x01}});
  EXPECT_EQ(whole.outgoing, expectedOut);
  EXPECT_EQ(feed(input, 1), whole);
  // With 7-byte pieces the third one spans bytes 14 to 20: it completes the negotiation and brings
  // 2 TLS bytes along.
  EXPECT_EQ(feed(input, 7), whole);
}

TEST(VeNCryptStartTLSDriver, RefusalsOweThePeerAStatusByte) {
  struct Case {
    const char* name;
    Bytes input;
    // The two replies have opposite senses: a version is accepted with 0 and refused with 1, a
    // subtype accepted with 1 and refused with 0. The replies before them end in 0x02 and 0x04, so
    // back() cannot match a leftover byte.
    uint8_t status;
  } cases[] = {
      {"subtype X509Plain", concat({versionLine, Bytes{0x13}, Bytes{0x00, 0x02}, Bytes{0x00, 0x00, 0x01, 0x06}}), 0x00},
      {"VeNCrypt 0.3", concat({versionLine, Bytes{0x13}, Bytes{0x00, 0x03}}), 0x01},
  };
  for (const auto& c : cases) {
    const Collected out = feed(c.input, 256);
    EXPECT_TRUE(out.failed) << c.name;
    EXPECT_FALSE(out.upgraded) << c.name;
    ASSERT_FALSE(out.outgoing.empty());
    EXPECT_EQ(out.outgoing.back(), c.status) << c.name;
  }
  const Collected wrongType = feed(concat({versionLine, Bytes{0x02}}), 256);
  EXPECT_TRUE(wrongType.failed);
}

struct VeNCryptHost {
  explicit VeNCryptHost(IoContextMainActor& loop)
      : identity(DeviceIdentityStore::createEphemeral("Host Mac")),
        parameters(ZanvoTLSParameters::makeVeNCryptServerParameters(identity)),
        listener(loop.executor()) {}
  // Members initialise in declaration order, so identity must stay above parameters, which are
  // built from it.
  std::shared_ptr<const DeviceIdentity> identity;
  ConnectionParameters parameters;
  testing::LoopbackListener listener;
};

// Turns the host's readiness into text that a test can compare. The stream is stored in *out
// before the wait, so the caller can still close it after a failed negotiation.
asio::awaitable<std::string> acceptAndWait(VeNCryptHost* host, std::shared_ptr<ZanvoConnectionIO>* out) {
  auto socket = co_await host->listener.accept();
  *out = ZanvoConnectionIO::create(SocketConnection::makeAccepted(std::move(socket), host->parameters),
                                   "test.vencrypt-client");
  try {
    co_await (*out)->startAndWaitReady(10, nullptr, false);
    co_return "ready";
  } catch (const std::exception& e) {
    co_return e.what();
  }
}

TEST(VeNCryptStartTLS, OurViewerAndOurHostNegotiateThenTalkTLS) {
  IoContextMainActor loop;
  VeNCryptHost host(loop);
  auto viewerIdentity = DeviceIdentityStore::createEphemeral("Viewer");
  auto store = std::make_shared<TrustStore>(loop.executor(), std::nullopt);
  auto capture = std::make_shared<PeerCertificateCapture>();
  auto control = std::make_shared<TLSVerificationControl>();
  std::vector<PairingChallenge> asked;
  ApprovalHandler approve = [&asked](PairingChallenge c) -> asio::awaitable<bool> {
    asked.push_back(c);
    co_return true;
  };
  auto viewerParameters =
      ZanvoTLSParameters::makeVeNCryptClientParameters(viewerIdentity, store, capture, approve, control);
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto viewer = ZanvoConnectionIO::create(
        SocketConnection::makeClient(ex, "127.0.0.1", host.listener.port(), viewerParameters), "test.vencrypt-client");
    // The viewer has to run as its own task because each end needs the other's answers to get
    // ready. The pointers go in as parameters, which are copied into the coroutine frame; captures
    // would die with the temporary lambda.
    Task viewerReady = Task::start(ex, [](std::shared_ptr<ZanvoConnectionIO> v,
                                          std::shared_ptr<TLSVerificationControl> c) -> asio::awaitable<void> {
      co_await v->startAndWaitReady(10, c, true);
    }(viewer, control));
    std::shared_ptr<ZanvoConnectionIO> accepted;
    // EXPECT is used in coroutines because a fatal ASSERT expands to a plain return, which does
    // not compile there.
    EXPECT_EQ(co_await acceptAndWait(&host, &accepted), "ready");
    co_await viewerReady.wait();
    EXPECT_FALSE(viewerReady.error());
    co_await accepted->send(Bytes(4, 0x11));
    EXPECT_EQ(co_await viewer->receiveExact(4), Bytes(4, 0x11));
    auto* connection = dynamic_cast<SocketConnection*>(viewer->connection().get());
    EXPECT_EQ(connection->tlsVersion(), "TLSv1.3");
  }(), 20s);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].peerFingerprint, host.identity->fingerprint());
  EXPECT_EQ(capture->fingerprint(), host.identity->fingerprint());
}

// A blocking viewer that sends its subtype choice and its TLS ClientHello in
// one write, the way some standard viewers do.
std::string eagerViewer(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect failed";
  // A silent host makes recv fail after five seconds, so the test's join() does not wait forever.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Returns an empty vector on close, error or timeout, so callers must ask for at least one byte
  // to tell failure from success.
  auto readExact = [fd](std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return Bytes{};
      got += static_cast<std::size_t>(r);
    }
    return out;
  };
  auto writeAll = [fd](const Bytes& b) { return ::send(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size()); };
  if (readExact(12).empty() || !writeAll(versionLine)) return "version";
  if (readExact(2) != Bytes{0x01, 0x13} || !writeAll(Bytes{0x13})) return "security type";
  if (readExact(2) != Bytes{0x00, 0x02} || !writeAll(Bytes{0x00, 0x02})) return "vencrypt version";
  if (readExact(6).empty()) return "subtype list";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  // Memory BIOs keep the TLS records in buffers instead of on the socket, which is what allows the
  // ClientHello to be joined to the subtype choice.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL object now owns both BIOs, and SSL_free releases them.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  auto flush = [&]() -> Bytes {
    Bytes pending(static_cast<std::size_t>(BIO_ctrl_pending(out)));
    if (!pending.empty()) BIO_read(out, pending.data(), static_cast<int>(pending.size()));
    return pending;
  };
  // This first call cannot finish without a peer; it leaves the ClientHello in the out BIO.
  SSL_do_handshake(ssl);
  Bytes first = concat({Bytes{0x00, 0x00, 0x01, 0x04}, flush()});
  std::string result = "handshake";
  // Exactly one byte is read here: the acceptance is still clear text, and whatever follows it
  // must reach the TLS engine.
  if (writeAll(first) && readExact(1) == Bytes{0x01}) {
    for (int round = 0; round < 20; ++round) {
      if (SSL_do_handshake(ssl) == 1) {
        // The client's last handshake records may still sit in the out BIO, so the one flush below
        // sends them ahead of the ping.
        SSL_write(ssl, "ping", 4);
        writeAll(flush());
        result = "ok";
        break;
      }
      writeAll(flush());
      uint8_t buffer[16384];
      const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
      if (r <= 0) break;
      BIO_write(in, buffer, static_cast<int>(r));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return result;
}

// If the host dropped the surplus, its TLS side would wait for a ClientHello that had already been
// sent, and neither end would become ready.
TEST(VeNCryptStartTLS, TLSBytesSentWithTheSubtypeChoiceReachTLS) {
  IoContextMainActor loop;
  VeNCryptHost host(loop);
  std::string viewerResult;
  std::thread viewer([&] { viewerResult = eagerViewer(host.listener.port()); });
  std::string hostOutcome;
  Bytes ping;
  loop.run([&]() -> asio::awaitable<void> {
    std::shared_ptr<ZanvoConnectionIO> accepted;
    hostOutcome = co_await acceptAndWait(&host, &accepted);
    if (hostOutcome == "ready") ping = co_await accepted->receiveExact(4);
  }(), 20s);
  // The thread writes viewerResult, so it may be read only after the join.
  viewer.join();
  EXPECT_EQ(viewerResult, "ok");
  EXPECT_EQ(hostOutcome, "ready");
  EXPECT_EQ(ping, bytesOf("ping"));
}

TEST(VeNCryptStartTLS, RefusedSubtypeFailsTheHostWithProtocolError) {
  IoContextMainActor loop;
  VeNCryptHost host(loop);
  Bytes received;
  std::thread viewer([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(host.listener.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    // The viewer sends its whole side without waiting for replies, ending in subtype 0x0106, which
    // the host does not offer.
    const Bytes all = concat({versionLine, Bytes{0x13}, Bytes{0x00, 0x02}, Bytes{0x00, 0x00, 0x01, 0x06}});
    (void)::send(fd, all.data(), all.size(), 0);
    uint8_t buffer[256];
    // Reading ends when the host closes, so the close() in the coroutine below is needed before
    // join() can return.
    for (;;) {
      const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
      if (r <= 0) break;
      received.insert(received.end(), buffer, buffer + r);
    }
    ::close(fd);
  });
  std::string hostOutcome;
  loop.run([&]() -> asio::awaitable<void> {
    std::shared_ptr<ZanvoConnectionIO> accepted;
    hostOutcome = co_await acceptAndWait(&host, &accepted);
    co_await accepted->close();
  }(), 20s);
  viewer.join();
  EXPECT_EQ(hostOutcome, "Network connection failed: Protocol error");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), 0x00);
}

}  // namespace
}  // namespace zanvo
