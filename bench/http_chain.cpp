// Cost of the stage chains in memory, without sockets: one small request through the api and
// auth chains against the same handler with no stages, the api chain with the /metrics
// counting in front (one thread, and four threads sharing the counters) against it without,
// and the cost of gzip on a 1 MiB JSON answer against sending it as it is. Steadier than the
// load test on a busy machine.
#include <benchmark/benchmark.h>

#include "BenchReporter.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "common/Common.Metrics.h"
#include "http/Common.Middleware.Logging.h"
#include "http/Http.Compress.h"
#include "http/Http.Cors.h"
#include "http/Http.Jws.h"
#include "http/Http.Metrics.h"
#include "http/Http.RequestLog.h"
#include "http/Http.Server.h"
#include "http/Http.TokenCheck.h"

namespace {

const std::string kSecret = "a benchmark secret that is long enough for HS256";
const std::string kSmallAnswer = R"({"messageEcho":"hello","serverTime":"2026-12-20T01:52:00","note":"benchmark"})";

// Copies what it is given once, as handing it to a socket would, into a reused buffer.
class TNullTransport final : public IHttpTransport {
public:
  void Send(std::string_view a, std::string_view b, std::string_view c) override {
    buffer.clear();
    buffer.append(a).append(b).append(c);
    benchmark::DoNotOptimize(buffer.data());
  }
  std::string buffer;
};

THttpChain Chain(const std::string& kind, const std::string& answer) {
  THttpHandler handler = [&answer](THttpContext& c) {
    c.Response().SetStatus(200);
    c.Response().Send("application/json", answer);
  };
  if (kind == "api")
    return THttpChain({std::make_shared<TJwtMiddleware>([](std::string& s) { s = kSecret; }),
                       std::make_shared<TCompressMiddleware>(), std::make_shared<TCorsMiddleware>(),
                       std::make_shared<TFrameworkLogMiddleware>()},
                      handler);
  if (kind == "auth")
    return THttpChain({std::make_shared<TLoggingMiddleware>(std::make_shared<TLogger>()),
                       std::make_shared<TCorsMiddleware>(), std::make_shared<TCompressMiddleware>()},
                      handler);
  if (kind == "counted") {
    // Shared by every thread, as one server's counters are.
    static TServerMetrics metrics("bench");
    return CountedChain(metrics, Chain("api", answer));
  }
  if (kind == "compress") return THttpChain({std::make_shared<TCompressMiddleware>()}, handler);
  return THttpChain({}, handler);
}

void RunChain(benchmark::State& state, const std::string& kind, const std::string& answer) {
  const THttpChain chain = Chain(kind, answer);
  THttpRequest request;
  request.Method = "POST";
  request.Target = request.Path = "/kw/api/ApiService/TestApi";
  request.Headers.Add("Host", "127.0.0.1:8080");
  request.Headers.Add("Content-Type", "application/json");
  request.Headers.Add("Accept-Encoding", "gzip, deflate, br");
  request.Headers.Add("Authorization",
                      "Bearer " + Jws::BuildLoginToken({{"user_id", "U1"}, {"user_name", "bench"}},
                                                       std::time(nullptr), kSecret));
  request.Body = R"({"messageText":"hello"})";
  TNullTransport transport;
  THttpResponse response(&transport);
  const auto once = [&] {
    response.Begin(request, &transport);
    THttpContext context(request, response);
    chain.Run(context);
    response.End();
  };
  // A refused token or a skipped compression would be cheaper work than the one named.
  once();
  const bool gzipped = response.Header("Content-Encoding") == "gzip";
  if (response.Status() != 200 || gzipped != (kind == "compress")) {
    state.SkipWithError(("answered " + std::to_string(response.Status()) + (gzipped ? " gzip" : " as is")).c_str());
    return;
  }
  for (auto _ : state) once();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

std::string BigJson() {
  std::string out = "[";
  for (int i = 0; out.size() < (1u << 20); ++i)
    out += R"({"taskItemId":"T)" + std::to_string(100000 + i) + R"(","status":"OPEN","notes":"row )" +
           std::to_string(i) + R"("},)";
  out.back() = ']';
  return out;
}

void BM_NoStages(benchmark::State& state) { RunChain(state, "none", kSmallAnswer); }
void BM_ApiChain(benchmark::State& state) { RunChain(state, "api", kSmallAnswer); }
void BM_AuthChain(benchmark::State& state) { RunChain(state, "auth", kSmallAnswer); }
void BM_ApiChainCounted(benchmark::State& state) { RunChain(state, "counted", kSmallAnswer); }
void BM_Big_NoStages(benchmark::State& state) {
  static const std::string big = BigJson();
  RunChain(state, "none", big);
}
void BM_Big_Gzip(benchmark::State& state) {
  static const std::string big = BigJson();
  RunChain(state, "compress", big);
}
BENCHMARK(BM_NoStages);
BENCHMARK(BM_ApiChain);
BENCHMARK(BM_AuthChain);
BENCHMARK(BM_ApiChainCounted);
BENCHMARK(BM_ApiChain)->Threads(4);
BENCHMARK(BM_ApiChainCounted)->Threads(4);
BENCHMARK(BM_Big_NoStages);
BENCHMARK(BM_Big_Gzip);

}  // namespace

int main(int argc, char** argv) {
  TRecordingReporter reporter(TBenchClock::Cpu);
  reporter.Run(argc, argv);
  const auto at = [&](const char* name) { return reporter.At(name); };
  const double none = at("BM_NoStages"), api = at("BM_ApiChain"), auth = at("BM_AuthChain");
  const double bigNone = at("BM_Big_NoStages"), bigGzip = at("BM_Big_Gzip");
  std::printf("\nper request (CPU): no stages %.0f ns, api chain %.0f ns, auth chain %.0f ns\n", none, api, auth);
  if (none > 0 && api > 0 && auth > 0)
    std::printf("api chain / no stages: %.2f   auth chain / no stages: %.2f\n", api / none, auth / none);
  const double counted = at("BM_ApiChainCounted"), api4 = at("BM_ApiChain/threads:4"),
               counted4 = at("BM_ApiChainCounted/threads:4");
  if (api > 0 && api4 > 0)
    std::printf("counting: 1 thread %.0f ns vs %.0f ns (ratio %.3f), 4 threads %.0f ns vs %.0f ns (ratio %.3f)\n",
                counted, api, counted / api, counted4, api4, counted4 / api4);
  if (bigNone > 0 && bigGzip > 0)
    std::printf("1 MiB JSON: as is %.0f us, gzip %.0f us (%.0f MB/s), ratio %.1f\n", bigNone / 1000, bigGzip / 1000,
                (1 << 20) / (bigGzip / 1000), bigGzip / bigNone);
  benchmark::Shutdown();
  return 0;
}
