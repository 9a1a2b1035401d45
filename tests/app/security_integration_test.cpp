// Hostile input against the real binary: SQL in every text parameter, forged tokens, and the
// log at its most talkative level, which must still hold no credential.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <ctime>
#include <map>

#include "HostCalls.h"
#include "http/Http.Jws.h"

namespace {

using namespace kwtest;

// Each breaks a statement that splices its text, or widens what it matches.
const std::vector<std::string> kFragments = {
    "'",
    "\"",
    "' OR '1'='1",
    "'; DROP TABLE task_items; --",
    "\" UNION SELECT USER_ID, URL_CODE FROM web_tasks_url -- ",
    "x'/*",
    "*/ OR 1=1 #",
    "\\'; --",
    "%_",
    "`tick`",
};

// Answers a marker when the value is no object or the member is absent or no string, so a
// comparison fails with readable output where a direct access would throw.
std::string Text(const json::value& v, const char* name) {
  const auto* o = v.if_object();
  return o && o->contains(name) && o->at(name).is_string() ? std::string(o->at(name).as_string()) : "<missing>";
}

// Signs input the way a JWT does, with the raw MAC in base64url. The digest is a parameter so that
// forged tokens can carry a correctly computed signature of another algorithm.
std::string Hmac(const EVP_MD* md, const std::string& key, const std::string& input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return Jws::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

// SetUp prepares only the database rows. Each test starts its host itself, because the
// configuration differs between tests and some files must exist before the host runs.
class Security : public ::testing::Test {
protected:
  void SetUp() override {
    // The skip leaves SetUp at once, but TearDown still runs, and the inserted flag then keeps it
    // away from a database that was never connected.
    if (!ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
    rows.Insert(db);
    inserted = true;
  }
  void TearDown() override {
    if (!inserted) return;
    // Keys that are task, row and user ids at once.
    for (const auto& key : keys_)
      for (const char* sql : {"delete from task_items where TASK_ID = :K", "delete from tasks where TASK_ID = :K",
                              "delete from web_tasks_url where USER_ID = :K", "delete from users where USER_ID = :K"})
        Exec(db, sql, {{"K", key}});
    rows.Delete(db);
  }
  // moreConfig is raw text for the host's configuration; a JSON member passed here brings its own
  // leading comma. On success the host is listening and token holds the result of a real login, so
  // anything that needs port, calls or token has to come after this call.
  void Start(const std::string& moreConfig = "") {
    // Dozens of refused links from one address: without the throttle switched off they would
    // be answered 429 before the lookups these cases are about.
    port = StartHostAt(host, TestIniText(db, "loginFailureLimit=0"), "/sec", moreConfig);
    ASSERT_NE(port, 0) << host.Stdout() << host.Stderr();
    calls = std::make_unique<TCalls>(port, "/sec");
    const auto login = calls->Login(rows);
    ASSERT_EQ(login.Status, 200) << login.Body;
    token = Token(login);
  }

  TDbConnection db;
  TLoadRows rows;
  bool inserted = false;
  // Filled by the test as it inserts rows of its own, which rows.Delete does not cover.
  std::vector<std::string> keys_;
  THostProcess host;
  std::uint16_t port = 0;
  std::unique_ptr<TCalls> calls;
  std::string token;
};

}  // namespace

TEST_F(Security, SqlInEveryTextParameterIsStoredAndMatchedLiterally) {
  Start();
  // SaveTaskRow: each text field gets another fragment, so that a swap shows too.
  const std::vector<std::pair<const char*, const char*>> fields = {
      {"application", "APPLICATION"}, {"version", "APP_VERSION"},       {"reportedBy", "REPORTED_BY"},
      {"assignedTo", "ASSIGNED_TO"},  {"status", "STATUS"},             {"fixedVersion", "FIXED_VERSION"},
      {"formSection", "FORM_SECTION"}, {"issue", "ISSUE"},              {"notes", "NOTES"}};
  // Field f gets fragment (f + shift) modulo 10. With nine fields and ten fragments, no two fields
  // share a text within a round, and after ten rounds each field has held every fragment.
  for (std::size_t shift = 0; shift < kFragments.size(); ++shift) {
    json::object body = {{"taskItemId", rows.item}, {"taskDate", "2024-01-02"}, {"statusDate", "2024-01-03"}};
    // Only the UNION fragment, at 55 characters, is shortened by the limit of 50. The comparison
    // further down reads the text back from body, so it expects the shortened form.
    for (std::size_t f = 0; f < fields.size(); ++f)
      body[fields[f].first] = kFragments[(f + shift) % kFragments.size()].substr(0, 50);
    const auto r = calls->Post("ApiService", "SaveTaskRow", body, token);
    ASSERT_EQ(r.Status, 200) << r.Body;
    // A connection of its own has no transaction or snapshot left over from db, so the query reads
    // what the host has stored.
    TDbConnection fresh;
    ConnectTestDatabase(fresh);
    TDbQuery q(fresh, "select * from task_items where TASK_ITEM_ID = :I");
    q.ParamByName("I").AsString(rows.item);
    q.Open();
    ASSERT_EQ(q.RecordCount(), 1u);
    for (const auto& [member, column] : fields) EXPECT_EQ(q.FieldByName(column).AsString(), body.at(member).as_string()) << column;
  }

  // Keys: a row id, a task id, a user id and a task of a link that hold SQL of their own are
  // found by exactly that text; the fragment alone finds nothing.
  const std::vector<std::string> keys = {"a'--", "b\"#", "c' OR'", "d;DROP", "e/*", "f\\'"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const std::string task = key, item = key, user = key;
    // Noted before the first insert, so TearDown also removes a partial set when an assertion ends
    // the test midway.
    keys_.push_back(key);
    Exec(db, "insert into tasks (TASK_ID, TASK_NUM_1, SUBJECT) values (:T, 1, :T)", {{"T", task}});
    Exec(db, "insert into task_items (TASK_ITEM_ID, TASK_ID, ITEM_NUM, PROJECT_ID, NOTES) values (:I, :T, 1, '', 'x')",
         {{"I", item}, {"T", task}});
    Exec(db, "insert into users (USER_ID, USER_NAME, STATUS) values (:U, 'sql', 'ACTIVE')", {{"U", user}});
    // The link starts one second in the past with an expiry of 3600, so it is already current when
    // Login tries it.
    Exec(db, "insert into web_tasks_url (USER_ID, TASK_ID, URL_CODE, URL_TIME, URL_TIME_EXP) "
             "values (:U, :T, 'code', NOW() - INTERVAL 1 SECOND, 3600)",
         {{"U", user}, {"T", task}});

    const auto items = calls->Post("ApiService", "GetTaskItems", {{"taskId", task}}, token);
    ASSERT_EQ(items.Status, 200) << items.Body;
    const auto parsed = json::parse(items.Body);
    // One row is the proof of an exact match: 0 would mean that the key was cut or altered on its
    // way to the statement, and more would mean that the match was widened.
    EXPECT_EQ(parsed.at("count"), 1);
    EXPECT_EQ(Text(parsed.at("task"), "taskId"), task);

    const auto save = calls->Post("ApiService", "SaveTaskRow", {{"taskItemId", item}, {"notes", "saved " + key}}, token);
    EXPECT_EQ(save.Status, 200) << save.Body;
    EXPECT_EQ(calls->Post("AuthService", "Login", {{"userId", user}, {"taskId", task}, {"urlCode", "code"}}).Status, 200);
    // The first character is what a spliced statement could end up comparing: with a'-- the quote
    // would close the text after a, and the dashes would turn the rest into a comment. No user has
    // that shorter id, so the login must fail.
    EXPECT_EQ(calls->Post("AuthService", "Login", {{"userId", user.substr(0, 1)}, {"taskId", task}, {"urlCode", "code"}})
                  .Status,
              401);

    TDbQuery notes(db, "select NOTES from task_items where TASK_ITEM_ID = :I");
    notes.ParamByName("I").AsString(item);
    notes.Open();
    EXPECT_EQ(notes.FieldByName("NOTES").AsString(), "saved " + key);
  }

  // Fragments as lookups: nothing found, nothing changed, nobody logged in.
  for (const auto& fragment : kFragments) {
    SCOPED_TRACE(fragment);
    const auto items = calls->Post("ApiService", "GetTaskItems", {{"taskId", fragment}}, token);
    ASSERT_EQ(items.Status, 200) << items.Body;
    EXPECT_EQ(json::parse(items.Body).at("count"), 0);
    // Saving to a row id that does not exist also answers 200, so the status cannot show whether
    // other rows were touched. The count of 'overwritten' notes after the loop does that.
    EXPECT_EQ(calls->Post("ApiService", "SaveTaskRow", {{"taskItemId", fragment}, {"notes", "overwritten"}}, token).Status,
              200);
    // One id at a time is replaced while the other and the code stay genuine, so a fragment that
    // widened its own condition would be enough to log in.
    for (const auto& login : {json::object{{"userId", fragment}, {"taskId", rows.task}, {"urlCode", rows.code}},
                              json::object{{"userId", rows.user}, {"taskId", fragment}, {"urlCode", rows.code}}})
      EXPECT_EQ(calls->Post("AuthService", "Login", login).Status, 401);
  }
  TDbQuery q(db, "select count(*) as N from task_items where NOTES = 'overwritten'");
  q.Open();
  EXPECT_EQ(q.FieldByName("N").AsLargeInt(), 0);
}

TEST_F(Security, TokensOfAnotherAlgorithmAreRefused) {
  Start();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Built here with the host's own secret, so that each forgery below can differ from a valid
  // token in one respect.
  const std::string good = Jws::BuildLoginToken({{"user_id", rows.user}}, now, kFaultSecret);
  // The claims lie between the first and the last dot and are reused as they are, which leaves
  // header and signature as the only differences in the signedAs cases.
  const std::string payload = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  // With a null digest the token ends in its second dot and has an empty signature, the form that
  // goes with the algorithm none.
  auto signedAs = [&](const std::string& header, const EVP_MD* md) {
    const std::string input = Jws::Base64UrlEncode(header) + "." + payload;
    return input + "." + (md ? Hmac(md, kFaultSecret, input) : "");
  };
  // Well-formed, unexpired claims for another user. They are later placed between the header and
  // signature of the good token, so only a check of the signature can tell that they were
  // exchanged.
  const std::string forged = Jws::Base64UrlEncode(R"({"jti":"x","iat":)" + std::to_string(now) + R"(,"exp":)" +
                                                  std::to_string(now + 3600) + R"(,"user_id":"admin"})");
  // The HMAC cases use the real secret, so a host that let the token's header choose the algorithm
  // would accept the HS384 and HS512 ones. The RS256 case carries a SHA-256 MAC, which would pass
  // if the host computed its usual signature and ignored the name in the header.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"none", signedAs(R"({"alg":"none","typ":"JWT"})", nullptr)},
      {"none with the good signature", signedAs(R"({"alg":"none","typ":"JWT"})", nullptr) + good.substr(good.rfind('.') + 1)},
      {"HS384 with the secret", signedAs(R"({"alg":"HS384","typ":"JWT"})", EVP_sha384())},
      {"HS512 with the secret", signedAs(R"({"alg":"HS512","typ":"JWT"})", EVP_sha512())},
      {"RS256 header, HMAC with the secret", signedAs(R"({"alg":"RS256","typ":"JWT"})", EVP_sha256())},
      {"claims swapped under the good signature",
       good.substr(0, good.find('.') + 1) + forged + good.substr(good.rfind('.'))},
  };
  // The control case: without this 200, the refusals below could just as well come from a wrong
  // secret or an expired token.
  EXPECT_EQ(calls->Post("ApiService", "TestApi", {{"messageText", "x"}}, good).Status, 200);
  for (const auto& [name, forgedToken] : cases) {
    SCOPED_TRACE(name);
    const auto r = calls->Post("ApiService", "TestApi", {{"messageText", "x"}}, forgedToken);
    EXPECT_EQ(r.Status, 401) << r.Body;
    EXPECT_EQ(calls->Post("ApiService", "GetTaskItems", {{"taskId", rows.task}}, forgedToken).Status, 401);
  }
}

TEST_F(Security, NoCredentialInAnyLogLine) {
  const std::string adminPassword = "admin_pw_never_logged_31337";
  Start(", \"adminPassword\": \"" + adminPassword + "\"");
  // A refused code, a refused token, an error answer and every operation, all at level 5.
  calls->Post("AuthService", "Login", {{"userId", rows.user}, {"taskId", rows.task}, {"urlCode", "code-wrong"}});
  calls->Post("AuthService", "VerifyVersion", {{"ClientVersion", "1"}});
  calls->Read(rows, token);
  calls->Save(rows.item, "n", token);
  calls->Post("ApiService", "TestApi", {{"messageText", "x"}}, token);
  // The altered token still contains the whole issued one, so writing out a refused token would be
  // caught by the search for token.
  calls->Post("ApiService", "TestApi", {{"messageText", "x"}}, token + "x");
  // The date is not in the year-first form used by the other test, and this call supplies the
  // ERROR line that is looked for below.
  calls->Post("ApiService", "SaveTaskRow", {{"taskItemId", rows.item}, {"taskDate", "31/12/2024"}}, token);
  // The host has to end before its output is judged, so that lines written during shutdown are
  // searched too.
  host.Signal(SIGTERM);
  ASSERT_EQ(host.WaitForExit(), 0) << host.Stderr();

  const std::string all = host.Stdout() + host.Stderr();
  // Guards the searches that follow: with a lower log level they would find no credential simply
  // because little was logged.
  ASSERT_NE(all.find("ApiService.SaveTaskRow - ERROR: "), std::string::npos) << "level 5 lines are missing";
  const std::vector<std::pair<const char*, std::string>> credentials = {
      {"token secret", kFaultSecret},  {"database password", db.Password}, {"admin password", adminPassword},
      {"login code", rows.code},       {"refused code", "code-wrong"},  {"issued token", token},
      // The signature alone would let a reader rebuild the token.
      {"token signature", token.substr(token.rfind('.') + 1)},
  };
  for (const auto& [name, secret] : credentials) EXPECT_EQ(all.find(secret), std::string::npos) << name;
  // Shows that a code is logged in masked form, so its absence above is not due to the line being
  // left out.
  EXPECT_NE(all.find("Code: \"xxxxxxxx\""), std::string::npos);
}

// Each server's answers carry the headers a browser needs to keep its pages and tokens to
// itself, errors included; "-" means the header must be absent.
TEST_F(Security, EveryAnswerCarriesItsServersSecurityHeaders) {
  host.WriteFile("static/index.html", "<!DOCTYPE html><title>t</title>");
  Start();
  struct TCase {
    std::string Method, Target, Body;
    THttpTestHeaders Headers;
    // Each value is searched for as a part of the header, so the script hash in the auth page's
    // policy need not be written out in full.
    std::map<std::string, std::string> Expected;
  };
  const std::string type = "application/json";
  // Can be built only after Start, which fills token.
  const THttpTestHeaders auth = {{"Content-Type", type}, {"Authorization", "Bearer " + token}};
  const std::string page = "frame-ancestors 'none'";
  // Failures are mixed in on purpose: a missing page, a refused login, a body that is broken JSON
  // and a path outside the base path must carry the headers of the server that answers them.
  const std::vector<TCase> cases = {
      {"GET", "/sec/app/index.html", "", {},
       {{"Referrer-Policy", "no-referrer"}, {"Content-Security-Policy", page}, {"Cache-Control", "-"}}},
      {"GET", "/sec/app/missing.html", "", {}, {{"Referrer-Policy", "no-referrer"}}},
      {"POST", "/sec/auth/AuthService/Login", R"({"userId":"x","taskId":"y","urlCode":"z"})",
       {{"Content-Type", type}}, {{"Cache-Control", "no-store"}, {"Referrer-Policy", "-"}}},
      {"POST", "/sec/api/ApiService/GetTaskItems", json::serialize(json::object{{"taskId", rows.task}}), auth,
       {{"Cache-Control", "no-store"}, {"Content-Security-Policy", "-"}}},
      {"POST", "/sec/api/ApiService/GetTaskItems", "{", auth, {{"Cache-Control", "no-store"}}},
      {"GET", "/sec/api/swaggerui", "", {}, {{"Content-Security-Policy", page}, {"Cache-Control", "-"}}},
      {"GET", "/sec/auth/swaggerui", "", {}, {{"Content-Security-Policy", "script-src 'self' 'sha256-"}}},
      {"GET", "/nowhere", "", {}, {}},
      // A trusted proxy that speaks https to the browser: the answer is an https answer.
      {"GET", "/sec/app/index.html", "", {{"X-Forwarded-Proto", "https"}},
       {{"Strict-Transport-Security", "max-age=31536000"}}},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that no connection is carried over from the case before.
    THttpTestClient client(port);
    const auto r = client.Request(c.Method, c.Target, c.Headers, c.Body);
    SCOPED_TRACE(c.Method + " " + c.Target + " " + std::to_string(r.Status));
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    // The case is recognised by its first header, so X-Forwarded-Proto must stay in front if that
    // list grows. The size check keeps the access off the empty lists.
    if (!c.Headers.empty() && c.Headers[0].first == "X-Forwarded-Proto") {
      EXPECT_EQ(r.Header("Strict-Transport-Security"), "max-age=31536000");
    } else {
      EXPECT_FALSE(r.Has("Strict-Transport-Security"));  // never on plain http
    }
    for (const auto& [name, value] : c.Expected) {
      if (value == "-")
        EXPECT_FALSE(r.Has(name)) << name;
      else
        EXPECT_NE(r.Header(name).find(value), std::string::npos) << name << ": " << r.Header(name);
    }
  }
}

// The setting replaces the value, and an empty one sends none.
TEST_F(Security, TheTransportSecuritySettingSetsTheHeader) {
  for (const std::string value : {"max-age=60; includeSubDomains", ""}) {
    // Each value needs a host of its own, since the setting is passed in the ini text at launch.
    // Start is not called, so the fixture's host stays unused, and the page is requested without a
    // token.
    THostProcess other;
    other.WriteFile("static/index.html", "<!DOCTYPE html><title>t</title>");
    const auto otherPort = StartHostAt(other, TestIniText(db, "strictTransportSecurity=" + value), "/sec");
    ASSERT_NE(otherPort, 0) << other.Stdout() << other.Stderr();
    THttpTestClient client(otherPort);
    const auto r = client.Request("GET", "/sec/app/index.html", {{"X-Forwarded-Proto", "https"}});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Strict-Transport-Security"), value);
    // Header gives an empty text for an absent header too, so this line is what tells a header
    // that was not sent from one sent without a value.
    EXPECT_EQ(r.Has("Strict-Transport-Security"), !value.empty());
  }
}
