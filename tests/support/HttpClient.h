// A small blocking HTTP client for integration tests, on Beast. One object is one connection.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "HttpTestResponse.h"


// A client that reads its answer in 64 KiB pieces with a 20 ms pause after each, far below a
// normal client's rate, until stopped or the connection ends.
class TSlowReader {
public:
  explicit TSlowReader(boost::asio::ip::tcp::socket& ASocket) : FSocket(ASocket), FThread([this] { Run(); }) {}
  ~TSlowReader() { Stop(); }
  TSlowReader(const TSlowReader&) = delete;
  TSlowReader& operator=(const TSlowReader&) = delete;

  // Ends the reading at once: the socket is shut down so a read in progress returns.
  void Stop() {
    if (!FThread.joinable()) return;
    FStop = true;
    boost::system::error_code ignored;
    FSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    FThread.join();
  }

private:
  void Run() {
    std::vector<char> buffer(64 * 1024);
    while (!FStop) {
      boost::system::error_code ec;
      boost::asio::read(FSocket, boost::asio::buffer(buffer), ec);
      if (ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  boost::asio::ip::tcp::socket& FSocket;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

using THttpTestHeaders = std::vector<std::pair<std::string, std::string>>;

class THttpTestClient {
public:
  // ASource: the local address to connect from (another loopback address, say); empty for
  // the system's choice.
  explicit THttpTestClient(std::uint16_t APort, std::string AHost = "127.0.0.1", const std::string& ASource = "")
      : FSocket(FIo), FHost(std::move(AHost)), FPort(APort) {
    const auto address = boost::asio::ip::make_address(FHost);
    if (!ASource.empty()) {
      FSocket.open(address.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
      FSocket.bind({boost::asio::ip::make_address(ASource), 0});
    }
    FSocket.connect({address, APort});
    FSocket.set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // Sends one request and reads its answer. A "Host" header is added unless given.
  THttpTestResponse Request(const std::string& method, const std::string& target,
                            const THttpTestHeaders& headers = {}, const std::string& body = {},
                            int version = 11) {
    SendRequest(method, target, headers, body, version);
    return ReadResponse(method == "HEAD");
  }

  void SendRequest(const std::string& method, const std::string& target, const THttpTestHeaders& headers = {},
                   const std::string& body = {}, int version = 11) {
    namespace http = boost::beast::http;
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(version);
    bool hasHost = false;
    for (const auto& [n, v] : headers) {
      request.insert(n, v);
      hasHost = hasHost || boost::beast::iequals(n, "Host");
    }
    if (!hasHost) request.set(http::field::host, FHost + ":" + std::to_string(FPort));
    request.body() = body;
    if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();
    http::write(FSocket, request);
  }

  void SendRaw(std::string_view bytes) { boost::asio::write(FSocket, boost::asio::buffer(bytes.data(), bytes.size())); }

  THttpTestResponse ReadResponse(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    http::read(FSocket, FBuffer, parser);
    return Convert(parser);
  }

  // Reads a response of any size, counting and dropping its body; for huge bodies.
  THttpTestResponse ReadResponseDiscarding(std::uint64_t& bodyBytes) {
    namespace http = boost::beast::http;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(FSocket, FBuffer, parser);
    THttpTestResponse result;
    FillHead(result, parser.get());
    result.Chunked = parser.chunked();
    bodyBytes = 0;
    char chunk[64 * 1024];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      boost::beast::error_code ec;
      http::read(FSocket, FBuffer, parser, ec);
      if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
      bodyBytes += sizeof chunk - parser.get().body().size;
    }
    result.KeepAlive = parser.keep_alive();
    return result;
  }

  // True when the server closes the connection within the given time. A connection still
  // open then counts as not closed, so that a close by one of the server's timeouts (seconds
  // later) cannot pass for a close on purpose.
  bool ServerClosed(std::chrono::milliseconds within = std::chrono::seconds(2)) {
    pollfd ready{FSocket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(within.count())) <= 0) return false;
    boost::beast::error_code ec;
    char byte;
    std::size_t n = FSocket.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec && n == 0;
  }

  // Everything until the server closes, raw.
  std::string ReadAll() {
    std::string out(static_cast<const char*>(FBuffer.data().data()), FBuffer.size());
    FBuffer.clear();
    boost::beast::error_code ec;
    char chunk[16384];
    for (;;) {
      std::size_t n = FSocket.read_some(boost::asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) break;
    }
    return out;
  }

  boost::asio::ip::tcp::socket& Socket() { return FSocket; }

private:
  template <class Message>
  static void FillHead(THttpTestResponse& result, const Message& message) {
    result.Status = static_cast<int>(message.result_int());
    result.Reason = std::string(message.reason());
    result.Version = static_cast<int>(message.version());
    for (const auto& field : message)
      result.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  template <class Parser>
  static THttpTestResponse Convert(Parser& parser) {
    THttpTestResponse result;
    FillHead(result, parser.get());
    result.Body = std::move(parser.get().body());
    result.Chunked = parser.chunked();
    result.KeepAlive = parser.keep_alive();
    return result;
  }

  boost::asio::io_context FIo;
  boost::asio::ip::tcp::socket FSocket;
  boost::beast::flat_buffer FBuffer;
  std::string FHost;
  std::uint16_t FPort;
};
