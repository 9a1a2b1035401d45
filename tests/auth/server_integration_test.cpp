// The auth server end to end: the real binary against the private MariaDB, driven over HTTP.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>

#include "DbTestSupport.h"
#include "HostProcess.h"
#include "HttpClient.h"
#include "db/Common.Database.Connection.h"
#include "db/Common.Database.Statement.h"
#include "http/Http.Jws.h"

namespace {

using kwtest::UniqueId;

// StartHost writes this value into the server's settings as jwtTokenSecret and the tests pass it
// to JwsVerify, so a token verifies only when it was signed with the configured secret. It is
// pasted unescaped into JSON text and into a single-quoted shell argument, so it must hold no
// quotes or backslashes.
const std::string kSecret = "test_secret_0123456789_abcdefghijkl";

// A user row; std::nullopt is NULL.
struct TUserRow {
  // Only Status has a default here; the other columns start as NULL, so a plain TUserRow describes
  // a user who may log in.
  std::optional<std::string> Name, Status = "ACTIVE", Email, PerspectiveId, LastName, FirstName;
  std::optional<std::int64_t> AccessLevel = 3, TaskRights = 7;
  std::string UserName = "tester";
};

// The test process writes rows through its own connection while the server under test reads them
// through another. Rows may be added before or after StartHost, because the server looks them up
// at login, but a request needs StartHost first.
class AuthServer : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body, yet TearDown still runs; it then finds no recorded
    // ids and issues no statement.
    if (!kwtest::ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  }

  void TearDown() override {
    // The users can go before their links: a link needs no user row, which the "user missing" case
    // depends on.
    for (const auto& id : users) Exec("delete from users where USER_ID = :ID", {{"ID", id}});
    for (const auto& id : users) Exec("delete from web_tasks_url where USER_ID = :ID", {{"ID", id}});
  }

  // Parameter names are passed without the colon they have in the SQL, and each value is bound as
  // a string.
  std::uint64_t Exec(const std::string& sql, const std::vector<std::pair<std::string, std::string>>& params = {}) {
    TDbQuery q(db, sql);
    for (const auto& [n, v] : params) q.ParamByName(n).AsString(v);
    return q.ExecSQL();
  }

  // NOW() in AddLink uses this same clock, so two equal readings around a login prove that the
  // link did not age by a second in between.
  std::int64_t DbUnixTime() {
    TDbQuery q(db, "select UNIX_TIMESTAMP() as T");
    q.Open();
    return q.FieldByName("T").AsLargeInt();
  }

  std::string AddUser(const TUserRow& row = {}) {
    const std::string id = UniqueId('U');
    // Recorded before the insert, so that TearDown also covers an insert that fails halfway.
    users.insert(id);
    TDbQuery q(db,
               "insert into users (USER_ID, USER_NAME, NAME, STATUS, EMAIL, ACCESS_LEVEL, TASK_RIGHTS, "
               "PERSPECTIVE_ID, LAST_NAME, FIRST_NAME) values (:ID, :UN, :N, :S, :E, :A, :T, :P, :L, :F)");
    q.ParamByName("ID").AsString(id);
    q.ParamByName("UN").AsString(row.UserName);
    // An empty string counts as a value and goes through AsString; only std::nullopt reaches
    // Clear. The full name cases need both kinds.
    auto set = [&](const char* name, const std::optional<std::string>& v) {
      if (v) q.ParamByName(name).AsString(*v); else q.ParamByName(name).Clear();
    };
    auto setInt = [&](const char* name, const std::optional<std::int64_t>& v) {
      if (v) q.ParamByName(name).AsInteger(*v); else q.ParamByName(name).Clear();
    };
    set("N", row.Name); set("S", row.Status); set("E", row.Email); set("P", row.PerspectiveId);
    set("L", row.LastName); set("F", row.FirstName);
    setInt("A", row.AccessLevel); setInt("T", row.TaskRights);
    q.ExecSQL();
    return id;
  }

  // A link issued ageSeconds ago on the database's clock (negative: in the future).
  void AddLink(const std::string& user, const std::string& task, const std::string& code, int ageSeconds,
               int validSeconds) {
    // The two numbers are built into the text, while user, task and code are bound, so quotes in a
    // code arrive unchanged. An age of -30 gives "NOW() - INTERVAL -30 SECOND", which is 30
    // seconds ahead.
    TDbQuery q(db,
               "insert into web_tasks_url (USER_ID, TASK_ID, URL_CODE, URL_TIME, URL_TIME_EXP) "
               "values (:U, :T, :C, NOW() - INTERVAL " + std::to_string(ageSeconds) + " SECOND, " +
                   std::to_string(validSeconds) + ")");
    q.ParamByName("U").AsString(user);
    q.ParamByName("T").AsString(task);
    q.ParamByName("C").AsString(code);
    q.ExecSQL();
    users.insert(user);  // links of a missing user are cleaned up too
  }

  std::string IniText(const std::string& settings = "", const std::string& server = "") const {
    return kwtest::TestIniText(db, settings, server);
  }

  // Both settings files must exist before the process starts, and the port must be chosen before
  // the JSON that names it. The function returns void because ASSERT_TRUE leaves it with a bare
  // return.
  void StartHost(const std::string& ini) {
    port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    host.WriteIni(ini);
    host.WriteJson("{\"url\": \"http://127.0.0.1:" + std::to_string(port) + "/kw/test\", \"jwtTokenSecret\": \"" +
                   kSecret + "\"}");
    host.Start();
    // Post makes a single attempt, so the test waits here until the server has reported its start.
    ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("AuthServer started at: "))) << host.Stdout() << host.Stderr();
  }

  // The operation is pasted into the path as it stands, which lets a test append a query such as
  // "Nope?a=1" or percent escapes.
  THttpTestResponse Post(const std::string& operation, const std::string& body,
                         const THttpTestHeaders& extra = {}) {
    THttpTestClient client(port);
    THttpTestHeaders headers = {{"Content-Type", "application/json"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return client.Request("POST", "/kw/test/auth/AuthService/" + operation, headers, body);
  }

  THttpTestResponse Login(const std::string& user, const std::string& task, const std::string& code) {
    // Building the body with boost::json escapes quotes and line breaks, so any text can be sent
    // as a value and still form valid JSON.
    boost::json::object body{{"userId", user}, {"taskId", task}, {"urlCode", code}};
    return Post("Login", boost::json::serialize(body));
  }

  // A reply without these members makes at() throw, which fails the test instead of comparing
  // against an empty text.
  static std::string ErrorMessage(const THttpTestResponse& r) {
    return std::string(boost::json::parse(r.Body).at("error").at("message").as_string());
  }

  static std::string TokenOf(const THttpTestResponse& r) {
    return std::string(boost::json::parse(r.Body).at("value").as_string());
  }

  // The mark is the number of raw log lines taken before the action. Without it, an equal line
  // from an earlier case would satisfy the wait.
  bool WaitForLineSince(std::size_t mark, int level, const kwtest::LinePredicate& pred) {
    return kwtest::WaitForLineSince(host, mark, level, pred);
  }
  kwtest::TLevelLines LinesSince(std::size_t from) { return kwtest::LinesSince(host, from); }

  // IniText derives the server's database settings from this connection, so both sides work on the
  // same tables.
  TDbConnection db;
  // A set, because AddUser and AddLink both record the same id.
  std::set<std::string> users;
  kwtest::THostProcess host;
  std::uint16_t port = 0;
};

// A JSON string's text; anything else gives a marker that never equals a real value.
std::string Str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : "<not a string>"; }

// Parts are separated by dots and counted from 0. For "aa.bb.cc" and index 1, the first dot is at
// 2, so start is 3, end is 5 and "bb" is decoded. For the last part find gives npos, and substr
// then takes the rest.
boost::json::object DecodePart(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  const std::size_t end = token.find('.', start);
  auto bytes = Jws::Base64UrlDecode(std::string_view(token).substr(start, end - start));
  // The failure is recorded without stopping, so the next line falls back to "{}" to keep the
  // parser from throwing on missing bytes.
  EXPECT_TRUE(bytes.has_value());
  return boost::json::parse(bytes.value_or("{}")).as_object();
}

}  // namespace

TEST_F(AuthServer, ValidLinkGivesSignedTokenWithTheUsersClaims) {
  TUserRow row;
  // The blanks around the name must be gone from user_fullname, while the non-ASCII letter must
  // survive the signing and decoding.
  row.Name = "  Zoë Ray  ";
  row.Email = "zoe@example.test";
  row.PerspectiveId = "P-1";
  row.FirstName = "Zoë";
  row.LastName = "Ray";
  row.AccessLevel = 3;
  // A negative value shows that the sign is kept when the number becomes the string "-12".
  row.TaskRights = -12;
  const std::string user = AddUser(row);
  AddLink(user, "T000001", "code-1", 10, 3600);
  StartHost(IniText());

  const auto first = Login(user, "T000001", "code-1");
  ASSERT_EQ(first.Status, 200) << first.Body;
  EXPECT_EQ(first.Header("Content-Type"), "application/json");
  const std::string token = TokenOf(first);

  // Plain ASCII on the wire; header members exactly typ then alg.
  for (unsigned char c : token) EXPECT_LT(c, 0x80);
  // The header is decoded by itself, without verification, so its members and their order can be
  // checked.
  const auto header = DecodePart(token, 0);
  // With exactly two members and typ in front, alg has to be the second one.
  ASSERT_EQ(header.size(), 2u);
  EXPECT_EQ(header.begin()->key(), "typ");
  EXPECT_EQ(Str(header.at("typ")), "JWT");
  EXPECT_EQ(Str(header.at("alg")), "HS256");

  const auto checked = Jws::JwsVerify(token, kSecret, DbUnixTime());
  ASSERT_TRUE(checked.IsValid()) << checked.Failure;
  const auto& claims = checked.Claims;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user_id", user},          {"user_name", "tester"},          {"user_fullname", "Zoë Ray"},
      {"user_status", "ACTIVE"},  {"user_email", "zoe@example.test"}, {"user_access_level", "3"},
      {"task_rights", "-12"},     {"user_perspective_id", "P-1"},   {"first_name", "Zoë"},
      {"last_name", "Ray"}};
  // boost::json::object keeps its members in the order they were parsed, so the order of the
  // claims in the token can be compared directly.
  std::vector<std::string> order;
  for (const auto& m : claims) order.emplace_back(m.key());
  std::vector<std::string> expectedOrder = {"jti", "iat", "exp"};
  for (const auto& [k, v] : expected) expectedOrder.push_back(k);
  EXPECT_EQ(order, expectedOrder);
  for (const auto& [k, v] : expected) {
    // Numeric columns arrive as JSON strings too, for example "3" for the access level; only iat
    // and exp are read as integers.
    ASSERT_TRUE(claims.at(k).is_string()) << k;
    EXPECT_EQ(claims.at(k).as_string(), v) << k;
  }
  // 86400 seconds are 24 * 60 * 60, so a token lasts one day from its issue.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 86400);
  EXPECT_EQ(claims.at("jti").as_string().size(), 36u);

  // The link is not used up, and every token has its own id.
  const auto second = Login(user, "T000001", "code-1");
  ASSERT_EQ(second.Status, 200);
  const auto again = Jws::JwsVerify(TokenOf(second), kSecret, DbUnixTime());
  ASSERT_TRUE(again.IsValid());
  EXPECT_NE(again.Claims.at("jti"), claims.at("jti"));
  // An independent implementation accepts it with the configured secret.
  if (std::system("/usr/bin/python3 -c 'import jwt' 2>/dev/null") == 0) {
    // The token needs no shell quoting because its parts are base64url text joined by dots.
    const std::string command = "/usr/bin/python3 -c 'import jwt,sys; c = jwt.decode(sys.argv[1], sys.argv[2], "
                                "algorithms=[\"HS256\"]); print(c[\"user_id\"])' " + token + " '" + kSecret + "'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[64] = {};
    // fread adds no terminator, so the string below is built from the n bytes read. Python's print
    // ends its output with a line feed, hence the "\n" in the comparison.
    const std::size_t n = fread(out, 1, sizeof out - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(out, n), user + "\n");
  }
  // The code never reaches the log.
  EXPECT_EQ(host.Stdout().find("code-1"), std::string::npos);
}

TEST_F(AuthServer, LinkAgeIsInclusiveOnTheDatabaseClock) {
  StartHost(IniText());
  // Exactly as old as its validity: found, provided no second ticked during the attempt.
  bool decided = false;
  // Each attempt makes a new user, so a link left by an earlier attempt cannot match.
  for (int attempt = 0; attempt < 20 && !decided; ++attempt) {
    const std::string user = AddUser();
    const std::int64_t before = DbUnixTime();
    AddLink(user, "T1", "edge", 5, 5);
    const auto r = Login(user, "T1", "edge");
    // The link is 5 seconds old and valid for 5. Had the clock moved on, its age would be 6 and a
    // refusal would be correct, so such an attempt proves nothing and is repeated.
    if (DbUnixTime() != before) continue;
    EXPECT_EQ(r.Status, 200) << r.Body;
    decided = true;
  }
  EXPECT_TRUE(decided) << "every attempt straddled a second";

  // One second older than its validity: refused whatever the clock does meanwhile.
  const std::string user = AddUser();
  AddLink(user, "T1", "edge", 6, 5);
  const auto r = Login(user, "T1", "edge");
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(ErrorMessage(r), "Invalid code or expired link");
}

TEST_F(AuthServer, RefusalsCarryTheirCodeMessageAndLogLine) {
  struct TCase {
    const char* name;
    // A function instead of ready values, so each case inserts its rows just before its own login
    // and within its own trace.
    std::function<std::tuple<std::string, std::string, std::string>()> arrange;  // user, task, code
    std::string message;
    std::string logLine;
  };
  // The first six cases fail on the link and share one message, whichever part does not match. The
  // last three have a valid link and fail on the status, which must equal "ACTIVE" exactly: other
  // case, a trailing blank and NULL are all refused.
  const std::vector<TCase> cases = {
      {"future link",
       [&] { auto u = AddUser(); AddLink(u, "T2", "c", -30, 3600); return std::make_tuple(u, "T2", "c"); },
       "Invalid code or expired link", "Login Error: Invalid code or expired link"},
      {"user missing",
       [&] { auto u = UniqueId('M'); AddLink(u, "T2", "c", 1, 3600); return std::make_tuple(u, "T2", "c"); },
       "Invalid code or expired link", "Login Error: Invalid code or expired link"},
      {"wrong task",
       [&] { auto u = AddUser(); AddLink(u, "T2", "c", 1, 3600); return std::make_tuple(u, "T3", "c"); },
       "Invalid code or expired link", "Login Error: Invalid code or expired link"},
      {"code differs in case",
       [&] { auto u = AddUser(); AddLink(u, "T2", "Code", 1, 3600); return std::make_tuple(u, "T2", "code"); },
       "Invalid code or expired link", "Login Error: Invalid code or expired link"},
      {"empty values",
       [&] { return std::make_tuple(std::string(), std::string(), std::string()); },
       "Invalid code or expired link", "Login Error: Invalid code or expired link"},
      {"injection does not match",
       [&] { auto u = AddUser(); AddLink(u, "T2", "secret", 1, 3600); return std::make_tuple(u, "T2", std::string("x' or '1'='1")); },
       "Invalid code or expired link", "Login Error: Invalid code or expired link"},
      {"status lower case",
       [&] { TUserRow r; r.Status = "active"; auto u = AddUser(r); AddLink(u, "T2", "c", 1, 3600); return std::make_tuple(u, "T2", "c"); },
       "User not active!", "Login Error: User not active!"},
      {"status with trailing blank",
       [&] { TUserRow r; r.Status = "ACTIVE "; auto u = AddUser(r); AddLink(u, "T2", "c", 1, 3600); return std::make_tuple(u, "T2", "c"); },
       "User not active!", "Login Error: User not active!"},
      {"status NULL",
       [&] { TUserRow r; r.Status.reset(); auto u = AddUser(r); AddLink(u, "T2", "c", 1, 3600); return std::make_tuple(u, "T2", "c"); },
       "User not active!", "Login Error: User not active!"},
  };
  StartHost(IniText());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [user, task, code] = c.arrange();
    // Most cases log the same text, so the mark has to be renewed for each case, right before its
    // login.
    const std::size_t mark = host.RawLines().size();
    const auto r = Login(user, task, code);
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    const auto body = boost::json::parse(r.Body);
    EXPECT_EQ(Str(body.at("error").at("code")), "Unauthorized");
    EXPECT_EQ(Str(body.at("error").at("message")), c.message);
    EXPECT_TRUE(WaitForLineSince(mark, 2, kwtest::Equals(c.logLine)));
  }
}

TEST_F(AuthServer, LineBreaksFromTheBodyCannotForgeLogLines) {
  StartHost(IniText());
  const std::size_t mark = host.RawLines().size();
  const auto r = Login("U1\r\n[2026-01-01 00:00:00.000][1] Forged user", "T1\n[2026-01-01 00:00:00.000][1] Forged task", "c");
  EXPECT_EQ(r.Status, 401);
  // The login line is expected to be in the log by the time the refusal appears, so waiting for
  // the refusal lets the snapshot below hold both.
  ASSERT_TRUE(WaitForLineSince(mark, 2, kwtest::Equals("Login Error: Invalid code or expired link")));
  const auto lines = LinesSince(mark);
  std::vector<std::string> loginLines;
  for (const auto& [level, text] : lines) {
    // rfind with position 0 looks only at the start of the text, so this fails when a value from
    // the body opens a line of its own.
    EXPECT_NE(text.rfind("Forged", 0), 0u) << "a body value began a log line: " << text;
    if (text.rfind("AuthService.Login - ", 0) == 0) loginLines.push_back(text);
  }
  ASSERT_EQ(loginLines.size(), 1u);
  // Each line break is written as visible characters, \x0D for the carriage return and \x0A for
  // the line feed. The code shows as eight x although "c" was sent, so its length is not revealed
  // either.
  EXPECT_EQ(loginLines[0], "AuthService.Login - UserID: \"U1\\x0D\\x0A[2026-01-01 00:00:00.000][1] Forged user\", "
                           "TaskID: \"T1\\x0A[2026-01-01 00:00:00.000][1] Forged task\", Code: \"xxxxxxxx\"");
}

TEST_F(AuthServer, QuotesAndSqlFragmentsMatchLiterally) {
  StartHost(IniText());
  // The list mixes both kinds of quote, a condition, a statement separator, a backslash and the
  // pattern characters of LIKE. Each must match only itself.
  const std::vector<std::string> codes = {"a'b\"c", "x' or '1'='1", "--;drop table users;", "\\'", "%_*"};
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    const std::string user = AddUser();
    AddLink(user, "T4", code, 1, 3600);
    EXPECT_EQ(Login(user, "T4", code).Status, 200);
    // A longer and a shorter variant must both fail. With "%_*" these are "%_*x" and "_*", so a
    // comparison by pattern or by part of the text would show up here.
    EXPECT_EQ(Login(user, "T4", code + "x").Status, 401);
    EXPECT_EQ(Login(user, "T4", code.substr(1)).Status, 401);
  }
}

TEST_F(AuthServer, TwoLinksForTheSameCodeStillLogIn) {
  StartHost(IniText());
  const std::string user = AddUser();
  // Of the three rows, one is past its validity (100 > 50) and two are valid, so the lookup has to
  // cope with several matches and with an expired row among them.
  AddLink(user, "T5", "twice", 100, 50);   // older, expired
  AddLink(user, "T5", "twice", 10, 3600);  // newer, valid
  AddLink(user, "T5", "twice", 5, 3600);   // newest, valid
  EXPECT_EQ(Login(user, "T5", "twice").Status, 200);
}

TEST_F(AuthServer, FullNameAndNullColumns) {
  struct TCase {
    const char* name;
    TUserRow row;
    std::string fullName;
  };
  auto row = [](std::optional<std::string> name, std::optional<std::string> first, std::optional<std::string> last) {
    TUserRow r;
    r.Name = std::move(name);
    r.FirstName = std::move(first);
    r.LastName = std::move(last);
    return r;
  };
  // The trimmed name wins if anything is left of it. Otherwise the first and last name are joined
  // by a blank, and a single part stands alone: "   " with "Ann" and "Lee" gives "Ann Lee", while
  // "" with "Ann" and "" gives "Ann" without a trailing blank.
  const std::vector<TCase> cases = {
      {"name wins", row("Ann Lee", "X", "Y"), "Ann Lee"},
      {"name trimmed", row(" \tAnn  ", "X", "Y"), "Ann"},
      {"blank name, both parts", row("   ", "Ann", "Lee"), "Ann Lee"},
      {"blank name, first only", row("", "Ann", ""), "Ann"},
      {"null name, last only", row(std::nullopt, std::nullopt, "Lee"), "Lee"},
      {"nothing at all", row(std::nullopt, std::nullopt, std::nullopt), ""},
  };
  StartHost(IniText());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TUserRow r = c.row;
    // NULL columns must come out as empty strings. A claim left out altogether would make at()
    // throw below.
    r.AccessLevel.reset();
    r.Email.reset();
    const std::string user = AddUser(r);
    AddLink(user, "T6", "n", 1, 3600);
    const auto resp = Login(user, "T6", "n");
    ASSERT_EQ(resp.Status, 200) << resp.Body;
    const auto claims = Jws::JwsVerify(TokenOf(resp), kSecret, DbUnixTime()).Claims;
    EXPECT_EQ(Str(claims.at("user_fullname")), c.fullName);
    EXPECT_EQ(Str(claims.at("user_access_level")), "");
    EXPECT_EQ(Str(claims.at("user_email")), "");
  }
}

TEST_F(AuthServer, DatabaseDownFailsLoginButNotVersionCheck) {
  // A port nobody listens on stands for a stopped database.
  StartHost(IniText("webClientVersion=2.0", "127.0.0.1:" + std::to_string(kwtest::FreeTcpPort())));
  const std::size_t mark = host.RawLines().size();
  const auto r = Login("U1", "T1", "c");
  EXPECT_EQ(r.Status, 500);
  const auto body = boost::json::parse(r.Body);
  EXPECT_EQ(Str(body.at("error").at("code")), "Exception");
  EXPECT_EQ(Str(body.at("error").at("message")), "Login failed: Unable to connect to the database.");
  // Both waits search from the same mark, so the order in which the two lines are written does not
  // matter.
  EXPECT_TRUE(WaitForLineSince(mark, 2, kwtest::StartsWith("--TAuthDatabase.DataModuleCreate -Error connecting to database: ")));
  EXPECT_TRUE(WaitForLineSince(mark, 1, kwtest::StartsWith("URL Login failed due to database error: ")));

  const auto v = Post("VerifyVersion", R"({"ClientVersion":"2.0"})");
  EXPECT_EQ(v.Status, 200);
  // The whole body is compared, which fixes the layout as well: CRLF line ends and an indent of
  // four blanks.
  EXPECT_EQ(v.Body, "{\r\n    \"webClientVersion\": \"2.0\"\r\n}");
}

TEST_F(AuthServer, VerifyVersionReadsTheSettingsFileOnEveryCall) {
  StartHost(IniText("webClientVersion=1.6.1.1"));
  struct TCase {
    std::string client;
    std::optional<std::string> error;
  };
  const std::string reload = "Your browser is running an old version of the app.\r\nPlease click below to reload.";
  // The versions are compared as exact text, so a trailing blank or a leading "v" already counts
  // as an old client.
  const std::vector<TCase> cases = {
      {"1.6.1.1", std::nullopt}, {"1.6.1.1 ", reload}, {"v1.6.1.1", reload}, {"", reload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const auto r = Post("VerifyVersion", boost::json::serialize(boost::json::object{{"ClientVersion", c.client}}));
    ASSERT_EQ(r.Status, 200);
    const auto obj = boost::json::parse(r.Body).as_object();
    EXPECT_EQ(obj.begin()->key(), "webClientVersion");
    EXPECT_EQ(Str(obj.at("webClientVersion")), "1.6.1.1");
    if (c.error) {
      EXPECT_EQ(Str(obj.at("error")), *c.error);
      // The first sentence has 50 characters, the line break 2 and the second sentence 29, which
      // makes 81.
      EXPECT_EQ(c.error->size(), 81u);
    } else {
      EXPECT_EQ(obj.size(), 1u);
    }
  }
  // An edit takes effect at the next call.
  host.WriteIni(IniText());
  const auto r = Post("VerifyVersion", R"({"ClientVersion":"1.6.1.1"})");
  const auto obj = boost::json::parse(r.Body).as_object();
  EXPECT_EQ(Str(obj.at("webClientVersion")), "");
  EXPECT_EQ(Str(obj.at("error")), "webClientVersion is not configured.");
}

TEST_F(AuthServer, RequestLinesAtLevelFive) {
  const std::string user = AddUser();
  AddLink(user, "T7", "ok", 1, 3600);
  StartHost(IniText());
  const std::string loginLine = "POST /kw/test/auth/AuthService/Login HTTP/1.1";
  struct TCase {
    const char* name;
    std::function<THttpTestResponse()> send;
    std::vector<std::string> lines;  // level-5 request lines expected, in order
  };
  // A 401 or 404 answer adds a second line that repeats the request line; a success and a
  // preflight log just one. In the last case %FF is not valid UTF-8 and is logged as the
  // characters \xFF, while %C3%A9 decodes to a valid letter and stays as it is.
  const std::vector<TCase> cases = {
      {"success", [&] { return Login(user, "T7", "ok"); }, {loginLine}},
      {"refused", [&] { return Login(user, "T7", "bad"); }, {loginLine, "401 Unauthorized on " + loginLine}},
      {"unknown operation",
       [&] { return Post("Nope?a=1", "{}"); },
       {"POST /kw/test/auth/AuthService/Nope?a=1 HTTP/1.1", "404 Not Found on POST /kw/test/auth/AuthService/Nope?a=1 HTTP/1.1"}},
      {"preflight",
       [&] {
         THttpTestClient client(port);
         return client.Request("OPTIONS", "/kw/test/auth/AuthService/Login",
                               {{"Origin", "http://x"}, {"Access-Control-Request-Method", "POST"}});
       },
       {"OPTIONS /kw/test/auth/AuthService/Login HTTP/1.1"}},
      {"bytes that are not UTF-8",
       [&] { return Post("N%FFpe%C3%A9", "{}"); },
       {"POST /kw/test/auth/AuthService/N\\xFFpe\xC3\xA9 HTTP/1.1",
        "404 Not Found on POST /kw/test/auth/AuthService/N\\xFFpe\xC3\xA9 HTTP/1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = host.RawLines().size();
    c.send();
    // The version check afterwards marks the end of this case's lines.
    Post("VerifyVersion", R"({"ClientVersion":"x"})");
    ASSERT_TRUE(WaitForLineSince(mark, 5, kwtest::Equals("POST /kw/test/auth/AuthService/VerifyVersion HTTP/1.1")));
    std::vector<std::string> seen;
    for (const auto& [level, text] : LinesSince(mark)) {
      // Lines of other levels, those of the closing version check and those beginning with
      // TAuthDatabase are dropped, so only the case's own request lines are compared.
      if (level != 5 || text.find("VerifyVersion") != std::string::npos || text.rfind("TAuthDatabase", 0) == 0) continue;
      seen.push_back(text);
    }
    EXPECT_EQ(seen, c.lines);
  }
}

TEST_F(AuthServer, DatabaseErrorAnswerCountsOneRequestLine) {
  StartHost(IniText("", "127.0.0.1:" + std::to_string(kwtest::FreeTcpPort())));
  const std::size_t mark = host.RawLines().size();
  EXPECT_EQ(Login("U", "T", "c").Status, 500);
  ASSERT_TRUE(WaitForLineSince(mark, 1, kwtest::StartsWith("URL Login failed")));
  // A second line of the form "... on POST .../Login" would contain the searched text too and
  // raise the count to 2, so a 500 answer must not add one.
  int requestLines = 0;
  for (const auto& [level, text] : LinesSince(mark))
    if (level == 5 && text.find("AuthService/Login") != std::string::npos) ++requestLines;
  EXPECT_EQ(requestLines, 1);
}

TEST_F(AuthServer, NoTokenNeededAndNoApiModelHere) {
  StartHost(IniText());
  THttpTestClient client(port);
  const auto doc = client.Request("GET", "/kw/test/auth/openapi/swagger.json");
  ASSERT_EQ(doc.Status, 200);
  const auto paths = boost::json::parse(doc.Body).at("paths").as_object();
  std::set<std::string> names;
  for (const auto& p : paths) names.insert(std::string(p.key()));
  // Comparing the whole set also catches an operation that should not be listed.
  EXPECT_EQ(names, (std::set<std::string>{"/AuthService/Login", "/AuthService/VerifyVersion"}));
  EXPECT_FALSE(boost::json::parse(doc.Body).as_object().contains("securityDefinitions"));
  EXPECT_EQ(client.Request("GET", "/kw/test/auth/swaggerui").Status, 200);
}

// A plain TEST without the fixture, since this start needs no database connection.
TEST(AuthServerStart, RefusedUrlFailsTheStartStepBeforeItsLine) {
  // Another process holds the port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the system pick a free one and getsockname reads back which it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

  kwtest::THostProcess host;
  host.WriteJson("{\"url\": \"http://localhost:" + std::to_string(ntohs(addr.sin_port)) + "/kw\"}");
  host.Start();
  EXPECT_EQ(host.WaitForExit(), 1) << host.Stdout();
  // The port must stay taken until the server has exited, or its own attempt to listen could
  // succeed.
  close(holder);
  EXPECT_NE(host.Stderr(), "");
  for (const auto& line : host.Lines()) {
    EXPECT_EQ(line.find("listening at"), std::string::npos) << line;
    EXPECT_NE(line.rfind("Exe=", 0), 0u) << line;
    EXPECT_NE(line.rfind("AuthServer", 0), 0u) << line;
  }
}
