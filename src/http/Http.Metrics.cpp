/*
 * Counts each request around an inner chain: a start before its stages run, then a finish with the
 * status and elapsed time, whether they return or throw.
 */
#include "http/Http.Metrics.h"

#include "common/Common.Metrics.h"
#include "http/Http.Util.h"

void TRequestCountingMiddleware::ProcessRequest(THttpContext& context, const TNext& next) {
  const auto started = std::chrono::steady_clock::now();
  FMetrics.RequestStarted();
  THttpResponse& response = context.Response();
  try {
    next(context);
  } catch (...) {
    // The listener answers an escaped error with 500 unless the headers are already out.
    FMetrics.RequestFinished(response.HeadersSent() ? response.Status() : 500,
                             std::chrono::steady_clock::now() - started);
    throw;
  }
  FMetrics.RequestFinished(response.Status(), std::chrono::steady_clock::now() - started);
}

std::string MetricsServerName(const TBaseUrl& AUrl) {
  return AUrl.Segments.empty() ? std::string("/") : AsciiLower(AUrl.Segments.back());
}

// The given chain moves into the final handler of a new one-stage chain, so its own stages and
// handler all run inside the count.
THttpChain CountedChain(TServerMetrics& AMetrics, THttpChain AChain) {
  return THttpChain({std::make_shared<TRequestCountingMiddleware>(AMetrics)},
                    [inner = std::move(AChain)](THttpContext& context) { inner.Run(context); });
}
