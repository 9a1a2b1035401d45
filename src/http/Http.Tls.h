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

#include <boost/asio/ssl/context.hpp>

// A certificate or key that cannot be used; the message names the file and the reason.
class ETlsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A server context for the pair: TLS 1.2 and 1.3 only, AEAD ciphers with forward secrecy,
// ALPN "http/1.1", session resumption. Throws ETlsError for a missing, unreadable, malformed
// or mismatched file.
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

// The pair every https listener uses; null while none is configured.
void SetServerTlsCredentials(std::shared_ptr<TTlsCredentials> ACredentials);
std::shared_ptr<TTlsCredentials> ServerTlsCredentials();
