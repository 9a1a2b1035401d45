/*
 * Puts requests through a real handler chain in memory, with the token check as the first stage
 * and a small lambda as the handler behind it, and compares what comes out. The answer is written
 * to a string transport instead of a socket, so the tests can read the bytes as sent. A TExchange
 * gathers the outcome: the callbacks fill it by reference while the chain runs, and Execute adds
 * the status, headers and body afterwards. Time comes from a fixture field that the stage's clock
 * reads, which keeps expiry results independent of the day the tests run.
 */
#include <gtest/gtest.h>

#include "http/Http.Jws.h"
#include "http/Http.TokenCheck.h"

#include <boost/json/serialize.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// 32 characters, so exactly the 256 bits the check demands of a key. One character less would turn
// the tests that expect a pass into "Key is too short" refusals.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
// This is 2023-11-14T22:13:20Z, the evaluation time spelt out in the expected text of the
// ExpiredToken case. The two must change together.
constexpr std::int64_t kNow = 1700000000;

// Signs the payload text as given and adds no claims, so a test that leaves out "exp" gets a token
// without an expiry.
std::string Token(const std::string& payload, const std::string& secret = kSecret) {
  return Jws::JwsSignHS256(R"({"typ":"JWT","alg":"HS256"})", payload, secret);
}

// What the stage and the stages behind it did with one request.
struct TExchange {
  int Status = 0;
  std::string Challenge;     // www-authenticate as sent
  std::string ContentType;
  std::string Body;          // body bytes on the wire
  bool InnerCalled = false;
  std::optional<boost::json::object> InnerUser;
  // Counts up over the life of the object and is not reset by Execute, so a test that reuses one
  // TExchange sees the sum.
  int ForbidCalls = 0;
  bool ForbidOnEntry = false;
};

struct TRequestSpec {
  std::string Method = "POST";
  // Without a value no Authorization header is added at all, which differs from a header with an
  // empty value.
  std::optional<std::string> Authorization;
  std::string Path = "/api/ApiService/TestApi";
  int InnerStatus = 200;                  // what the handler behind the stage answers
  std::string InnerChallenge;             // a www-authenticate of the handler's own
};

class TokenCheckStage : public ::testing::Test {
 protected:
  // Decides like the api server does: the documentation paths need no token.
  TJwtMiddleware::TForbidRequest ForbidHandler(TExchange& x) {
    // Holds x by reference, so the exchange must outlive the stage's last request. The flag is
    // both input and output: its value on entry is what the stage decided, and is recorded before
    // the path can change it. With both path fragments present "/deny" wins, as it is tested last.
    return [&x](THttpContext& context, bool& forbid) {
      ++x.ForbidCalls;
      x.ForbidOnEntry = forbid;
      if (context.Request().Path.find("/swaggerui") != std::string::npos) forbid = false;
      if (context.Request().Path.find("/deny") != std::string::npos) forbid = true;
    };
  }

  std::shared_ptr<TJwtMiddleware> MakeStage(TExchange& x, bool forbidAnonymous = true,
                                            const std::string& secret = kSecret) {
    // The secret is captured by value, but the clock captures the fixture, so a later change of
    // FNow reaches a stage that already exists.
    return std::make_shared<TJwtMiddleware>([secret](std::string& s) { s = secret; },
                                            ForbidHandler(x), forbidAnonymous,
                                            [this] { return FNow; });
  }

  TExchange Run(const TRequestSpec& spec, bool forbidAnonymous = true,
                const std::string& secret = kSecret) {
    TExchange x;
    // The user is copied out here because the context lives only inside Execute. InnerCalled tells
    // a handler's own 401 from one the stage gave, which the status alone can't.
    THttpChain chain({MakeStage(x, forbidAnonymous, secret)}, [&](THttpContext& context) {
      x.InnerCalled = true;
      x.InnerUser = context.User;
      context.Response().SetStatus(spec.InnerStatus);
      if (!spec.InnerChallenge.empty())
        context.Response().SetHeader("WWW-Authenticate", spec.InnerChallenge);
      context.Response().Send("text/plain", "inner");
    });
    Execute(chain, spec, x);
    return x;
  }

  // Builds a new request, response and transport on each call, so one chain can serve several
  // requests in a row and only the stage's own state carries over. Status, Challenge, ContentType
  // and Body are overwritten; what the callbacks recorded stays.
  static void Execute(const THttpChain& chain, const TRequestSpec& spec, TExchange& x) {
    THttpRequest request;
    request.Method = spec.Method;
    request.Path = spec.Path;
    request.Target = spec.Path;
    if (spec.Authorization) request.Headers.Add("Authorization", *spec.Authorization);
    TStringTransport transport;
    THttpResponse response;
    response.Begin(request, &transport);
    THttpContext context(request, response);
    chain.Run(context);
    // Must come before the transport is read, so that whatever ending the response still writes is
    // part of the data.
    response.End();
    x.Status = response.Status();
    x.Challenge = std::string(response.Header("www-authenticate"));
    x.ContentType = std::string(response.Header("Content-Type"));
    // The head ends at the first blank line and the body starts 4 bytes after it. If no complete
    // head was written the body counts as empty instead of reading from a bad offset.
    const auto end = transport.Data.find("\r\n\r\n");
    x.Body = end == std::string::npos ? std::string() : transport.Data.substr(end + 4);
  }

  std::int64_t FNow = kNow;
};

void Answer200(THttpContext& c) {
  c.Response().SetStatus(200);
  c.Response().Send("text/plain", "ok");
}

struct StageCase {
  std::string name;
  TRequestSpec request;
  int status;
  std::string body;  // exact; for a refused token the check's text
  bool innerCalled;
  int forbidCalls;
  // Compared only when forbidCalls is above 0, since otherwise nothing was recorded.
  bool forbidOnEntry;
};

std::ostream& operator<<(std::ostream& os, const StageCase& c) { return os << c.name; }

std::vector<StageCase> StageCases() {
  // The expiry equals kNow, the last second in which the token still passes. The expired payload
  // below is one second earlier, so the two cases pin both sides of the limit.
  const std::string valid = Token(R"({"user_id":"U1","exp":1700000000})");
  const std::string expiredPayload = R"({"user_id":"U1","exp":1699999999})";
  // This secret is also 32 bytes long, so the refusal comes from the signature and not from the
  // length of a key.
  const std::string wrong = Token(R"({"user_id":"U1"})", "another secret, thirty-two bytes");
  const auto req = [](std::string method, std::optional<std::string> auth,
                      std::string path = "/api/ApiService/TestApi") {
    TRequestSpec r;
    r.Method = std::move(method);
    r.Authorization = std::move(auth);
    r.Path = std::move(path);
    return r;
  };
  // The forbid columns show the order of the decisions. A token that fails the check is refused at
  // once, with 0 calls to the handler. A missing token or another scheme asks the handler with
  // forbid already true, and a valid token asks it with false, so the handler has the last word in
  // both directions. OPTIONS skips the check entirely, but only in upper case.
  return {
      {"NoAuthorization", req("POST", std::nullopt), 401, "Unauthorized", false, 1, true},
      {"ValidToken", req("POST", "Bearer " + valid), 200, "inner", true, 1, false},
      {"LowerCaseScheme", req("POST", "bearer " + valid), 200, "inner", true, 1, false},
      {"UpperCaseScheme", req("POST", "BEARER " + valid), 200, "inner", true, 1, false},
      {"SchemeWithoutToken", req("POST", "Bearer"), 401, "Unauthorized", false, 1, true},
      {"OtherScheme", req("POST", "Basic dXNlcjpwdw=="), 401, "Unauthorized", false, 1, true},
      {"ExpiredToken", req("POST", "Bearer " + Token(expiredPayload)), 401,
       "JWT (claims: " + expiredPayload +
           ") rejected due to invalid claims.\r\nValidation errors:\r\n"
           "The JWT is no longer valid - the evaluation time [2023-11-14T22:13:20.000Z] is on or "
           "after the Expiration Time [exp=2023-11-14T22:13:19.000Z] claim value .\r\n",
       false, 0, false},
      {"WrongSignature", req("POST", "Bearer " + wrong), 401,
       "JWS signature is invalid: " + wrong.substr(wrong.rfind('.') + 1), false, 0, false},
      {"NotAToken", req("POST", "Bearer abc"), 401, "Malformed Compact Serialization", false, 0,
       false},
      {"PreflightUntouched", req("OPTIONS", std::nullopt), 200, "inner", true, 0, false},
      {"LowerCaseOptionsIsChecked", req("options", std::nullopt), 401, "Unauthorized", false, 1,
       true},
      {"HeadRefusalHasNoBody", req("HEAD", std::nullopt), 401, "", false, 1, true},
      {"ForbidHandlerLetsDocumentationThrough", req("GET", std::nullopt, "/api/swaggerui"), 200,
       "inner", true, 1, true},
      {"ForbidHandlerCanRefuseValidToken", req("POST", "Bearer " + valid, "/api/deny"), 401,
       "Unauthorized", false, 1, false},
  };
}

class TokenCheckTable : public TokenCheckStage, public ::testing::WithParamInterface<StageCase> {};

TEST_P(TokenCheckTable, Answers) {
  const auto& c = GetParam();
  const TExchange x = Run(c.request);
  EXPECT_EQ(x.Status, c.status);
  EXPECT_EQ(x.Body, c.body);
  EXPECT_EQ(x.InnerCalled, c.innerCalled);
  EXPECT_EQ(x.ForbidCalls, c.forbidCalls);
  if (c.forbidCalls > 0) {
    EXPECT_EQ(x.ForbidOnEntry, c.forbidOnEntry);
  }
  // A refusal names the scheme and content type even for HEAD, where the body is empty.
  if (c.status == 401) {
    EXPECT_EQ(x.Challenge, "Bearer");
    EXPECT_EQ(x.ContentType, "text/plain");
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, TokenCheckTable, ::testing::ValuesIn(StageCases()),
                         [](const auto& info) { return info.param.name; });

// Comparing the serialized text also pins the order of the claims and their types: "15" stays a
// string and 5 a number.
TEST_F(TokenCheckStage, ValidTokenGivesItsClaimsAsUserIdentity) {
  TRequestSpec spec;
  spec.Authorization = "Bearer " + Token(R"({"user_id":"U1","task_rights":"15","iat":5})");
  const TExchange x = Run(spec);
  ASSERT_TRUE(x.InnerUser.has_value());
  EXPECT_EQ(boost::json::serialize(*x.InnerUser), R"({"user_id":"U1","task_rights":"15","iat":5})");

  // The documentation path is let through without a token, so the handler runs but must find no
  // user.
  spec.Path = "/api/swaggerui";
  spec.Authorization.reset();
  EXPECT_FALSE(Run(spec).InnerUser.has_value());
}

// One stage serves both requests with the same token. At 1700000000 it passes, and at 1700000001
// it is refused, which would fail if the stage kept the time of its creation or the result of the
// first check.
TEST_F(TokenCheckStage, ExpiryIsJudgedByTheClockOfEachRequest) {
  TExchange x;
  THttpChain chain({MakeStage(x)}, Answer200);
  TRequestSpec spec;
  spec.Authorization = "Bearer " + Token(R"({"exp":1700000000})");
  Execute(chain, spec, x);
  EXPECT_EQ(x.Status, 200);
  FNow = kNow + 1;
  Execute(chain, spec, x);
  EXPECT_EQ(x.Status, 401);
}

struct RotationCase {
  const char* name;
  std::string signedWith;
  std::string payload;
  // Empty means that there is no previous secret.
  std::string previous;  // the stage's previous secret
  int status;
  std::string bodyStart;  // of the refusal text
};

std::ostream& operator<<(std::ostream& os, const RotationCase& c) { return os << c.name; }

class SecretRotation : public TokenCheckStage, public ::testing::WithParamInterface<RotationCase> {};

const std::string kPrevious = "the secret before this one, 32 bytes and more";
// Long enough to pass the length check, so the Unknown case fails on the signature.
const std::string kUnknown = "a secret this server never had, also long enough";

// A token the previous secret signed stays good until it expires; what refuses it then is its
// expiry, not the signature.
TEST_P(SecretRotation, PreviousSecretStillChecksItsOwnTokens) {
  const auto& c = GetParam();
  TExchange x;
  auto stage = MakeStage(x);
  // Set on the stage itself before the first request; the chain shares this same object.
  stage->SetPreviousSecret(c.previous);
  THttpChain chain({stage}, Answer200);
  TRequestSpec spec;
  spec.Authorization = "Bearer " + Token(c.payload, c.signedWith);
  Execute(chain, spec, x);
  EXPECT_EQ(x.Status, c.status);
  if (c.status != 200) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the text holds a signature or claims that vary by case.
    EXPECT_EQ(x.Body.rfind(c.bodyStart, 0), 0u) << x.Body;
  }
}

// PreviousExpired reports the claims, which shows that the signature was accepted through the
// previous secret first. PreviousWithoutRotation sends a token from that same secret to a stage
// that doesn't know it, and gets the signature error. A previous secret that is too short is
// reported as such, even though it did sign the token.
INSTANTIATE_TEST_SUITE_P(
    Tokens, SecretRotation,
    ::testing::Values(
        RotationCase{"Current", kSecret, "{}", kPrevious, 200, ""},
        RotationCase{"Previous", kPrevious, R"({"exp":1700000000})", kPrevious, 200, ""},
        RotationCase{"PreviousExpired", kPrevious, R"({"exp":1699999999})", kPrevious, 401, "JWT (claims: "},
        RotationCase{"CurrentExpired", kSecret, R"({"exp":1699999999})", kPrevious, 401, "JWT (claims: "},
        RotationCase{"Unknown", kUnknown, "{}", kPrevious, 401, "JWS signature is invalid: "},
        RotationCase{"PreviousWithoutRotation", kPrevious, "{}", "", 401, "JWS signature is invalid: "},
        RotationCase{"PreviousTooShort", "short previous", "{}", "short previous", 401, "Key is too short"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChallengeCase {
  const char* name;
  std::string method;
  int innerStatus;
  std::string innerChallenge;
  std::string challenge;  // as sent
};

std::ostream& operator<<(std::ostream& os, const ChallengeCase& c) { return os << c.name; }

class InnerResponses : public TokenCheckStage,
                       public ::testing::WithParamInterface<ChallengeCase> {};

// The stage only adds the scheme where a 401 would otherwise have none.
TEST_P(InnerResponses, ChallengeOnlyWhereMissing) {
  const auto& c = GetParam();
  TRequestSpec spec;
  spec.Method = c.method;
  spec.Authorization = "Bearer " + Token("{}");
  spec.InnerStatus = c.innerStatus;
  spec.InnerChallenge = c.innerChallenge;
  const TExchange x = Run(spec);
  // Stops here if the handler was not reached, because a refusal by the stage also has status 401
  // and the challenge "Bearer" and would pass for the Inner401 case.
  ASSERT_TRUE(x.InnerCalled);
  EXPECT_EQ(x.Status, c.innerStatus);
  EXPECT_EQ(x.Challenge, c.challenge);
}

// An existing "Basic" is kept, not replaced or joined by a second scheme. The OPTIONS case shows
// that a preflight is left alone on the way back too, even when its answer is a 401.
INSTANTIATE_TEST_SUITE_P(
    Statuses, InnerResponses,
    ::testing::Values(ChallengeCase{"Inner401", "POST", 401, "", "Bearer"},
                      ChallengeCase{"Inner401WithOwnChallenge", "POST", 401, "Basic", "Basic"},
                      ChallengeCase{"Inner200", "POST", 200, "", ""},
                      ChallengeCase{"Inner403", "POST", 403, "", ""},
                      ChallengeCase{"PreflightLeftAlone", "OPTIONS", 401, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// No token is sent and the path is an ordinary one, so the handler leaves the flag as it finds it
// and the request goes through without a user.
TEST_F(TokenCheckStage, AnonymousAccessAllowedMeansForbidStartsFalse) {
  TRequestSpec spec;
  const TExchange x = Run(spec, /*forbidAnonymous=*/false);
  EXPECT_EQ(x.ForbidCalls, 1);
  EXPECT_FALSE(x.ForbidOnEntry);
  EXPECT_TRUE(x.InnerCalled);
  EXPECT_FALSE(x.InnerUser.has_value());
}

TEST_F(TokenCheckStage, ShortSecretRefusesEveryToken) {
  TRequestSpec spec;
  // Signed with the same 12 bytes the stage holds, so the signature would match and only the
  // length is at fault: 12 * 8 = 96 bits.
  spec.Authorization = "Bearer " + Token("{}", "short secret");
  const TExchange x = Run(spec, true, "short secret");
  EXPECT_EQ(x.Status, 401);
  EXPECT_EQ(x.Body, "Key is too short (96bit), expected (256bit)");
}

TEST_F(TokenCheckStage, SecretIsAskedOnceAtCreation) {
  int asked = 0;
  std::string configured = kSecret;
  TJwtMiddleware stage([&](std::string& s) { ++asked, s = configured; });
  EXPECT_EQ(asked, 1);
  // Changed after creation: had the stage asked again, the token signed with kSecret would no
  // longer match and the status below would be 401.
  configured = "a later secret that must not be used!";
  // The stage lives on the stack, so the shared pointer gets a deleter that does nothing. The
  // stage is declared before the chain and is therefore destroyed after it.
  THttpChain chain({std::shared_ptr<IHttpServerMiddleware>(&stage, [](auto*) {})},
                   Answer200);
  TExchange x;
  TRequestSpec spec;
  spec.Authorization = "Bearer " + Token("{}");
  Execute(chain, spec, x);
  Execute(chain, spec, x);
  EXPECT_EQ(x.Status, 200);
  EXPECT_EQ(asked, 1);
}

TEST(TokenCheckCreation, WithoutSecretRaises) {
  // Three ways to have no secret: the handler leaves the string untouched, empties it, or is
  // itself null.
  const std::vector<TJwtMiddleware::TGetSecret> handlers = {
      [](std::string&) {}, [](std::string& s) { s.clear(); }, nullptr};
  for (const auto& handler : handlers) {
    try {
      TJwtMiddleware stage(handler);
      // Reached only if the constructor returned. Another exception type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "created without a secret";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("no secret was specified"), std::string::npos);
    }
  }
}

// A failure of the check itself is no verdict on the token: 500, and the error goes on.
TEST(TokenCheckFailure, InternalErrorSetsStatus500AndEscapes) {
  // The token is good and carries no expiry, yet the clock is still read, so its exception is what
  // ends the check.
  auto stage = std::make_shared<TJwtMiddleware>(
      [](std::string& s) { s = kSecret; }, nullptr, true,
      []() -> std::int64_t { throw std::runtime_error("clock unavailable"); });
  bool innerCalled = false;
  THttpChain chain({stage}, [&](THttpContext&) { innerCalled = true; });
  THttpRequest request;
  request.Method = "POST";
  request.Headers.Add("Authorization", "Bearer " + Token("{}"));
  TStringTransport transport;
  THttpResponse response;
  response.Begin(request, &transport);
  THttpContext context(request, response);
  EXPECT_THROW(chain.Run(context), std::runtime_error);
  EXPECT_EQ(response.Status(), 500);
  // With the headers unsent, whoever catches the exception can still write a complete error
  // answer.
  EXPECT_FALSE(response.HeadersSent());
  EXPECT_FALSE(innerCalled);
}

struct BearerCase {
  std::string authorization;
  std::optional<std::string> token;
};

// A token needs the scheme in any case, exactly one space as separator and at least one character
// after it. "Bearer  abc" has two spaces, so the second becomes part of the token.
TEST(BearerToken, Table) {
  const std::vector<BearerCase> cases = {
      {"Bearer abc.def.ghi", "abc.def.ghi"},
      {"bearer abc", "abc"},
      {"bEaReR abc", "abc"},
      {"Bearer  abc", " abc"},  // the rest is the token, as it stands
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"", std::nullopt},
      {" Bearer abc", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = BearerToken(c.authorization);
    // The result is copied into an optional string so that both sides of the comparison have the
    // same type, with "no token" kept apart from an empty one.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.token)
        << '"' << c.authorization << '"';
  }
}

}  // namespace
