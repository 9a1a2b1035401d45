// The server certificate of https listeners: a key pair from PEM files in a TLS context, loaded
// again on request or when a file changes. A new pair reaches new connections only; open ones
// keep the context they started with.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "common/Common.ErrorKind.h"

typedef struct ssl_st SSL;

// A certificate or key that cannot be used; the message names the file and the reason.
class ETlsError : public ECodedError {
public:
  explicit ETlsError(const std::string& AMessage) : ECodedError(TErrorKind::TlsError, AMessage) {}
};

// A server context for the pair: TLS 1.2 and 1.3 only, AEAD ciphers with forward secrecy, key
// exchange over X25519, P-256 or P-384 only, ALPN "http/1.1", session resumption. Throws
// ETlsError for a missing, unreadable, malformed or mismatched file.
std::shared_ptr<boost::asio::ssl::context> MakeServerTlsContext(const std::string& ACertificateFile,
                                                                const std::string& AKeyFile);

class TTlsCredentials {
public:
  using TClock = std::chrono::steady_clock;

  // Loads the pair; throws ETlsError. A key file readable by group or others is warned about.
  TTlsCredentials(std::string ACertificateFile, std::string AKeyFile,
                  std::chrono::milliseconds ACheckInterval = std::chrono::minutes(1));

  const std::string& CertificateFile() const { return FCertificateFile; }
  const std::string& KeyFile() const { return FKeyFile; }

  // The context for a new connection. At most once per check interval it looks whether either
  // file changed and loads the pair again; a broken new pair is logged and the old one stays.
  std::shared_ptr<boost::asio::ssl::context> Context();

  // Loads the pair again and logs the outcome; false (old pair kept) when the new one is broken.
  bool Reload();

private:
  struct TFileStamp {
    timespec Modified{};
    ino_t Inode = 0;
    off_t Size = 0;
    bool operator==(const TFileStamp& o) const {
      return Modified.tv_sec == o.Modified.tv_sec && Modified.tv_nsec == o.Modified.tv_nsec && Inode == o.Inode &&
             Size == o.Size;
    }
  };
  static TFileStamp Stamp(const std::string& APath);
  // Builds a context from the files as they are now; throws ETlsError.
  std::shared_ptr<boost::asio::ssl::context> Load();

  std::string FCertificateFile;
  std::string FKeyFile;
  std::chrono::milliseconds FCheckInterval;
  std::mutex FLock;
  std::shared_ptr<boost::asio::ssl::context> FContext;
  TFileStamp FCertificateStamp, FKeyStamp;  // of the last load attempt, good or not
  TClock::time_point FLastCheck;
};

// One TLS connection in which OpenSSL reads and writes the socket itself: no copies through
// memory buffers on the way, no buffers held while the connection is idle (with the context's
// SSL_MODE_RELEASE_BUFFERS), and an answer that the socket has room for leaves in one call on
// the connection's thread. Meets Beast's and Asio's stream requirements for reading and writing;
// every operation runs on the socket's thread and a wait is an async_wait on the socket, so
// cancelling the socket's operations stops it.
class TTlsStream {
public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  TTlsStream(boost::asio::ip::tcp::socket& ASocket, boost::asio::ssl::context& AContext);
  ~TTlsStream();
  TTlsStream(const TTlsStream&) = delete;
  TTlsStream& operator=(const TTlsStream&) = delete;

  executor_type get_executor() { return FSocket.get_executor(); }

  // True when a read would find bytes at once: decrypted or received by OpenSSL already, or in
  // the socket. A socket that has delivered its readiness already never reports it again.
  bool InputWaiting() const;

  // Puts what the socket takes now through TLS; the number of bytes taken. ec is would_block
  // when the socket is full (Waiting() says what to wait for), then the same bytes from the
  // count on must be offered again.
  std::size_t WriteNow(std::string_view ABytes, error_code& ec);
  boost::asio::ip::tcp::socket::wait_type Waiting() const { return FWaiting; }

  template <class Handler>
  void AsyncHandshake(Handler&& AHandler) {
    Run([this](error_code& ec, std::size_t&) { return Step(Handshake(), ec); },
        [handler = std::forward<Handler>(AHandler)](error_code ec, std::size_t) mutable { std::move(handler)(ec); },
        false);
  }

  // Sends close_notify and waits for the peer's.
  template <class Handler>
  void AsyncShutdown(Handler&& AHandler) {
    Run([this](error_code& ec, std::size_t&) { return Step(Shutdown(), ec); },
        [handler = std::forward<Handler>(AHandler)](error_code ec, std::size_t) mutable { std::move(handler)(ec); },
        false);
  }

  // Reads of what has arrived already (Beast's synchronous reads): would_block rather than a wait.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& ABuffers, error_code& ec) {
    std::size_t n = 0;
    if (!FSocket.is_open())
      ec = boost::asio::error::bad_descriptor;
    else if (Step(Read(First<boost::asio::mutable_buffer>(ABuffers), n), ec) == 0)
      ec = boost::asio::error::would_block;
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& ABuffers) {
    error_code ec;
    const std::size_t n = read_some(ABuffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& ABuffers, Token&& AToken) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          Run([this, buffer](error_code& ec, std::size_t& n) { return Step(Read(buffer, n), ec); }, std::move(handler),
              false);
        },
        AToken, First<boost::asio::mutable_buffer>(ABuffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& ABuffers, Token&& AToken) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          Run([this, buffer](error_code& ec, std::size_t& n) { return Step(Write(buffer, n), ec); }, std::move(handler),
              false);
        },
        AToken, First<boost::asio::const_buffer>(ABuffers));
  }

private:
  // One call into OpenSSL each; their result as OpenSSL gives it (1 success, else see Step).
  int Handshake();
  int Shutdown();
  int Read(boost::asio::mutable_buffer ABuffer, std::size_t& ADone);
  int Write(boost::asio::const_buffer ABuffer, std::size_t& ADone);
  // 1 done (ec says how it ended), 0 wait for FWaiting and call again.
  int Step(int AResult, error_code& ec);

  // Calls AStep until it is done, waiting on the socket between calls. The handler is never
  // called from inside the initiating call.
  template <class StepFn, class Handler>
  void Run(StepFn AStep, Handler&& AHandler, bool AWaited) {
    error_code ec;
    std::size_t n = 0;
    if (!FSocket.is_open()) {
      // Its descriptor may already belong to another connection.
      ec = boost::asio::error::bad_descriptor;
    } else if (AStep(ec, n) == 0) {
      FSocket.async_wait(FWaiting, [this, step = std::move(AStep), handler = std::forward<Handler>(AHandler)](
                                       error_code waitError) mutable {
        if (waitError) return std::move(handler)(waitError, std::size_t(0));
        Run(std::move(step), std::move(handler), true);
      });
      return;
    }
    if (AWaited) return std::move(AHandler)(ec, n);
    boost::asio::post(FSocket.get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(AHandler), ec, n));
  }

  template <class Buffer, class Buffers>
  static Buffer First(const Buffers& ABuffers) {
    for (auto it = boost::asio::buffer_sequence_begin(ABuffers); it != boost::asio::buffer_sequence_end(ABuffers); ++it)
      if (Buffer(*it).size() > 0) return Buffer(*it);
    return Buffer();
  }

  boost::asio::ip::tcp::socket& FSocket;
  SSL* FSsl = nullptr;
  boost::asio::ip::tcp::socket::wait_type FWaiting = boost::asio::ip::tcp::socket::wait_read;
};
