// The published OpenAPI documents against the real binary's answers: every answer of the auth
// and api operations, successes and errors, must match the schema its document declares.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "HostCalls.h"
#include "NodeCheck.h"

namespace {

namespace json = boost::json;

TEST(OpenApiConformance, EveryAnswerMatchesItsDocument) {
  TDbConnection db;
  if (!kwtest::ConnectTestDatabase(db)) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  kwtest::TLoadRows rows;
  // The rows go in before any call: login, the item reads and the save all use their ids.
  rows.Insert(db);
  kwtest::THostProcess host;
  const std::uint16_t port = kwtest::StartHostAt(host, kwtest::TestIniText(db), "/kw/doc");
  // Port 0 stands for a host that did not start; its own output is then the only explanation.
  ASSERT_NE(port, 0) << host.Stdout() << host.Stderr();
  const kwtest::TCalls calls(port, "/kw/doc");

  // Keyed by "auth" and "api", the same names that each recorded answer carries in "document", so
  // the checker can pair an answer with its schema.
  json::object documents;
  for (const char* server : {"auth", "api"}) {
    THttpTestClient client(port);
    const auto r = client.Request("GET", std::string("/kw/doc/") + server + "/openapi/swagger.json");
    ASSERT_EQ(r.Status, 200);
    documents[server] = json::parse(r.Body);
  }

  json::array answers;
  // Stores what the checker needs and hands the answer back, so a call can be recorded and
  // examined in one expression. The path is the one the document uses, without the "/kw/doc/auth"
  // or "/kw/doc/api" in front.
  const auto record = [&](const char* document, const std::string& path, const THttpTestResponse& r) {
    answers.push_back(json::object{{"document", document}, {"path", path}, {"method", "POST"}, {"status", r.Status},
                                   {"contentType", r.Header("Content-Type")}, {"body", r.Body}});
    return r;
  };
  // Sends without recording. A new client is made for each call, and the service name alone picks
  // the base path: AuthService goes to auth, any other name to api.
  const auto raw = [&](const std::string& service, const std::string& operation, const THttpTestHeaders& headers,
                       const std::string& body) {
    THttpTestClient client(port);
    const std::string server = service == "AuthService" ? "/kw/doc/auth/" : "/kw/doc/api/";
    return client.Request("POST", server + service + "/" + operation, headers, body);
  };
  const THttpTestHeaders jsonType = {{"Content-Type", "application/json"}};

  const auto login = record("auth", "/AuthService/Login", calls.Login(rows));
  // Stops here on failure, since the token for the api calls comes out of this answer.
  ASSERT_EQ(login.Status, 200) << login.Body;
  const std::string token = kwtest::Token(login);
  const THttpTestHeaders withToken = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};

  struct TCall {
    const char* document;
    std::string service, operation;
    THttpTestHeaders headers;
    std::string body;
    int status;
  };
  // The order matters: the first GetTaskItems answers before this test has saved dates, the
  // SaveTaskRow after it sets both, and the next read must then match the schema with dates
  // present. The later save with "05/03/2024" is meant to fail, so the 500 is checked against the
  // document too.
  const std::vector<TCall> cases = {
      {"auth", "AuthService", "Login",
       jsonType, R"({"userId":")" + rows.user + R"(","taskId":")" + rows.task + R"(","urlCode":"wrong"})", 401},
      {"auth", "AuthService", "Login", jsonType, "{}", 400},
      {"auth", "AuthService", "Login", jsonType, R"({"userId":5})", 400},
      {"auth", "AuthService", "Login", {{"Content-Type", "text/plain"}}, "{}", 415},
      {"auth", "AuthService", "VerifyVersion", jsonType, R"({"ClientVersion":"1"})", 200},
      {"api", "ApiService", "GetTaskItems", withToken, R"({"taskId":")" + rows.task + R"("})", 200},
      {"api", "ApiService", "GetTaskItems", withToken, R"({"taskId":"NOTASK1"})", 200},
      {"api", "ApiService", "SaveTaskRow", withToken,
       R"({"taskItemId":")" + rows.item + R"(","taskDate":"2024-03-05T10:30","statusDate":"2024-03-06"})", 200},
      // Read again: now with both dates set.
      {"api", "ApiService", "GetTaskItems", withToken, R"({"taskId":")" + rows.task + R"("})", 200},
      {"api", "ApiService", "SaveTaskRow", withToken, R"({"taskItemId":")" + rows.item + R"(","taskDate":"05/03/2024"})",
       500},
      {"api", "ApiService", "TestApi", withToken, R"({"messageText":"hello"})", 200},
      {"api", "ApiService", "GetTaskItems", withToken, "{}", 400},
      {"api", "ApiService", "GetTaskItems", jsonType, R"({"taskId":"x"})", 401},
      {"api", "ApiService", "GetTaskItems", {{"Authorization", "Bearer a.b.c"}}, R"({"taskId":"x"})", 401},
      {"api", "ApiService", "TestApi", {{"Authorization", "Bearer " + token}, {"Accept", "text/html"}},
       R"({"messageText":"x"})", 415},
  };
  for (const auto& c : cases) {
    const auto r = record(c.document, "/" + c.service + "/" + c.operation, raw(c.service, c.operation, c.headers, c.body));
    // Not an ASSERT: one wrong status must not keep the remaining answers from being collected.
    EXPECT_EQ(r.Status, c.status) << c.operation << " " << c.body << ": " << r.Body;
  }
  // Deleted before the node check, because the skip below returns from the test.
  rows.Delete(db);

  bool skipped = false;
  // All answers go to node in one run. An empty complaint means that every one matched; a skip
  // says only that the schemas were not checked, as the statuses were already compared above.
  const std::string complaint =
      kwtest::RunNodeCheck("openapi_answers.js", json::serialize(json::object{{"documents", documents}, {"answers", answers}}), skipped);
  if (skipped) GTEST_SKIP() << "node, swagger-parser or ajv-draft-04 missing: run scripts/setup";
  EXPECT_EQ(complaint, "");
}

}  // namespace
