/*
 * Drives one blocking connection: the constructor connects it, the send methods write to it and
 * the read methods take answers off it in order. Parsed reads go through FBuffer, which keeps
 * bytes received beyond the current answer for the next read. ReadAll therefore empties it before
 * turning to the socket, while ServerClosed looks at the socket alone.
 */
#include "HttpClient.h"

#include <poll.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace http = boost::beast::http;

namespace {

template <class Message>
void FillHead(THttpTestResponse& result, const Message& message) {
  result.Status = static_cast<int>(message.result_int());
  result.Reason = std::string(message.reason());
  result.Version = static_cast<int>(message.version());
  for (const auto& field : message)
    result.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
}

}  // namespace

// Runs on FThread. The read returns only when all 64 KiB are filled or the connection fails, so
// the rate stays below about 3.1 MiB/s (64 KiB per 20 ms). The shutdown in Stop() ends a blocked
// read with an error.
void TSlowReader::Run() {
  std::vector<char> buffer(64 * 1024);
  while (!FStop) {
    boost::system::error_code ec;
    boost::asio::read(FSocket, boost::asio::buffer(buffer), ec);
    if (ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

THttpTestClient::THttpTestClient(std::uint16_t APort, std::string AHost, const std::string& ASource)
    : FSocket(FIo), FHost(std::move(AHost)), FPort(APort) {
  const auto address = boost::asio::ip::make_address(FHost);
  if (!ASource.empty()) {
    // bind() needs an open socket of the right family; without a source, connect() opens it
    // itself. Port 0 lets the system pick one.
    FSocket.open(address.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
    FSocket.bind({boost::asio::ip::make_address(ASource), 0});
  }
  FSocket.connect({address, APort});
  FSocket.set_option(boost::asio::ip::tcp::no_delay(true));
}

void THttpTestClient::SendRequest(const std::string& method, const std::string& target,
                                  const THttpTestHeaders& headers, const std::string& body, int version) {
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
  // An empty POST or PUT still gets "Content-Length: 0"; a GET without a body gets no length.
  if (!body.empty() || method == "POST" || method == "PUT") request.prepare_payload();
  http::write(FSocket, request);
}

void THttpTestClient::SendRaw(std::string_view bytes) {
  boost::asio::write(FSocket, boost::asio::buffer(bytes.data(), bytes.size()));
}

THttpTestResponse THttpTestClient::ReadResponse(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // A HEAD answer may announce a length but carries no body; without the skip the read would wait
  // for it.
  parser.skip(head);
  http::read(FSocket, FBuffer, parser);
  THttpTestResponse result;
  FillHead(result, parser.get());
  result.Body = std::move(parser.get().body());
  result.Chunked = parser.chunked();
  result.KeepAlive = parser.keep_alive();
  return result;
}

THttpTestResponse THttpTestClient::ReadResponseDiscarding(std::uint64_t& bodyBytes) {
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(FSocket, FBuffer, parser);
  THttpTestResponse result;
  FillHead(result, parser.get());
  result.Chunked = parser.chunked();
  bodyBytes = 0;
  char chunk[64 * 1024];
  while (!parser.is_done()) {
    // The parser advances both fields as it writes, so they are set anew for each pass. Afterwards
    // size is the unused room: 25536 left of 65536 counts as 40000 bytes.
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    boost::beast::error_code ec;
    http::read(FSocket, FBuffer, parser, ec);
    // need_buffer only says that the chunk is full.
    if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
    bodyBytes += sizeof chunk - parser.get().body().size;
  }
  result.KeepAlive = parser.keep_alive();
  return result;
}

bool THttpTestClient::ServerClosed(std::chrono::milliseconds within) {
  pollfd ready{FSocket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(within.count())) <= 0) return false;
  boost::beast::error_code ec;
  char byte;
  // Readable means data or end of stream. A byte that arrives is consumed and counts as still
  // open.
  std::size_t n = FSocket.read_some(boost::asio::buffer(&byte, 1), ec);
  return ec && n == 0;
}

std::string THttpTestClient::ReadAll() {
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
