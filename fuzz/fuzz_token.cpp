// The bearer-token check. With an odd first byte the rest is a token: the JWS check and the
// token stage take it without crashing, and the stage answers nothing but 401 for it, since
// no input can carry the secret's signature. With an even one the rest becomes the values of a
// login token's claims, which must check as valid whatever the values hold.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "http/Http.Jws.h"
#include "http/Http.TokenCheck.h"

namespace {

const std::string kSecret = "a fuzzing secret that is long enough for HS256";

int StageStatus(std::string_view authorization) {
  static const THttpChain chain({std::make_shared<TJwtMiddleware>([](std::string& s) { s = kSecret; })},
                                [](THttpContext& c) {
                                  c.Response().SetStatus(200);
                                  c.Response().End();
                                });
  THttpRequest request;
  request.Method = "POST";
  request.Target = request.Path = "/x/ApiService/TestApi";
  request.Headers.Add("Authorization", authorization);
  TStringTransport transport;
  THttpResponse response(&transport);
  response.Begin(request, &transport);
  THttpContext context(request, response);
  chain.Run(context);
  response.End();
  return response.Status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = Fuzz::Text(data + 1, size - 1);
  const std::int64_t now = 1766194129;
  if (data[0] & 1) {
    if (Jws::JwsVerify(rest, kSecret, now).IsValid()) Fuzz::Fail("a token made without the secret checks as valid");
    const int status = StageStatus("Bearer " + std::string(rest));
    if (status != 401) Fuzz::Fail("the token stage let a forged token through or failed on it");
    StageStatus(rest);
    return 0;
  }
  // The login's claims, in its order, with values (from the users table) separated by NUL
  // bytes.
  static const char* const names[] = {"user_id",     "user_name",           "user_fullname", "user_status",
                                      "user_email",  "user_access_level",   "task_rights",   "user_perspective_id",
                                      "first_name",  "last_name"};
  std::vector<std::pair<std::string, std::string>> claims;
  for (const char* name : names) claims.emplace_back(name, std::string());
  std::size_t i = 0;
  for (char c : rest) {
    if (c == '\0') {
      if (++i == claims.size()) break;
    } else {
      claims[i].second += c;
    }
  }
  const std::string token = Jws::BuildLoginToken(claims, now, kSecret);
  const Jws::TJwsResult result = Jws::JwsVerify(token, kSecret, now + 60);
  if (!result.IsValid()) Fuzz::Fail("a login token does not check as valid: " + result.Failure);
  return 0;
}
