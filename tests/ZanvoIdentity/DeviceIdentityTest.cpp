/*
 * Exercises signing and checking of device identities, first on bare transcripts and then over
 * real TLS. The transcript tests sign bytes with an identity or a raw OpenSSL key and pass
 * signature and certificate to verifyTranscript, which either yields the peer or throws an error
 * whose text is compared. The TLS tests run a server and a client over a loopback socket, one on
 * its own thread, each with a context that presents its identity and accepts one pinned
 * fingerprint. What each end saw comes back as an Endpoint, so the assertions run after both ends
 * have finished.
 */
#include "ZanvoIdentity/DeviceIdentity.hpp"

#include "ZanvoIdentity/CertificatePublicKeyInfo.hpp"
#include "ZanvoIdentity/DeviceIdentityStore.hpp"
#include "ZanvoIdentity/IdentityError.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace zanvo {
namespace {

// Given a null output pointer, i2d_X509 allocates the buffer itself, so it must be released with
// OPENSSL_free once the bytes are copied out.
Bytes derOf(const X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// A certificate for any key, with an optional common name, signed by itself.
Bytes selfSignedWith(EVP_PKEY* key, const char* commonName) {
  X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The offsets are seconds from the current time, so the certificate is valid from now for one
  // hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // With a null commonName the subject still gets an organization entry, so it is not empty but
  // holds no CN for a reader to find.
  if (commonName) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
  } else {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  }
  // The issuer is a copy of the subject, and the same key is both embedded and used to sign, which
  // makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // Ed25519 does its own hashing, and OpenSSL refuses a separate digest for it; the other key
  // types used here need one.
  const bool pure = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  // X509_sign returns the signature size, or 0 on failure. EXPECT is used because ASSERT returns
  // without a value and so does not compile in a function that returns Bytes.
  EXPECT_GT(X509_sign(cert.get(), key, pure ? nullptr : EVP_sha256()), 0);
  return derOf(cert.get());
}

// Turns the outcome into a string so that one EXPECT_EQ covers both ways to go wrong: no exception
// gives "accepted", and the wrong exception gives a different text. The error kind is checked here
// for every caller. An exception of another type passes through and fails the test in GoogleTest.
std::string verifyError(ByteView transcript, ByteView signature, ByteView certificateDER) {
  try {
    DeviceIdentity::verifyTranscript(transcript, signature, certificateDER);
    return "accepted";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e.kind(), IdentityError::Kind::invalidPeerCertificate);
    return e.what();
  }
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each test, so no test sees identities used by
  // another.
  std::shared_ptr<const DeviceIdentity> host_ = DeviceIdentityStore::createEphemeral("Host Mac");
  std::shared_ptr<const DeviceIdentity> viewer_ = DeviceIdentityStore::createEphemeral("Viewer Mac");
};

TEST_F(DeviceIdentityTest, SignedTranscriptVerifiesToTheSignersFingerprintAndName) {
  const Bytes transcript = bytesOf("relay transcript");
  const Bytes signature = host_->signTranscript(transcript);
  const auto peer = DeviceIdentity::verifyTranscript(transcript, signature, host_->certificateDER());
  EXPECT_EQ(peer.fingerprint, host_->fingerprint());
  EXPECT_EQ(peer.displayName, "Host Mac");
}

TEST_F(DeviceIdentityTest, VerificationFailures) {
  const Bytes transcript = bytesOf("relay transcript");
  const Bytes signature = host_->signTranscript(transcript);
  const std::string failed = "Invalid peer TLS certificate: Peer transcript signature failed: ";

  EXPECT_EQ(verifyError(bytesOf("other bytes"), signature, host_->certificateDER()), failed + "signature mismatch");
  EXPECT_EQ(verifyError(transcript, signature, viewer_->certificateDER()), failed + "signature mismatch");
  // rfind(failed, 0) looks for a match at position 0 only, so this is a starts-with check. The
  // detail after the prefix is left open for signatures that cannot be parsed, while a well-formed
  // but wrong signature above must give the exact text.
  EXPECT_EQ(verifyError(transcript, bytesOf("not DER"), host_->certificateDER()).rfind(failed, 0), 0u);
  EXPECT_EQ(verifyError(transcript, Bytes{}, host_->certificateDER()).rfind(failed, 0), 0u);

  const std::string malformed = "Invalid peer TLS certificate: Malformed peer X.509 certificate";
  EXPECT_EQ(verifyError(transcript, signature, bytesOf("not a certificate")), malformed);
  EXPECT_EQ(verifyError(transcript, signature, Bytes{}), malformed);
  // Dropping one byte leaves the outer DER length promising more data than there is, so parsing
  // fails before the signature is looked at.
  Bytes truncated = host_->certificateDER();
  truncated.pop_back();
  EXPECT_EQ(verifyError(transcript, signature, truncated), malformed);
}

TEST_F(DeviceIdentityTest, OnlyP256KeysAreAccepted) {
  const Bytes transcript = bytesOf("relay transcript");
  const std::string refused =
      "Invalid peer TLS certificate: Peer transcript signature failed: peer key is not a P-256 ECDSA key";
  struct Case {
    const char* name;
    EVPPKeyPtr key;
  };
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t. A plain 2048 would be passed
  // as an int, which is undefined behaviour where the two types differ.
  Case cases[] = {{"RSA", EVPPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}))},
                  {"P-384", EVPPKeyPtr(EVP_EC_gen("P-384"))},
                  {"Ed25519", EVPPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))}};
  for (auto& c : cases) {
    ASSERT_TRUE(c.key) << c.name;
    const Bytes certificate = selfSignedWith(c.key.get(), "Other");
    // A valid signature by that key, made the way the key type signs.
    EVPMDContextPtr context(EVP_MD_CTX_new());
    const EVP_MD* digest = EVP_PKEY_get_base_id(c.key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    std::size_t size = 0;
    ASSERT_EQ(EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, c.key.get()), 1);
    // The first call has no buffer and reports only the largest size the signature can take. The
    // second writes the signature and sets size to the real length, which may be smaller for
    // DER-encoded ECDSA, hence the resize afterwards.
    ASSERT_EQ(EVP_DigestSign(context.get(), nullptr, &size, transcript.data(), transcript.size()), 1);
    Bytes signature(size);
    ASSERT_EQ(EVP_DigestSign(context.get(), signature.data(), &size, transcript.data(), transcript.size()), 1);
    signature.resize(size);
    // The signature is correct for the key in the certificate, so only the key type can be the
    // ground for refusal.
    EXPECT_EQ(verifyError(transcript, signature, certificate), refused) << c.name;
  }
}

TEST_F(DeviceIdentityTest, ACertificateWithoutCommonNameGivesTheFallbackName) {
  EVPPKeyPtr key(EVP_EC_gen("P-256"));
  // P-256 is the accepted key type, so verification succeeds and the missing CN is the one unusual
  // thing about this peer.
  const Bytes certificate = selfSignedWith(key.get(), nullptr);
  EVPMDContextPtr context(EVP_MD_CTX_new());
  const Bytes transcript = bytesOf("t");
  std::size_t size = 0;
  ASSERT_EQ(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(context.get(), nullptr, &size, transcript.data(), transcript.size()), 1);
  Bytes signature(size);
  ASSERT_EQ(EVP_DigestSign(context.get(), signature.data(), &size, transcript.data(), transcript.size()), 1);
  signature.resize(size);
  const auto peer = DeviceIdentity::verifyTranscript(transcript, signature, certificate);
  EXPECT_EQ(peer.displayName, "Pellimor Peer");
  // The fingerprint comes from the public key info alone, so the missing name has no effect on it.
  EXPECT_EQ(peer.fingerprint, DeviceFingerprint::fromSPKIDER(CertificatePublicKeyInfo::spkiDER(certificate)));
}

// ---- TLS 1.3 between two identities, each pinning the other's fingerprint.

struct Endpoint {
  // Set only after the handshake and the byte exchange have both succeeded, not by the handshake
  // alone.
  bool handshakeDone = false;
  int version = 0;
  // Stays empty when the handshake fails or the other end presented no certificate.
  std::optional<DeviceFingerprint> peer;
};

// The SSL context keeps a raw pointer to the Pin, so a Pin has to outlive every handshake made
// with that context.
struct Pin {
  DeviceFingerprint expected;
};

// Pinning replaces chain building: the certificate is self-signed and trusted
// only when its key's fingerprint is the expected one.
int verifyPinned(X509_STORE_CTX* store, void* argument) {
  const auto* pin = static_cast<const Pin*>(argument);
  // A get0 function lends the certificate without adding a reference, so it is not freed here.
  const X509* certificate = X509_STORE_CTX_get0_cert(store);
  try {
    return certificate && CertificatePublicKeyInfo::fingerprint(certificate) == pin->expected ? 1 : 0;
  } catch (const IdentityError&) {
    // The caller is OpenSSL's C code, which an exception must not unwind through, so a certificate
    // whose fingerprint cannot be computed counts as a refusal.
    return 0;
  }
}

using SSLContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SSLPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

SSLContextPtr makeContext(const DeviceIdentity& identity, const Pin& pin, bool server) {
  SSLContextPtr context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), SSL_CTX_free);
  // Equal minimum and maximum leave TLS 1.3 as the single version on offer, so negotiation cannot
  // settle on an older one.
  SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION);
  identity.makeSecProtocolIdentity().installInto(context.get());
  // A server does not ask for a client certificate unless SSL_VERIFY_PEER is set, and goes on
  // without one unless the second flag is set too. The second flag has no effect on a client.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This callback takes the place of OpenSSL's own chain verification, which would reject a
  // self-signed peer. The const_cast only satisfies the void* parameter; verifyPinned reads the
  // Pin as const.
  SSL_CTX_set_cert_verify_callback(context.get(), verifyPinned, const_cast<Pin*>(&pin));
  return context;
}

Endpoint runEndpoint(SSL_CTX* context, int socket, bool server) {
  Endpoint result;
  SSLPtr ssl(SSL_new(context), SSL_free);
  // SSL_set_fd does not take ownership of the descriptor, so the caller still closes the socket.
  SSL_set_fd(ssl.get(), socket);
  // In TLS 1.3 SSL_connect can return 1 before the server has judged the client's certificate. A
  // refusal then reaches the client only at its next read, which is another reason for the
  // exchange below.
  const int rc = server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
  if (rc == 1) {
    // One application byte each way proves both ends derived the same keys.
    char byte = 'x';
    // The two orders mirror each other: the client writes first while the server reads. If both
    // read first, each would wait for the other until the receive timeout.
    const bool exchanged = server ? (SSL_read(ssl.get(), &byte, 1) == 1 && SSL_write(ssl.get(), &byte, 1) == 1)
                                  : (SSL_write(ssl.get(), &byte, 1) == 1 && SSL_read(ssl.get(), &byte, 1) == 1);
    result.handshakeDone = exchanged;
    result.version = SSL_version(ssl.get());
    // A get1 function hands over a reference of its own, which X509_free gives back.
    if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
      result.peer = CertificatePublicKeyInfo::fingerprint(peer);
      X509_free(peer);
    }
  }
  // OpenSSL queues errors per thread, and the client side runs on the test's thread, so leftovers
  // of an expected failure would otherwise be seen by later calls.
  ERR_clear_error();
  return result;
}

// Runs both ends to completion and returns the server's result first, then the client's. A failed
// handshake is reported through the Endpoints rather than as a test failure.
std::pair<Endpoint, Endpoint> handshake(const DeviceIdentity& server, const Pin& serverPin,
                                        const DeviceIdentity& client, const Pin& clientPin) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind. getsockname then writes that port
  // back into address, which the client uses to connect.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Five seconds bound each blocking read, so an end whose partner has gone silent fails instead
  // of hanging the test.
  const timeval timeout{5, 0};

  SSLContextPtr serverContext = makeContext(server, serverPin, true);
  SSLContextPtr clientContext = makeContext(client, clientPin, false);
  // The socket is already listening, so the client may connect before this thread reaches accept;
  // the connection waits in the backlog. The lambda uses the locals by reference, which holds
  // because get() below waits for it before they go out of scope.
  auto serverSide = std::async(std::launch::async, [&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Endpoint e = runEndpoint(serverContext.get(), connection, true);
    ::close(connection);
    return e;
  });
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  EXPECT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Endpoint clientEnd = runEndpoint(clientContext.get(), socket, false);
  ::close(socket);
  // The client socket is closed before this wait, so a server still reading sees the end of the
  // stream rather than running into its timeout.
  Endpoint serverEnd = serverSide.get();
  ::close(listener);
  return {serverEnd, clientEnd};
}

TEST_F(DeviceIdentityTest, TwoIdentitiesCompleteATLS13HandshakeWithPinning) {
  // Each side pins the fingerprint of the other. The temporary Pins live until the end of this
  // full expression, which spans the whole handshake.
  const auto [server, client] =
      handshake(*host_, Pin{viewer_->fingerprint()}, *viewer_, Pin{host_->fingerprint()});
  EXPECT_TRUE(server.handshakeDone);
  EXPECT_TRUE(client.handshakeDone);
  EXPECT_EQ(server.version, TLS1_3_VERSION);
  EXPECT_EQ(client.version, TLS1_3_VERSION);
  EXPECT_EQ(server.peer, viewer_->fingerprint());
  EXPECT_EQ(client.peer, host_->fingerprint());
}

TEST_F(DeviceIdentityTest, AWrongPinOnEitherSideStopsTheHandshake) {
  const auto stranger = DeviceIdentityStore::createEphemeral("Stranger");
  {
    // The client expects a stranger and rejects the host's certificate inside SSL_connect, so the
    // server never completes its side either.
    const auto [server, client] =
        handshake(*host_, Pin{viewer_->fingerprint()}, *viewer_, Pin{stranger->fingerprint()});
    EXPECT_FALSE(client.handshakeDone);
    EXPECT_FALSE(server.handshakeDone);
  }
  {
    // Here the server rejects the client. SSL_connect may already have succeeded by then, so the
    // client's handshakeDone is false because no byte comes back.
    const auto [server, client] =
        handshake(*host_, Pin{stranger->fingerprint()}, *viewer_, Pin{host_->fingerprint()});
    EXPECT_FALSE(server.handshakeDone);
    EXPECT_FALSE(client.handshakeDone);
  }
}

TEST_F(DeviceIdentityTest, MismatchedKeyAndCertificateCannotMakeATLSIdentity) {
  // Pairs the host's private key with the viewer's certificate. The constructor sits outside the
  // try block, so the mismatch is expected to surface only when the TLS identity is made.
  const DeviceIdentity mixed(host_->privateKey(), viewer_->certificate(), viewer_->certificateDER(),
                             TLSIdentity{viewer_->certificate(), host_->privateKey()}, viewer_->fingerprint(), "x");
  try {
    mixed.makeSecProtocolIdentity();
    ADD_FAILURE() << "accepted";
  } catch (const IdentityError& e) {
    EXPECT_EQ(e, IdentityError::identityCreationFailed());
  }
}

}  // namespace
}  // namespace zanvo
