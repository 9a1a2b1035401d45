// Runs a chain against an in-memory connection and reads back what went on the wire.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <zlib.h>

#include "HttpTestResponse.h"
#include "http/Http.Server.h"

// Body de-chunked.
using TWireResponse = THttpTestResponse;

inline TWireResponse ParseWire(const std::string& raw, bool head = false) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(head);
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(raw), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  (void)used;
  TWireResponse result;
  const auto& message = parser.get();
  result.Status = static_cast<int>(message.result_int());
  result.Reason = std::string(message.reason());
  for (const auto& field : message) result.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  result.Body = message.body();
  result.Chunked = parser.chunked();
  return result;
}

// One request through a chain, as the listener would run it (minus error handling).
struct TMemoryExchange {
  THttpRequest Request;
  TStringTransport Transport;
  THttpResponse Response{&Transport};
  bool OnIoThread = false;  // as the listener runs an inline request

  TMemoryExchange(std::string method = "GET", std::string path = "/x") {
    Request.Method = std::move(method);
    Request.Path = path;
    Request.Target = std::move(path);
  }

  TWireResponse Run(const THttpChain& chain) {
    Response.Begin(Request, &Transport);
    THttpContext context(Request, Response);
    context.OnIoThread = OnIoThread;
    chain.Run(context);
    Response.End();
    return ParseWire(Transport.Data, Request.IsHead());
  }
};

// Inflates gzip or zlib data (the wrapper is detected).
inline std::string Inflate(const std::string& data) {
  z_stream z{};
  inflateInit2(&z, 15 + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (result == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return result == Z_STREAM_END ? out : "<corrupt>";
}
