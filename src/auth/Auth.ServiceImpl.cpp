/*
 * Answers the auth contract: a login link is looked up in the database and turned into a signed
 * token, and a client version is compared with the configured one. RegisterAuthService ties one
 * shared throttle to both the admission check and the service objects, so failures counted by one
 * call bear on later ones. For a Login, the admission check runs first, then a service object
 * opens its database module, and Login begins a throttle attempt, checks the link, fills the user
 * fields and signs them. The user fields hold data only after an accepted link.
 */
#include "auth/Auth.ServiceImpl.h"

#include <chrono>

#include "common/Common.Ascii.h"
#include "common/Common.Metrics.h"
#include "http/Http.Jws.h"
#include "logging/Common.Logging.h"
#include "service/Http.Service.h"

namespace {

// The address the Login came from, as the trusted-proxies rule tells it.
const std::string& CallerAddress() { return RequestContext().Request().ClientAddress; }

// Both refusals, at admission and inside Login, go through here, so each is counted once and
// carries the same text and wait. Relaxed order suffices because the counter guards no other data.
[[noreturn]] void ThrowThrottled(std::chrono::seconds ARetryAfter) {
  TProcessMetrics::Instance().ThrottledLogins.fetch_add(1, std::memory_order_relaxed);
  throw EHttpTooManyRequests("Too many failed logins: try again in " + std::to_string(ARetryAfter.count()) +
                                 " seconds",
                             ARetryAfter);
}

}  // namespace

// The throttle is copied into the admission check before the factory below moves the parameter
// away; with the order reversed, the check would hold a null pointer.
void RegisterAuthService(TServiceRegistry& ARegistry, std::shared_ptr<TLoginThrottle> AThrottle,
                         std::string ASigningSecret, std::shared_ptr<TDbShared> ADatabase) {
  // A throttled Login is refused before its service object connects to the database.
  const auto admit = [AThrottle](const std::string& AUserId, const std::string&, const std::string&) {
    // This only asks for the wait. The attempt itself is registered by Begin in Login, which tests
    // again because other tries may have started in between.
    const std::chrono::seconds wait = AThrottle->Check(CallerAddress(), AUserId, TLoginThrottle::TClock::now());
    if (wait.count() > 0) ThrowThrottled(wait);
  };
  // The width keys are the parameter names given to the operations. Only Login gets the admission
  // check, so version checks are never throttled.
  Contract<IAuthService>(ARegistry, "IAuthService", "Auth")
      // The login link's columns, and a version text as wide as the task rows' version columns.
      .TextWidths({{"userId", 7}, {"taskId", 7}, {"urlCode", 64}, {"ClientVersion", 50}})
      .Op("Login", &IAuthService::Login, {"userId", "taskId", "urlCode"}, admit)
      .Op("VerifyVersion", &IAuthService::VerifyVersion, {"ClientVersion"});
  // The factory owns the throttle, secret and database handle from here on.
  RegisterImplementation<IAuthService>(
      ARegistry, [AThrottle = std::move(AThrottle), ASigningSecret = std::move(ASigningSecret),
       ADatabase = std::move(ADatabase)](const TServiceCallContext& AContext) {
        // The captures are copied, not moved, because the factory runs again for later calls.
        return std::make_unique<TAuthService>(AThrottle, ASigningSecret, AContext, ADatabase);
      });
}

TAuthService::TAuthService(std::shared_ptr<TLoginThrottle> AThrottle, std::string ASigningSecret,
                           const TServiceCallContext& AContext, std::shared_ptr<TDbShared> ADatabase)
    : FThrottle(std::move(AThrottle)), FSigningSecret(std::move(ASigningSecret)), FClock(AContext.Clock) {
  // Runs after the members are set. If it throws, the destructor is not run, but the members
  // already built are still released.
  AfterConstruction(AContext.Database, std::move(ADatabase));
}

TAuthService::~TAuthService() { BeforeDestruction(); }

void TAuthService::AfterConstruction(const TDbConnectionParams& ASettings, std::shared_ptr<TDbShared> ADatabase) {
  try {
    authDB = std::make_unique<TAuthDatabase>(ASettings, std::move(ADatabase));
  } catch (const std::exception& e) {
    // The cause goes to the log only; the client gets a fixed text with status 500.
    Logger()->Log(1, std::string("Error when creating the Auth database: ") + e.what());
    throw EHttpError(500, "Unable to create Auth database: A Server Error has occured!");
  }
}

void TAuthService::BeforeDestruction() { authDB.reset(); }

// Needs authDB to be open. The user fields change only on the Accepted path, so a refused login
// leaves them empty.
TAuthService::TUrlLoginOutcome TAuthService::CheckUrlLogin(const std::string& AUserId,
                                                           const std::string& ATaskId,
                                                           const std::string& AUrlCode) {
  TDbQuery& q = authDB->uqWebTasksUrl;
  q.Close();
  q.ParamByName("USER_ID").AsString(AUserId);
  q.ParamByName("TASK_ID").AsString(ATaskId);
  q.ParamByName("URL_CODE").AsString(AUrlCode);
  q.Open();
  // A wrong code, an expired link and a link without a user row all end here and look alike to the
  // caller. With a URL_TIME_EXP of 600, a link 600 seconds old still matches and one of 601 does
  // not.
  if (q.IsEmpty()) return TUrlLoginOutcome::NoValidLink;
  // An exact comparison: any other spelling or letter case counts as not active.
  if (q.FieldByName("STATUS").AsString() != "ACTIVE") return TUrlLoginOutcome::UserNotActive;
  LoadUserFromUrlLoginQuery();
  return TUrlLoginOutcome::Accepted;
}

// Reads the row the query stands on, so it may be called only after CheckUrlLogin has found one.
void TAuthService::LoadUserFromUrlLoginQuery() {
  const TDbQuery& q = authDB->uqWebTasksUrl;
  userId = q.FieldByName("USER_ID").AsString();
  userName = q.FieldByName("USER_NAME").AsString();
  userStatus = q.FieldByName("STATUS").AsString();
  userEmail = q.FieldByName("EMAIL").AsString();
  userAccessLevel = q.FieldByName("ACCESS_LEVEL").AsString();
  userTaskRights = q.FieldByName("TASK_RIGHTS").AsString();
  userPerspectiveId = q.FieldByName("PERSPECTIVE_ID").AsString();
  userLastName = q.FieldByName("LAST_NAME").AsString();
  userFirstName = q.FieldByName("FIRST_NAME").AsString();
  // Characters up to and including U+0020 count as blanks, as the client's trimming does.
  userFullName = TrimControls(q.FieldByName("NAME").AsString());
  // Trimming the joined text removes the stray blank when one name is missing: "Ann" and "" give
  // "Ann". The trimmed view points into a temporary, so it has to be copied within this statement.
  if (userFullName.empty()) userFullName = TrimControls(userFirstName + " " + userLastName);
}

std::string TAuthService::Login(const std::string& AUserId, const std::string& ATaskId,
                                const std::string& AUrlCode) {
  // Counted as in flight from here, so parallel tries cannot pass the limit together.
  TLoginThrottle::TAttempt attempt = FThrottle->Begin(CallerAddress(), AUserId, TLoginThrottle::TClock::now());
  // A positive wait means the limit is reached, and the link is not looked up at all.
  if (attempt.RetryAfter().count() > 0) ThrowThrottled(attempt.RetryAfter());
  // The user and task come from the caller and pass through LogSafeText; the code is a credential
  // and is masked.
  Logger()->Log(3, "AuthService.Login - UserID: \"" + LogSafeText(AUserId) + "\", TaskID: \"" + LogSafeText(ATaskId) +
                       "\", Code: \"xxxxxxxx\"");
  TUrlLoginOutcome outcome;
  try {
    outcome = CheckUrlLogin(AUserId, ATaskId, AUrlCode);
  } catch (const std::exception& e) {
    // Failed is not called on this path, so a database fault is not reported to the throttle as a
    // wrong login.
    Logger()->Log(1, std::string("URL Login failed due to database error: ") + e.what());
    throw EHttpError(500, "Login failed: Unable to connect to the database.");
  }
  switch (outcome) {
    case TUrlLoginOutcome::NoValidLink:
      Logger()->Log(2, "Login Error: Invalid code or expired link");
      // Reported before the throw, since nothing after it runs.
      attempt.Failed(TLoginThrottle::TClock::now());
      throw EHttpUnauthorized("Invalid code or expired link");
    case TUrlLoginOutcome::UserNotActive:
      Logger()->Log(2, "Login Error: User not active!");
      // The link was valid here, yet the try still counts as a failure.
      attempt.Failed(TLoginThrottle::TClock::now());
      throw EHttpUnauthorized("User not active!");
    case TUrlLoginOutcome::Accepted:
      break;
  }
  // Whole seconds, with the fraction cut: 1000.9 becomes 1000.
  const std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(FClock().time_since_epoch()).count();
  // The claims come from the database row, not from the caller's arguments.
  return Jws::BuildLoginToken({{"user_id", userId},
                               {"user_name", userName},
                               {"user_fullname", userFullName},
                               {"user_status", userStatus},
                               {"user_email", userEmail},
                               {"user_access_level", userAccessLevel},
                               {"task_rights", userTaskRights},
                               {"user_perspective_id", userPerspectiveId},
                               {"first_name", userFirstName},
                               {"last_name", userLastName}},
                              iat, FSigningSecret);
}

// A mismatch is returned in the "error" field rather than raised, and the expected version is sent
// in either case. Without "error" the versions are equal, character by character.
boost::json::object TAuthService::VerifyVersion(const std::string& ClientVersion) {
  boost::json::object result;
  // Read on every call, so an edit applies at once.
  const std::string expected = WebClientVersionSetting();
  result["webClientVersion"] = expected;
  if (expected.empty())
    result["error"] = "webClientVersion is not configured.";
  else if (ClientVersion != expected)
    result["error"] = "Your browser is running an old version of the app.\r\nPlease click below to reload.";
  return result;
}
