/*
 * Drives both ends of a TLS connection by hand, so that a test decides what is sent and when. On
 * the client, OpenSSL works only on two memory BIOs: flush moves its output to the socket and fill
 * moves socket bytes to its input, while connect, send and receive call them around the SSL
 * functions. With a chooser, onInfo swaps the client certificate in the middle of the handshake.
 * The server leaves the record traffic to the Asio stream. Both ends derive the pairing value
 * through one helper, so their results can be compared.
 */
#include "ScriptedTLSPeer.hpp"

#include "ZanvoTransport/ConnectionParameters.hpp"
#include "ZanvoTransport/ZanvoTLSParameters.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>
#include <string>

namespace asio = boost::asio;

namespace zanvo::testing {

namespace {

// Uses the label without a context value. The result is empty if the export fails, and a chooser
// would then be given an empty view.
Bytes exportPairingValue(SSL* ssl) {
  Bytes value(PeerHandshake::channelBindingBytes);
  const auto label = PeerHandshake::channelBindingLabel;
  if (SSL_export_keying_material(ssl, value.data(), value.size(), label.data(), label.size(), nullptr, 0, 0) != 1) {
    value.clear();
  }
  return value;
}

}  // namespace

ScriptedTLSClient::ScriptedTLSClient(asio::any_io_executor executor, std::vector<TestCertificate> candidates,
                                     KeyChooser chooser)
    : candidates_(std::move(candidates)),
      chooser_(std::move(chooser)),
      context_(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free),
      ssl_(nullptr, &SSL_free),
      socket_(executor) {
  // The first candidate is loaded below, and onInfo takes a remainder by the number of candidates,
  // so the list must not be empty.
  if (!context_ || candidates_.empty()) throw std::runtime_error("scripted client: no context or no key");
  // Pinning both bounds to TLS 1.3 also keeps the message order onInfo relies on: the host's
  // Finished comes before the client's Certificate.
  SSL_CTX_set_min_proto_version(context_.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(context_.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
  const std::string alpn(ZanvoTLSParameters::defaultALPN);
  // ALPN lists carry a length byte before each name, so a ten-byte name becomes 0x0A and its ten
  // bytes. The name must fit in 255 bytes.
  Bytes wire{static_cast<uint8_t>(alpn.size())};
  wire.insert(wire.end(), alpn.begin(), alpn.end());
  SSL_CTX_set_alpn_protos(context_.get(), wire.data(), static_cast<unsigned>(wire.size()));
  ssl_.reset(SSL_new(context_.get()));
  input_ = BIO_new(BIO_s_mem());
  output_ = BIO_new(BIO_s_mem());
  // An empty input means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(input_, -1);
  // SSL_set_bio takes over both BIOs, so they must not be freed separately.
  SSL_set_bio(ssl_.get(), input_, output_);
  SSL_set_connect_state(ssl_.get());
  // Lets the static callback find its object, whose address must therefore stay the same.
  SSL_set_app_data(ssl_.get(), this);
  if (SSL_use_certificate(ssl_.get(), candidates_[0].certificate.get()) != 1 ||
      SSL_use_PrivateKey(ssl_.get(), candidates_[0].key.get()) != 1) {
    throw std::runtime_error("scripted client: certificate refused");
  }
  if (chooser_) SSL_set_info_callback(ssl_.get(), &ScriptedTLSClient::onInfo);
}

ScriptedTLSClient::~ScriptedTLSClient() { close(); }

void ScriptedTLSClient::onInfo(const SSL* constSSL, int where, int) {
  // Called before each move to the next state; in TLS_ST_CR_FINISHED the
  // host's Finished has been processed and the client's Certificate is not
  // written yet.
  if ((where & SSL_CB_LOOP) == 0 || SSL_get_state(constSSL) != TLS_ST_CR_FINISHED) return;
  // The callback receives a const pointer, but replacing the certificate needs a mutable one.
  SSL* ssl = const_cast<SSL*>(constSSL);
  auto* self = static_cast<ScriptedTLSClient*>(SSL_get_app_data(ssl));
  const Bytes exporter = exportPairingValue(ssl);
  // The remainder keeps any chooser result in range: with 3 candidates, 7 selects index 1.
  const std::size_t chosen = self->chooser_(exporter) % self->candidates_.size();
  self->presented_ = chosen;
  (void)SSL_use_certificate(ssl, self->candidates_[chosen].certificate.get());
  (void)SSL_use_PrivateKey(ssl, self->candidates_[chosen].key.get());
}

// Takes all pending output in one piece, which is what lets separate TLS messages leave together.
// A write error is dropped here.
asio::awaitable<void> ScriptedTLSClient::flush() {
  Bytes pending(BIO_ctrl_pending(output_));
  if (pending.empty()) co_return;
  const int taken = BIO_read(output_, pending.data(), static_cast<int>(pending.size()));
  pending.resize(taken > 0 ? static_cast<std::size_t>(taken) : 0);
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(pending), asio::redirect_error(asio::use_awaitable, ec));
}

// One read may bring part of a TLS record or several, so callers retry their SSL call afterwards.
// False means the stream ended or failed.
asio::awaitable<bool> ScriptedTLSClient::fill() {
  std::array<uint8_t, 16384> buffer{};
  boost::system::error_code ec;
  const std::size_t n =
      co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || n == 0) co_return false;
  BIO_write(input_, buffer.data(), static_cast<int>(n));
  co_return true;
}

// In TLS 1.3 the client finishes before the host has judged its certificate, so a refusal by the
// host can appear only in a later receive.
asio::awaitable<void> ScriptedTLSClient::connect(uint16_t port, Bytes behindFinished) {
  co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  socket_.set_option(asio::ip::tcp::no_delay(true));
  for (;;) {
    const int result = SSL_do_handshake(ssl_.get());
    if (result == 1) break;
    // The error must be read before another SSL call changes the state it depends on.
    const int error = SSL_get_error(ssl_.get(), result);
    // Flushing comes before waiting, since the host cannot answer a flight still held in memory.
    // It also lets an alert leave before a failure is thrown.
    co_await flush();
    if (error != SSL_ERROR_WANT_READ || !co_await fill()) throw std::runtime_error("scripted client: handshake failed");
  }
  // Finished is still in the output; what is written now leaves with it.
  if (!behindFinished.empty()) SSL_write(ssl_.get(), behindFinished.data(), static_cast<int>(behindFinished.size()));
  co_await flush();
}

asio::awaitable<void> ScriptedTLSClient::send(Bytes bytes) {
  SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
  co_await flush();
}

asio::awaitable<std::optional<Bytes>> ScriptedTLSClient::receive(std::size_t count) {
  Bytes out;
  while (out.size() < count) {
    // Asks only for what is missing, so bytes beyond count stay in the SSL object for the next
    // call.
    Bytes piece(count - out.size());
    const int n = SSL_read(ssl_.get(), piece.data(), static_cast<int>(piece.size()));
    if (n > 0) {
      out.insert(out.end(), piece.begin(), piece.begin() + n);
      continue;
    }
    // Bytes already collected are discarded when the stream ends early.
    if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ) co_return std::nullopt;
    co_await flush();
    if (!co_await fill()) co_return std::nullopt;
  }
  co_return out;
}

// The error code overload does not throw, so the destructor can call this even after an earlier
// close. No TLS closure alert is sent.
void ScriptedTLSClient::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Bytes ScriptedTLSClient::exporter() const { return exportPairingValue(ssl_.get()); }

asio::awaitable<void> ScriptedTLSServer::handshake() {
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
}

asio::awaitable<void> ScriptedTLSServer::send(Bytes bytes) {
  // A viewer that refused may be gone already; what it did is the test's
  // question, not this write.
  boost::system::error_code ec;
  // The bytes parameter is held by value in the coroutine frame, so the buffer stays valid until
  // the write completes.
  co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::optional<Bytes>> ScriptedTLSServer::receive(std::size_t count) {
  Bytes out(count);
  boost::system::error_code ec;
  // async_read completes once the buffer is full or an error occurs, so without an error exactly
  // count bytes have arrived.
  co_await asio::async_read(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return out;
}

Bytes ScriptedTLSServer::exporter() { return exportPairingValue(stream.native_handle()); }

}  // namespace zanvo::testing
