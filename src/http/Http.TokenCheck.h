// The bearer-token check stage: lets a request through with the user identity of a valid
// token, refuses a bad token with 401 and the reason, and leaves requests without a token to
// the forbid handler.
#pragma once

#include "common/Common.ErrorKind.h"
#include "http/Http.Jws.h"
#include "http/Http.Server.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The token of an Authorization value of the bearer scheme ("Bearer " in any letter case,
// the space included); nothing for any other value or an empty token.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// Raised when the check itself fails (not the token): the request is answered with 500.
class TJwtCheckError : public ECodedError {
 public:
  explicit TJwtCheckError(const std::string& AMessage) : ECodedError(TErrorKind::TokenCheckError, AMessage) {}
};

class TJwtMiddleware final : public IHttpServerMiddleware {
 public:
  // Asked once, when the stage is built at server start, for the HMAC secret (UTF-8 bytes).
  using TGetSecret = std::function<void(std::string& secret)>;
  // Asked for every request that was neither passed as OPTIONS nor refused for a bad token;
  // forbid arrives true exactly when anonymous access is forbidden and there is no identity.
  using TForbidRequest = std::function<void(THttpContext& context, bool& forbid)>;
  // Unix time in whole seconds; the system clock unless a test supplies its own.
  using TClock = std::function<std::int64_t()>;

  // Throws std::invalid_argument when the secret comes back empty: a server that cannot check
  // tokens must not start.
  explicit TJwtMiddleware(const TGetSecret& AOnGetSecret, TForbidRequest AOnForbidRequest = {},
                          bool AForbidAnonymousAccess = true, TClock AClock = {});
  ~TJwtMiddleware() override;

  // A secret that signed tokens before the current one: such tokens are still accepted until
  // they expire. Empty (the default) accepts the current secret only. Set it before serving.
  void SetPreviousSecret(std::string APreviousSecret);

  void ProcessRequest(THttpContext& context, const TNext& next) override;

  bool ForbidAnonymousAccess() const { return FForbidAnonymousAccess; }

 private:
  Jws::TJwsResult Verify(std::string_view token) const;

  std::string FSecret;
  std::string FPreviousSecret;
  TForbidRequest FOnForbidRequest;
  bool FForbidAnonymousAccess;
  TClock FClock;
};
