// The program's own request-log stage: one level-5 line per request and one more for a 4xx
// answer, through a logger of its own that shares the given logger's appenders.
#pragma once

#include <memory>
#include <string>

#include "http/Http.Server.h"
#include "logging/Common.Logging.h"

// The request line of one request: method, decoded path and query, protocol.
class THttpRequestLog final : public ILog {
public:
  THttpRequestLog(std::string AMethod, std::string AUriPath, std::string AUriQuery, std::string AProtocol);
  std::string GetMessage() const override;

private:
  std::string FMethod;
  std::string FUriPath;
  std::string FUriQuery;
  std::string FProtocol;
};

class TLoggingMiddleware final : public IHttpServerMiddleware {
public:
  // Copies ALogger's appender list as it is now; appenders added later are not seen.
  explicit TLoggingMiddleware(const std::shared_ptr<ILogger>& ALogger);
  void ProcessRequest(THttpContext& Context, const TNext& Next) override;

private:
  static std::shared_ptr<ILog> GetNewHttpRequestLog(const THttpRequest& Request);

  std::shared_ptr<ILogger> FLogger;
};
