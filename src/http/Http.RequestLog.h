// The framework request log of the api and app servers: one formatted line per request, and
// for an error that escapes the inner stages an error line and a compact JSON 500 answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/Common.ErrorKind.h"
#include "http/Http.Server.h"

struct TFrameworkLogSettings {
  std::string LineFormat = ":method :url :statuscode - :responsetime ms";
  std::string ErrorLineFormat = "(%1:s: %4:s) %0:s - %2:s";
  std::string ErrorMessageFormat = "Internal server error: %4:s";
};

// A line format parsed once: literal text and ":name[arg]" tokens.
class TRequestLogFormat {
public:
  explicit TRequestLogFormat(const std::string& AFormat);
  // The line for a request, with the time since the stage started.
  std::string Format(const THttpContext& context, std::chrono::steady_clock::duration elapsed) const;

private:
  enum class TKind {
    Literal, Method, Url, Protocol, Req, Res, ReqHeaders, ResHeaders, RemoteAddr, ResponseTime, StatusCode
  };
  struct TPiece {
    TKind kind;
    std::string text;  // the literal, or the token's argument
  };
  std::vector<TPiece> FPieces;
};

// 16 random bytes in Base64url without padding: 22 characters, new for every call.
std::string NewErrorReference();

class TFrameworkLogMiddleware final : public IHttpServerMiddleware {
public:
  using TSink = std::function<void(const std::string& line)>;

  // ASink is where the lines go, fixed for the stage's life; without one no line is even
  // formatted.
  explicit TFrameworkLogMiddleware(TFrameworkLogSettings ASettings = {}, TSink ASink = {});

  void ProcessRequest(THttpContext& context, const TNext& next) override;

private:
  void HandleError(THttpContext& context, std::chrono::steady_clock::time_point start, TErrorKind raised,
                   const std::string& message) const;

  TFrameworkLogSettings FSettings;
  TRequestLogFormat FLine;
  const TSink FSink;
};
