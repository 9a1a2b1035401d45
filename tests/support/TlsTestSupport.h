// What the https tests share: certificates made at test time with the openssl command, a
// blocking TLS connection that verifies the server against such a certificate, and curl.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/x509.h>

namespace kwtest {

// A self-signed certificate for localhost and 127.0.0.1, valid two days, with its key (mode
// 0600): P-256 unless newKey (openssl req's -newkey argument) says otherwise. The organisation
// in the subject tells two pairs apart.
inline void MakeTestCertificate(const std::string& certPath, const std::string& keyPath,
                                const std::string& organisation = "Kestrelwick Test",
                                const std::string& newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1") {
  const std::string command =
      "openssl req -x509 -newkey " + newKey + " -nodes -days 2 -subj '/CN=localhost/O=" +
      organisation + "' -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" + keyPath + "' -out '" +
      certPath + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed: " + command);
  ::chmod(keyPath.c_str(), 0600);
}

// Standard output of a shell command and its exit status.
struct TCommandResult {
  std::string Output;
  int Status = -1;
};

inline TCommandResult RunCommand(const std::string& command) {
  TCommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.Output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// One kept-alive TLS connection to 127.0.0.1 that trusts only caFile and checks the name
// "localhost".
class TTlsTestConnection {
public:
  TTlsTestConnection(std::uint16_t port, const std::string& caFile)
      : FContext(ClientContext(caFile)), FStream(FIo, FContext), FHost("localhost:" + std::to_string(port)) {
    SSL_set_tlsext_host_name(FStream.native_handle(), "localhost");
    SSL_set1_host(FStream.native_handle(), "localhost");
    auto& socket = boost::beast::get_lowest_layer(FStream).socket();
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    // A hung server fails the test instead of hanging it.
    timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    FStream.handshake(boost::asio::ssl::stream_base::client);
  }

  boost::beast::http::response<boost::beast::http::string_body> Get(const std::string& target) {
    namespace http = boost::beast::http;
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, FHost);
    http::write(FStream, request);
    http::response<http::string_body> response;
    http::read(FStream, FBuffer, response);
    return response;
  }

  // The "O" of the server certificate's subject.
  std::string PeerOrganisation() {
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(FStream.native_handle()), X509_free);
    if (!cert) return {};
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_organizationName, text, sizeof text);
    return text;
  }

  std::string Alpn() {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(FStream.native_handle(), &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
  }

private:
  static boost::asio::ssl::context ClientContext(const std::string& caFile) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    context.load_verify_file(caFile);
    context.set_verify_mode(boost::asio::ssl::verify_peer);
    static constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(context.native_handle(), kAlpn, sizeof kAlpn);
    return context;
  }

  boost::asio::io_context FIo;
  boost::asio::ssl::context FContext;
  boost::beast::ssl_stream<boost::beast::tcp_stream> FStream;
  boost::beast::flat_buffer FBuffer;
  std::string FHost;
};

}  // namespace kwtest
