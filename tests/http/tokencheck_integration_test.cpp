// The token check in front of a real listener: what a client sees on the wire, and that a
// refusal leaves the connection usable.
#include <gtest/gtest.h>

#include "HttpClient.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.Jws.h"
#include "http/Http.Server.h"
#include "http/Http.TokenCheck.h"

#include <chrono>
#include <memory>
#include <string>

namespace {

const std::string kSecret = "integration secret of 32+ bytes!!";

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Token(std::int64_t expOffset) {
  return Jws::JwsSignHS256(R"({"typ":"JWT","alg":"HS256"})",
                           R"({"user_id":"U1","exp":)" + std::to_string(Now() + expOffset) + "}",
                           kSecret);
}

// An api-like server: the token check first, the documentation path open without a token, a
// handler that answers with the user id it was given.
class TokenCheckServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto check = std::make_shared<TJwtMiddleware>(
        [](std::string& s) { s = kSecret; },
        [](THttpContext& c, bool& forbid) {
          if (c.Request().Path.find("/swaggerui") != std::string::npos) forbid = false;
        },
        true, FClock);
    FDispatcher.SetBaseUrl("http://+:0/kw/api");
    FDispatcher.SetChain(THttpChain({check}, [](THttpContext& c) {
      c.Response().SetStatus(200);
      const auto* id = c.User ? c.User->if_contains("user_id") : nullptr;
      c.Response().Send("text/plain", id ? std::string(id->as_string()) : "anonymous");
    }));
    FDispatcher.Start();
  }

  TJwtMiddleware::TClock FClock;  // the system clock unless a test sets one before SetUp
  THttpDispatcher FDispatcher;
};

TEST_F(TokenCheckServer, RefusalsAndPassesShareOneConnection) {
  THttpTestClient client(FDispatcher.Port());

  auto none = client.Request("POST", "/kw/api/ApiService/TestApi");
  EXPECT_EQ(none.Status, 401);
  EXPECT_EQ(none.Header("www-authenticate"), "Bearer");
  EXPECT_EQ(none.Header("Content-Type"), "text/plain");
  EXPECT_EQ(none.Body, "Unauthorized");
  EXPECT_TRUE(none.KeepAlive);

  auto head = client.Request("HEAD", "/kw/api/ApiService/TestApi");
  EXPECT_EQ(head.Status, 401);
  EXPECT_EQ(head.Header("www-authenticate"), "Bearer");
  EXPECT_EQ(head.Body, "");

  // After the bodiless HEAD answer the next response must still parse on this connection.
  auto valid = client.Request("POST", "/kw/api/ApiService/TestApi",
                              {{"Authorization", "bearer " + Token(3600)}});
  EXPECT_EQ(valid.Status, 200);
  EXPECT_EQ(valid.Body, "U1");
  EXPECT_FALSE(valid.Has("www-authenticate"));

  auto expired = client.Request("POST", "/kw/api/ApiService/TestApi",
                                {{"Authorization", "Bearer " + Token(-3600)}});
  EXPECT_EQ(expired.Status, 401);
  EXPECT_EQ(expired.Header("www-authenticate"), "Bearer");
  EXPECT_TRUE(expired.Body.starts_with("JWT (claims: {\"user_id\":\"U1\",\"exp\":"));
  EXPECT_TRUE(expired.Body.ends_with("claim value .\r\n")) << expired.Body;

  auto docs = client.Request("GET", "/kw/api/swaggerui");
  EXPECT_EQ(docs.Status, 200);
  EXPECT_EQ(docs.Body, "anonymous");

  auto preflight = client.Request("OPTIONS", "/kw/api/ApiService/TestApi");
  EXPECT_EQ(preflight.Status, 200);
}

class TokenCheckServerBrokenClock : public TokenCheckServer {
 protected:
  void SetUp() override {
    FClock = []() -> std::int64_t { throw std::runtime_error("no clock"); };
    TokenCheckServer::SetUp();
  }
};

TEST_F(TokenCheckServerBrokenClock, InternalFailureIsA500NotA401) {
  THttpTestClient client(FDispatcher.Port());
  auto r = client.Request("POST", "/kw/api/ApiService/TestApi",
                          {{"Authorization", "Bearer " + Token(3600)}});
  EXPECT_EQ(r.Status, 500);
  EXPECT_FALSE(r.Has("www-authenticate"));
  EXPECT_EQ(r.Body, "Exception Class: runtime_error \r\nMessage: no clock");
}

}  // namespace
