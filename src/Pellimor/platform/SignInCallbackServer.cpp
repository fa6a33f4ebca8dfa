/*
 * Receives a sign-in callback URL from a second launch over a local socket and passes it to the
 * receiver. The listener works in a folder private to the user, checks the user of each peer, and
 * takes one line per connection. `forwardSignInCallback` is the sending side and must be given the
 * same folder.
 */
#include "Pellimor/platform/SignInCallbackServer.hpp"

#include <QLocalServer>
#include <QLocalSocket>
#include <QVariant>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pellimor {

namespace {

constexpr qint64 kLineLimit = 8192;

// `lstat` does not follow a symlink, so a link fails the directory test. Mode 0700 passes; 0750
// leaves 050 under the mask and fails.
bool isOwnPrivateFolder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

bool peerIsThisUser(QLocalSocket& socket) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  const int fd = static_cast<int>(socket.socketDescriptor());
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

bool hasScheme(const std::string& url, const std::string& scheme) {
  // For scheme "abc", "ABC:x" matches, while "abcd:x" fails because index 3 holds no colon.
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(url[i]) != lower(scheme[i])) return false;
  }
  return true;
}

QString socketPath(const std::filesystem::path& folder) {
  return QString::fromStdString((folder / SignInCallbackServer::socketName).string());
}

}  // namespace

SignInCallbackServer::SignInCallbackServer(std::string scheme, QObject* parent)
    : QObject(parent), scheme_(std::move(scheme)) {}

SignInCallbackServer::~SignInCallbackServer() = default;

std::filesystem::path SignInCallbackServer::defaultFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime) / "Pellimor";
  }
  return std::filesystem::temp_directory_path() / ("Pellimor-" + std::to_string(::getuid()));
}

bool SignInCallbackServer::listen(const std::filesystem::path& folder) {
  // An existing folder is accepted here and judged by the next check; a missing parent folder
  // makes `mkdir` fail.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!isOwnPrivateFolder(folder)) return false;
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left by a crashed run would make `listen` fail.
  QLocalServer::removeServer(socketPath(folder));
  if (!server_->listen(socketPath(folder))) {
    server_.reset();
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] { acceptPending(); });
  return true;
}

void SignInCallbackServer::setReceiver(Receiver receiver) { receiver_ = std::move(receiver); }

void SignInCallbackServer::acceptPending() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Connected before the peer check, so that a refused socket is freed as well.
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsThisUser(*socket)) {
      ++refused_;
      socket->abort();
      continue;
    }
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    // A client may write and close at once; this last read still sees its line, as `deleteLater`
    // only frees the socket afterwards.
    QObject::connect(socket, &QLocalSocket::disconnected, this, [this, socket] { readFrom(socket); });
    // Bytes that came before the connect above may raise no further `readyRead`.
    if (socket->bytesAvailable() > 0) readFrom(socket);
  }
}

void SignInCallbackServer::readFrom(QLocalSocket* socket) {
  if (socket->property("done").toBool()) return;
  // Peeks one byte past the limit: 8192 bytes without a newline still wait, 8193 are refused, and
  // a line of exactly 8192 bytes plus newline passes.
  const QByteArray buffered = socket->peek(kLineLimit + 1);
  const qsizetype end = buffered.indexOf('\n');
  const bool closed = socket->state() != QLocalSocket::ConnectedState;
  if (end < 0 && buffered.size() <= kLineLimit && !closed) return;  // more to come
  // Set before `abort()`, whose `disconnected` signal enters this method again.
  socket->setProperty("done", true);
  const std::string line = end >= 0 ? buffered.left(end).toStdString() : std::string();
  socket->abort();
  if (line.empty() || !hasScheme(line, scheme_)) {
    ++refused_;
    return;
  }
  // Without a receiver the line is dropped and not counted as refused.
  if (receiver_) receiver_(line);
}

// The timeout applies to each wait, so 1000 ms can add up to about 3000. True means the bytes were
// written, not that the server accepted the URL.
bool forwardSignInCallback(const std::string& url, const std::filesystem::path& folder, int timeoutMs) {
  // The server reads up to the first newline, so such a URL would arrive cut short.
  if (url.find('\n') != std::string::npos) return false;
  QLocalSocket socket;
  socket.connectToServer(socketPath(folder));
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(QByteArray::fromStdString(url + "\n"));
  const bool written = socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
  return written;
}

}  // namespace pellimor
