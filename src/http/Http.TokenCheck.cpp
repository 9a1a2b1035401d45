#include "http/Http.TokenCheck.h"

#include "common/Common.Ascii.h"
#include "http/Http.ErrorAnswer.h"
#include "http/Http.Jws.h"

#include <openssl/crypto.h>

#include <chrono>
#include <utility>

namespace {

// The scheme the refusals name, which every 401 of a request that passed this stage names too.
const TErrorField& Challenge() { return ErrorKindInfo(TErrorKind::NoToken).Fields.front(); }

std::int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() <= kScheme.size() ||
      !IEquals(authorization.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  return authorization.substr(kScheme.size());
}

TJwtMiddleware::TJwtMiddleware(const TGetSecret& AOnGetSecret, TForbidRequest AOnForbidRequest,
                               bool AForbidAnonymousAccess, TClock AClock)
    : FOnForbidRequest(std::move(AOnForbidRequest)),
      FForbidAnonymousAccess(AForbidAnonymousAccess),
      FClock(AClock ? std::move(AClock) : TClock(SystemUnixSeconds)) {
  if (AOnGetSecret) AOnGetSecret(FSecret);
  if (FSecret.empty())
    throw std::invalid_argument("TJwtMiddleware: no secret was specified for checking tokens");
}

TJwtMiddleware::~TJwtMiddleware() {
  OPENSSL_cleanse(FSecret.data(), FSecret.size());
  OPENSSL_cleanse(FPreviousSecret.data(), FPreviousSecret.size());
}

void TJwtMiddleware::SetPreviousSecret(std::string APreviousSecret) {
  OPENSSL_cleanse(FPreviousSecret.data(), FPreviousSecret.size());
  FPreviousSecret = std::move(APreviousSecret);
}

Jws::TJwsResult TJwtMiddleware::Verify(std::string_view token) const {
  const std::int64_t now = FClock();
  Jws::TJwsResult checked = Jws::JwsVerify(token, FSecret, now);
  // Only a token the current secret did not sign is tried again; what the previous secret says
  // about it (valid, expired, not signed by it either) is then the answer.
  if (checked.SignatureMismatch && !FPreviousSecret.empty()) return Jws::JwsVerify(token, FPreviousSecret, now);
  return checked;
}

void TJwtMiddleware::ProcessRequest(THttpContext& context, const TNext& next) {
  // Preflights carry no credentials; CORS further in answers them.
  if (context.Request().Method == "OPTIONS") {
    next(context);
    return;
  }

  THttpResponse& response = context.Response();
  // Any 401 of this request, also one from stages further in, tells the client the scheme.
  response.OnBeforeSendHeaders([](THttpResponse& r) {
    if (r.Status() == 401 && !r.Headers().Has(Challenge().Name)) r.SetHeader(Challenge().Name, Challenge().Value);
  });

  if (const auto token = BearerToken(context.Request().Header("Authorization"))) {
    Jws::TJwsResult checked;
    try {
      checked = Verify(*token);
    } catch (...) {
      response.SetStatus(500);
      throw;
    }
    switch (checked.Outcome) {
      case Jws::TJwsOutcome::Valid:
        context.User = std::move(checked.Claims);
        break;
      case Jws::TJwsOutcome::Invalid:
        SendErrorAnswer(response, {.Kind = TErrorKind::TokenRefused, .Message = checked.Failure});
        return;
      case Jws::TJwsOutcome::InternalError:
        response.SetStatus(500);
        throw TJwtCheckError(checked.Failure);
    }
  }

  bool forbid = FForbidAnonymousAccess && !context.User.has_value();
  if (FOnForbidRequest) FOnForbidRequest(context, forbid);
  if (forbid) {
    SendErrorAnswer(response, {.Kind = TErrorKind::NoToken, .Message = "Unauthorized"});
    return;
  }
  next(context);
}
