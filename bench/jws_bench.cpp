// Cost of checking and issuing the login token. The reference is OpenSSL's one-shot HMAC of
// the same signing input: the bare crypto every check has to pay at least once.
#include <benchmark/benchmark.h>

#include "BenchReporter.h"

#include "http/Http.Jws.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Times checking a valid login token, refusing one with a changed last character, issuing one, and
// a bare HMAC over the same signing input. The cases share one secret and one fixed issue time,
// which keeps their figures comparable. main runs them through the recording reporter first and
// only then reads the CPU times back by benchmark name for the summary.
const std::string kSecret = "a realistic secret of some 40 bytes......";
constexpr std::int64_t kIat = 1766194129;

const std::vector<std::pair<std::string, std::string>>& UserClaims() {
  static const std::vector<std::pair<std::string, std::string>> claims = {
      {"user_id", "U004711"},
      {"user_name", "zoe.miller"},
      {"user_fullname", "Zo\xc3\xab Miller"},
      {"user_status", "ACTIVE"},
      {"user_email", "zoe.miller@example.org"},
      {"user_access_level", "3"},
      {"task_rights", "15"},
      {"user_perspective_id", "P00012"},
      {"first_name", "Zo\xc3\xab"},
      {"last_name", "Miller"},
  };
  return claims;
}

// Built on first use, then shared. Initialisation of a local static is thread-safe, so the
// eight-thread run may enter here at once.
const std::string& LoginToken() {
  static const std::string token = Jws::BuildLoginToken(UserClaims(), kIat, kSecret);
  return token;
}

void BM_JwsVerifyLoginToken(benchmark::State& state) {
  const std::string& token = LoginToken();
  for (auto _ : state) {
    // The time passed in is a constant, 1766194129 + 60 = 1766194189, not the clock, so the
    // outcome does not depend on the day of the run.
    auto r = Jws::JwsVerify(token, kSecret, kIat + 60);
    if (!r.IsValid()) state.SkipWithError(r.Failure.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_JwsVerifyLoginToken);
BENCHMARK(BM_JwsVerifyLoginToken)->Threads(8)->UseRealTime();

void BM_JwsVerifyWrongSignature(benchmark::State& state) {
  std::string token = LoginToken();
  // Changes a copy, so the shared token stays intact, and keeps the length: a final A becomes B,
  // anything else becomes A.
  token.back() = token.back() == 'A' ? 'B' : 'A';
  for (auto _ : state) benchmark::DoNotOptimize(Jws::JwsVerify(token, kSecret, kIat + 60));
}
BENCHMARK(BM_JwsVerifyWrongSignature);

void BM_BuildLoginToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Jws::BuildLoginToken(UserClaims(), kIat, kSecret));
}
BENCHMARK(BM_BuildLoginToken);

void BM_ReferenceOneShotHmac(benchmark::State& state) {
  const std::string& token = LoginToken();
  // Cuts at the last dot, outside the timed loop: header.payload.signature leaves header.payload,
  // the part the signature covers.
  const std::string input = token.substr(0, token.rfind('.'));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_ReferenceOneShotHmac);

}  // namespace

int main(int argc, char** argv) {
  TRecordingReporter reporter(TBenchClock::Cpu);
  reporter.Run(argc, argv);
  const auto at = [&](const char* name) { return reporter.At(name); };
  const double verify = at("BM_JwsVerifyLoginToken");
  const double build = at("BM_BuildLoginToken");
  const double reference = at("BM_ReferenceOneShotHmac");
  std::printf("\nlogin token: %zu bytes, 13 claims\n", LoginToken().size());
  if (verify > 0)
    std::printf("HS256 check:   %8.0f ns CPU per token (aim: below 2000 ns) %s\n", verify,
                verify < 2000 ? "OK" : "ABOVE AIM");
  if (build > 0) std::printf("login token:   %8.0f ns CPU per token\n", build);
  // Needs both figures, which also rules out a division by zero; 1500 ns against 1000 ns prints
  // 1.50.
  if (verify > 0 && reference > 0)
    std::printf("check / one-shot OpenSSL HMAC of the same input: %.2f\n", verify / reference);
  benchmark::Shutdown();
  return 0;
}
