#include "http/Common.Middleware.Logging.h"

#include <cstdio>

#include "http/Http.Util.h"

THttpRequestLog::THttpRequestLog(std::string AMethod, std::string AUriPath, std::string AUriQuery,
                                 std::string AProtocol)
    : FMethod(std::move(AMethod)),
      FUriPath(std::move(AUriPath)),
      FUriQuery(std::move(AUriQuery)),
      FProtocol(std::move(AProtocol)) {}

std::string THttpRequestLog::GetMessage() const {
  const std::string line = FMethod + " " + FUriPath + FUriQuery + " " + FProtocol;
  return std::string(TrimControls(line));
}

namespace {

// Decoded, but control characters stay percent-encoded: a decoded line break would let a client
// write log lines of its own. Bytes that are not UTF-8 are written \xHH, so that the line stays
// valid UTF-8 for whatever reads the log.
std::string DecodeForLog(std::string_view encoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string decoded = PercentDecode(encoded);
  std::string out;
  out.reserve(decoded.size());
  for (std::string_view rest = decoded; !rest.empty();) {
    const TUtf8Sequence sequence = NextUtf8Sequence(rest);
    const auto byte = static_cast<unsigned char>(rest.front());
    if (!sequence.Valid) {
      for (const char c : rest.substr(0, sequence.Length)) {
        const auto b = static_cast<unsigned char>(c);
        const char seq[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
        out.append(seq, 4);
      }
    } else if (byte < 0x20 || byte == 0x7F) {
      const char seq[3] = {'%', kHex[byte >> 4], kHex[byte & 15]};
      out.append(seq, 3);
    } else {
      out.append(rest.substr(0, sequence.Length));
    }
    rest.remove_prefix(sequence.Length);
  }
  return out;
}

}  // namespace

TLoggingMiddleware::TLoggingMiddleware(const std::shared_ptr<ILogger>& ALogger)
    : FLogger(std::make_shared<TLogger>(ALogger)) {}

std::shared_ptr<ILog> TLoggingMiddleware::GetNewHttpRequestLog(const THttpRequest& Request) {
  std::string query;
  if (!Request.Query.empty()) query = "?" + DecodeForLog(std::string_view(Request.Query).substr(1));
  return std::make_shared<THttpRequestLog>(Request.Method, DecodeForLog(Request.Path), std::move(query),
                                           Request.Version == 10 ? "HTTP/1.0" : "HTTP/1.1");
}

void TLoggingMiddleware::ProcessRequest(THttpContext& Context, const TNext& Next) {
  auto requestLine = std::make_shared<std::string>();
  // Runs once with the final status, just before the status line goes out.
  Context.Response().OnBeforeSendHeaders([logger = FLogger, requestLine](THttpResponse& response) {
    const int status = response.Status();
    if (status < 400 || status > 499) return;
    char code[16];
    std::snprintf(code, sizeof code, "%d", status);
    logger->Log(5, std::string(code) + " " + std::string(response.Reason()) + " on " + *requestLine);
  });
  *requestLine = GetNewHttpRequestLog(Context.Request())->GetMessage();
  FLogger->Log(5, *requestLine);
  Next(Context);
}
