#include "http/Http.Tls.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "logging/Common.Logging.h"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// TLS 1.2 suites: ephemeral elliptic-curve key exchange and AEAD only. Finite-field DHE is left
// out, since its key exchange costs the server up to a hundred times an X25519 one. TLS 1.3
// suites are all of that kind already; OpenSSL's defaults stay.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Key exchange groups for both versions, the cheap ones every client offers. A client may
// otherwise pick ffdhe8192 in TLS 1.3 and have the server spend ~200 ms of CPU per handshake.
constexpr const char* kGroups = "X25519:P-256:P-384";

constexpr unsigned char kSessionIdContext[] = "KestrelwickHost";

void Log1(const std::string& text) { Logger()->Log(1, text); }

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// The whole file; an error names the file and what the system said.
std::string ReadPemFile(const std::string& what, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ETlsError("The TLS " + what + " file " + Quoted(path) + " cannot be read: " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw ETlsError("The TLS " + what + " file " + Quoted(path) + " cannot be read: it is a folder");
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw ETlsError("The TLS " + what + " file " + Quoted(path) + " cannot be read: " + std::strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string OpenSslReason(const boost::system::error_code& ec) {
  std::string reason = ec.message();
  return reason.empty() ? std::string("unknown reason") : reason;
}

// An encrypted key would otherwise make OpenSSL ask for its passphrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
  static constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof kHttp11, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

void WarnAboutKeyMode(const std::string& keyFile) {
  struct stat info {};
  if (::stat(keyFile.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0)
    Log1("-- Warning: the TLS key file " + Quoted(keyFile) +
         " is readable by group or others; make it readable by its owner only (chmod 600)");
}

// The socket as OpenSSL's transport. Not OpenSSL's own socket BIO: a write to a peer that has
// gone must fail with EPIPE rather than raise SIGPIPE, and the descriptor stays non-blocking
// per call whatever the socket's mode.
int SocketDescriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(SocketDescriptor(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(SocketDescriptor(bio), data, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketCreate(BIO*) { return 1; }
int SocketDestroy(BIO*) { return 1; }  // the socket belongs to its session

const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kw socket");
    if (!m) throw std::bad_alloc();
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketControl);
    BIO_meth_set_create(m, SocketCreate);
    BIO_meth_set_destroy(m, SocketDestroy);
    return m;
  }();
  return method;
}

}  // namespace

std::shared_ptr<ssl::context> MakeServerTlsContext(const std::string& ACertificateFile, const std::string& AKeyFile) {
  const std::string certificatePem = ReadPemFile("certificate", ACertificateFile);
  const std::string keyPem = ReadPemFile("key", AKeyFile);

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = context->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // No compression (CRIME), no renegotiation asked for by clients (a cheap way to burn CPU).
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1) throw ETlsError("The TLS cipher list was refused");
  if (SSL_CTX_set1_groups_list(raw, kGroups) != 1) throw ETlsError("The TLS key exchange groups were refused");
  SSL_CTX_set_alpn_select_cb(raw, SelectHttp11, nullptr);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(raw, kSessionIdContext, sizeof kSessionIdContext - 1);
  // Idle keep-alive connections give their read and write buffers back.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  // A request's records come in with one receive rather than two per record.
  SSL_CTX_set_read_ahead(raw, 1);
  SSL_CTX_set_default_passwd_cb(raw, NoPassphrase);

  if (certificatePem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw ETlsError("The TLS certificate file " + Quoted(ACertificateFile) + " holds no PEM certificate");
  if (keyPem.find("PRIVATE KEY-----") == std::string::npos)
    throw ETlsError("The TLS key file " + Quoted(AKeyFile) + " holds no PEM private key");
  if (keyPem.find("ENCRYPTED") != std::string::npos)
    throw ETlsError("The TLS key file " + Quoted(AKeyFile) + " holds an encrypted key; the server needs it unencrypted");
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(certificatePem), ec);
  if (ec)
    throw ETlsError("The TLS certificate file " + Quoted(ACertificateFile) +
                    " holds no usable PEM certificate chain: " + OpenSslReason(ec));
  context->use_private_key(boost::asio::buffer(keyPem), ssl::context::pem, ec);
  if (ec && ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) ec.clear();
  if (ec)
    throw ETlsError("The TLS key file " + Quoted(AKeyFile) + " holds no usable unencrypted PEM private key: " +
                    OpenSslReason(ec));
  if (SSL_CTX_check_private_key(raw) != 1) {
    ERR_clear_error();
    throw ETlsError("The TLS key file " + Quoted(AKeyFile) + " does not match the certificate in " +
                    Quoted(ACertificateFile));
  }
  return context;
}

TTlsCredentials::TTlsCredentials(std::string ACertificateFile, std::string AKeyFile,
                                 std::chrono::milliseconds ACheckInterval)
    : FCertificateFile(std::move(ACertificateFile)),
      FKeyFile(std::move(AKeyFile)),
      FCheckInterval(ACheckInterval),
      FLastCheck(TClock::now()) {
  FCertificateStamp = Stamp(FCertificateFile);
  FKeyStamp = Stamp(FKeyFile);
  FContext = Load();
}

TTlsCredentials::TFileStamp TTlsCredentials::Stamp(const std::string& APath) {
  struct stat info {};
  TFileStamp stamp;
  if (::stat(APath.c_str(), &info) == 0) {
    stamp.Modified = info.st_mtim;
    stamp.Inode = info.st_ino;
    stamp.Size = info.st_size;
  }
  return stamp;
}

std::shared_ptr<ssl::context> TTlsCredentials::Load() {
  auto context = MakeServerTlsContext(FCertificateFile, FKeyFile);
  WarnAboutKeyMode(FKeyFile);
  return context;
}

std::shared_ptr<ssl::context> TTlsCredentials::Context() {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    const auto now = TClock::now();
    if (now - FLastCheck >= FCheckInterval) {
      FLastCheck = now;
      const TFileStamp certificate = Stamp(FCertificateFile);
      const TFileStamp key = Stamp(FKeyFile);
      // Each change is tried once: a broken pair is not loaded and logged again every minute.
      changed = !(certificate == FCertificateStamp) || !(key == FKeyStamp);
      if (changed) {
        FCertificateStamp = certificate;
        FKeyStamp = key;
      }
    }
    if (!changed) return FContext;
  }
  Reload();
  std::lock_guard<std::mutex> lock(FLock);
  return FContext;
}

bool TTlsCredentials::Reload() {
  try {
    // Taken before reading, so that a write during the load is seen by the next check.
    const TFileStamp certificate = Stamp(FCertificateFile);
    const TFileStamp key = Stamp(FKeyFile);
    auto context = Load();
    std::lock_guard<std::mutex> lock(FLock);
    FContext = std::move(context);
    FCertificateStamp = certificate;
    FKeyStamp = key;
  } catch (const ETlsError& e) {
    Log1(std::string("-- TLS certificate not renewed, the previous one stays: ") + e.what());
    return false;
  }
  Log1("-- TLS certificate loaded again from " + Quoted(FCertificateFile) + " and " + Quoted(FKeyFile));
  return true;
}

// ---- TTlsStream ------------------------------------------------------------------------------

TTlsStream::TTlsStream(tcp::socket& ASocket, ssl::context& AContext) : FSocket(ASocket) {
  FSsl = SSL_new(AContext.native_handle());
  BIO* bio = FSsl ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) {
    SSL_free(FSsl);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(FSocket.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(FSsl, bio, bio);
  // A write the socket takes only in part goes on later from the rest of the same bytes, which
  // may have moved meanwhile.
  SSL_set_mode(FSsl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(FSsl);
}

TTlsStream::~TTlsStream() { SSL_free(FSsl); }

bool TTlsStream::InputWaiting() const {
  if (SSL_has_pending(FSsl)) return true;
  char byte;
  const ssize_t n = ::recv(FSocket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

int TTlsStream::Step(int AResult, error_code& ec) {
  const int systemError = errno;
  ec = {};
  if (AResult == 1) return 1;
  switch (SSL_get_error(FSsl, AResult)) {
    case SSL_ERROR_WANT_READ: FWaiting = tcp::socket::wait_read; return 0;
    case SSL_ERROR_WANT_WRITE: FWaiting = tcp::socket::wait_write; return 0;
    case SSL_ERROR_ZERO_RETURN: ec = net::error::eof; break;
    case SSL_ERROR_SYSCALL:
      ec = systemError != 0 ? error_code(systemError, boost::system::system_category())
                            : error_code(ssl::error::stream_truncated);
      break;
    default: {
      const unsigned long error = ERR_get_error();
      ec = ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING
               ? error_code(ssl::error::stream_truncated)
               : error_code(static_cast<int>(error), net::error::get_ssl_category());
      break;
    }
  }
  ERR_clear_error();
  return 1;
}

// Each call starts with an empty error queue and errno, which SSL_get_error reads.
int TTlsStream::Handshake() {
  ERR_clear_error();
  errno = 0;
  return SSL_do_handshake(FSsl);
}

int TTlsStream::Shutdown() {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_shutdown(FSsl);
  // 0: our close_notify is out; the second call waits for the peer's.
  return result == 0 ? SSL_shutdown(FSsl) : result;
}

int TTlsStream::Read(net::mutable_buffer ABuffer, std::size_t& ADone) {
  ADone = 0;
  if (ABuffer.size() == 0) return 1;
  ERR_clear_error();
  errno = 0;
  return SSL_read_ex(FSsl, ABuffer.data(), ABuffer.size(), &ADone);
}

int TTlsStream::Write(net::const_buffer ABuffer, std::size_t& ADone) {
  ADone = 0;
  if (ABuffer.size() == 0) return 1;
  ERR_clear_error();
  errno = 0;
  return SSL_write_ex(FSsl, ABuffer.data(), ABuffer.size(), &ADone);
}

std::size_t TTlsStream::WriteNow(std::string_view ABytes, error_code& ec) {
  std::size_t total = 0;
  ec = {};
  while (total < ABytes.size()) {
    if (!FSocket.is_open()) {
      ec = net::error::bad_descriptor;
      break;
    }
    std::size_t n = 0;
    if (Step(Write(net::buffer(ABytes.data() + total, ABytes.size() - total), n), ec) == 0) {
      ec = net::error::would_block;
      break;
    }
    if (ec) break;
    total += n;
  }
  return total;
}
