// Requests per second of a small handler behind the full api chain (token check, compression,
// CORS, framework request log) against the same handler with no stages, and of the api chain
// with and without the /metrics counting, measured with wrk over keep-alive connections.
// Prints the rates and both ratios.
//
//   http_load [seconds=5] [connections=64] [io-threads]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "http/Http.Compress.h"
#include "http/Http.Cors.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.Jws.h"
#include "http/Http.RequestLog.h"
#include "http/Http.Server.h"
#include "http/Http.TokenCheck.h"

namespace {

const std::string kSecret = "a benchmark secret that is long enough for HS256";

void SmallHandler(THttpContext& c) {
  c.Response().SetStatus(200);
  c.Response().Send("application/json",
                    R"({"messageEcho":"hello","serverTime":"2026-12-20T01:52:00","note":"benchmark answer"})");
}

// The api server's stages, outermost first. A stage added to that server belongs here too.
std::vector<std::shared_ptr<IHttpServerMiddleware>> ApiStages() {
  return {std::make_shared<TJwtMiddleware>([](std::string& secret) { secret = kSecret; }),
          std::make_shared<TCompressMiddleware>(), std::make_shared<TCorsMiddleware>(),
          std::make_shared<TFrameworkLogMiddleware>()};
}

struct TWrkResult {
  double Rate = 0;     // requests per second, failed ones included (wrk counts them alike)
  long Failed = 0;     // non-2xx answers and socket errors
};

TWrkResult RunWrk(std::uint16_t port, const std::string& token, int seconds, int connections) {
  const std::string command = "wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                              "s -H 'Authorization: Bearer " + token + "' -H 'Accept-Encoding: gzip, deflate'" +
                              " http://127.0.0.1:" + std::to_string(port) + "/kw/api/ApiService/TestApi 2>&1";
  TWrkResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    result.Failed = 1;
    return result;
  }
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    long n = 0, connect = 0, read = 0, write = 0, timeout = 0;
    std::sscanf(line, "Requests/sec: %lf", &result.Rate);
    if (std::sscanf(line, " Non-2xx or 3xx responses: %ld", &n) == 1) result.Failed += n;
    if (std::sscanf(line, " Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &connect, &read, &write,
                    &timeout) == 4)
      result.Failed += connect + read + write + timeout;
  }
  if (pclose(pipe) != 0 || result.Rate <= 0) ++result.Failed;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  if (std::system("wrk --version >/dev/null 2>&1") != 0 && std::system("command -v wrk >/dev/null") != 0) {
    std::printf("wrk is not installed\n");
    return 1;
  }
  const std::string token = Jws::BuildLoginToken({{"user_id", "U1"}, {"user_name", "bench"}}, std::time(nullptr), kSecret);

  THttpDispatcher bare("http://+:0/kw/api", THttpChain({}, SmallHandler));
  THttpDispatcher full("http://+:0/kw/api", THttpChain(ApiStages(), SmallHandler));
  THttpDispatcher counted("http://+:0/kw/api", THttpChain(ApiStages(), SmallHandler));
  // The first two leave the request counters alone, so the third shows what counting costs.
  bare.Settings().CountRequests = full.Settings().CountRequests = false;
  // Optional third argument: I/O threads of the listener (the setting's default otherwise).
  if (argc > 3) {
    bare.Settings().IoThreads = full.Settings().IoThreads = counted.Settings().IoThreads =
        static_cast<unsigned>(std::atoi(argv[3]));
  }
  bare.Start();
  full.Start();
  counted.Start();

  RunWrk(bare.Port(), token, 1, connections);  // warm-up
  RunWrk(full.Port(), token, 1, connections);
  RunWrk(counted.Port(), token, 1, connections);
  double bestBare = 0, bestFull = 0, bestCounted = 0;
  long failed = 0;
  for (int round = 0; round < 2; ++round) {
    const TWrkResult b = RunWrk(bare.Port(), token, seconds, connections);
    const TWrkResult f = RunWrk(full.Port(), token, seconds, connections);
    const TWrkResult c = RunWrk(counted.Port(), token, seconds, connections);
    std::printf("round %d: no stages %.0f req/s (%ld failed), api chain %.0f req/s (%ld failed), "
                "api chain counted %.0f req/s (%ld failed)\n",
                round + 1, b.Rate, b.Failed, f.Rate, f.Failed, c.Rate, c.Failed);
    failed += b.Failed + f.Failed + c.Failed;
    bestBare = std::max(bestBare, b.Rate);
    bestFull = std::max(bestFull, f.Rate);
    bestCounted = std::max(bestCounted, c.Rate);
  }
  std::printf("no stages:  %.0f req/s\napi chain:  %.0f req/s\ncounted:    %.0f req/s\n", bestBare, bestFull,
              bestCounted);
  // A refused call is cheaper than a served one: with failures the rates compare unequal work.
  if (failed > 0) {
    std::printf("%ld calls failed: no ratio\n", failed);
    return 1;
  }
  std::printf("ratio (chain / none): %.3f  (chain costs %.1f%%)\n", bestFull / bestBare,
              100.0 * (1.0 - bestFull / bestBare));
  std::printf("ratio (counted / not counted): %.3f  (counting costs %.1f%%)\n", bestCounted / bestFull,
              100.0 * (1.0 - bestCounted / bestFull));
  return 0;
}
