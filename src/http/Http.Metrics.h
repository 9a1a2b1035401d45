// The stage a dispatcher puts in front of its chain to count requests for /metrics.
#pragma once

#include "http/Http.Server.h"
#include "http/Http.Util.h"

class TServerMetrics;

class TRequestCountingMiddleware final : public IHttpServerMiddleware {
public:
  // The counters must outlive the stage (the process-wide ones do).
  explicit TRequestCountingMiddleware(TServerMetrics& AMetrics) : FMetrics(AMetrics) {}
  void ProcessRequest(THttpContext& context, const TNext& next) override;

private:
  TServerMetrics& FMetrics;
};

// The server label of a base URL: its last path segment in lower case ("auth" for
// "http://host:2004/vexal/tarn/auth"), "/" for a URL without a path.
std::string MetricsServerName(const TBaseUrl& AUrl);

// The chain with the counting stage in front; the original chain runs unchanged inside it.
THttpChain CountedChain(TServerMetrics& AMetrics, THttpChain AChain);
