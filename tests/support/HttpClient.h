// A small blocking HTTP client for integration tests, on Beast. One object is one connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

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
  void Run();

  boost::asio::ip::tcp::socket& FSocket;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

using THttpTestHeaders = std::vector<std::pair<std::string, std::string>>;

class THttpTestClient {
public:
  // ASource: the local address to connect from (another loopback address, say); empty for
  // the system's choice.
  explicit THttpTestClient(std::uint16_t APort, std::string AHost = "127.0.0.1", const std::string& ASource = "");

  // Sends one request and reads its answer. A "Host" header is added unless given.
  THttpTestResponse Request(const std::string& method, const std::string& target,
                            const THttpTestHeaders& headers = {}, const std::string& body = {},
                            int version = 11) {
    SendRequest(method, target, headers, body, version);
    return ReadResponse(method == "HEAD");
  }

  void SendRequest(const std::string& method, const std::string& target, const THttpTestHeaders& headers = {},
                   const std::string& body = {}, int version = 11);

  void SendRaw(std::string_view bytes);

  THttpTestResponse ReadResponse(bool head = false);

  // Reads a response of any size, counting and dropping its body; for huge bodies.
  THttpTestResponse ReadResponseDiscarding(std::uint64_t& bodyBytes);

  // True when the server closes the connection within the given time. A connection still
  // open then counts as not closed, so that a close by one of the server's timeouts (seconds
  // later) cannot pass for a close on purpose.
  bool ServerClosed(std::chrono::milliseconds within = std::chrono::seconds(2));

  // Everything until the server closes, raw.
  std::string ReadAll();

  boost::asio::ip::tcp::socket& Socket() { return FSocket; }

private:
  boost::asio::io_context FIo;
  boost::asio::ip::tcp::socket FSocket;
  boost::beast::flat_buffer FBuffer;
  std::string FHost;
  std::uint16_t FPort;
};
