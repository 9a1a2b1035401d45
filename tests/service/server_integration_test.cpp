// The service layer over real HTTP: a test-only contract behind a dispatcher on a free port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <openssl/evp.h>

#include "HttpClient.h"
#include "NodeCheck.h"
#include "db/Common.Database.Connection.h"
#include "http/Http.Dispatcher.h"
#include "service/Http.Service.h"
#include "service/Http.SwaggerUi.h"

namespace {

// Changed on the server's threads and read by the test's thread, hence atomic. AllReleased() waits
// for both counters to return to zero.
std::atomic<int> gLiveInstances{0};
std::atomic<int> gLiveObjects{0};
// Read by the TProbeService constructor. It is global, so a test that sets it must clear it again
// or later calls fail too.
std::atomic<bool> gFailConstruction{false};
std::mutex gSavedLock;
// One "taskItemId|taskNum|notes" entry for each SaveRow call, guarded by gSavedLock. Nothing
// clears it between tests, so a test notes the size first and looks only at what was added after
// that.
std::vector<std::string> gSaved;

// Counts itself, so a test sees whether the answer's objects were released.
struct TTracked {
  TTracked() { ++gLiveObjects; }
  // A copy is destroyed like any other object, so it must be counted as well; otherwise the
  // counter would fall below zero.
  TTracked(const TTracked&) { ++gLiveObjects; }
  ~TTracked() { --gLiveObjects; }
};

struct TProbeChild : TTracked {
  std::string name;
};
// The base list is empty on purpose: TTracked is bookkeeping and no part of the transfer object.
BOOST_DESCRIBE_STRUCT(TProbeChild, (), (name))

struct TProbeReply : TTracked {
  std::int32_t count = 0;
  std::shared_ptr<TProbeChild> task;
  std::vector<std::shared_ptr<TProbeChild>> items;
  // Both members are filled with date values but are written differently: a TVariant as a number,
  // or null when unset, and a TDateTime as ISO text, where the unset value is "1899-12-30".
  TVariant when;
  TDateTime day;
};
// The order given here is the order in the answer, which the tests compare as exact text.
BOOST_DESCRIBE_STRUCT(TProbeReply, (), (count, task, items, when, day))

struct TProbeRowSave : TTracked {
  std::string taskItemId;
  std::int32_t taskNum = 0;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(TProbeRowSave, (), (taskItemId, taskNum, notes))

class IProbeService {
public:
  virtual ~IProbeService() = default;
  virtual std::shared_ptr<TProbeReply> GetItems(const std::string& taskId) = 0;
  virtual bool SaveRow(std::shared_ptr<TProbeRowSave> Item) = 0;
  virtual boost::json::object Echo(const std::string& messageText) = 0;
  virtual std::string Fail(const std::string& kind) = 0;
};

class TProbeService final : public IProbeService {
public:
  TProbeService() {
    // Thrown before the counter goes up: no destructor runs for an object whose constructor
    // failed, so counting first would leave the count one too high for good.
    if (gFailConstruction) throw EHttpError(503, "Unable to create the probe");
    ++gLiveInstances;
  }
  ~TProbeService() override { --gLiveInstances; }

  // The id picks the kind of answer: "none" gives a null result, which the caller sees as a 404,
  // "empty" gives a reply with default members, and any other id gives a full reply with the id in
  // the task's name.
  std::shared_ptr<TProbeReply> GetItems(const std::string& taskId) override {
    if (taskId == "none") return nullptr;
    auto reply = std::make_shared<TProbeReply>();
    if (taskId == "empty") return reply;
    reply->task = std::make_shared<TProbeChild>();
    reply->task->name = "Task " + taskId;
    // The second name holds a quote, so the expected text also shows the escaping.
    for (const char* n : {"a", "b\"c"}) {
      auto item = std::make_shared<TProbeChild>();
      item->name = n;
      reply->items.push_back(item);
    }
    reply->count = static_cast<std::int32_t>(reply->items.size());
    // Day 45356 plus 14.5 of 24 hours, expected in the answer as 45356.6041666667.
    reply->when = EncodeDateTime({2024, 3, 5, 14, 30, 0, 0});
    reply->day = EncodeDateTime({2024, 3, 5, 0, 0, 0, 0});
    return reply;
  }
  bool SaveRow(std::shared_ptr<TProbeRowSave> Item) override {
    std::lock_guard lock(gSavedLock);
    // Members that the request did not set keep their defaults, so an item with nothing filled in
    // is saved as "|0|".
    gSaved.push_back(Item->taskItemId + "|" + std::to_string(Item->taskNum) + "|" + Item->notes);
    return true;
  }
  boost::json::object Echo(const std::string& messageText) override {
    boost::json::object o;
    o["messageEcho"] = messageText;
    // The path comes from the request being served, which shows that the context is available
    // inside an operation.
    o["path"] = RequestContext().Request().Path;
    return o;
  }
  // Each kind throws a different type, because status and code of the answer depend on it.
  // EHttpError brings its own status, EDatabaseError and std::logic_error become a 500 with a code
  // of their own, and std::runtime_error a 500 with the code "Exception". The int is no
  // std::exception and has no message, so the answer says "Unknown error".
  std::string Fail(const std::string& kind) override {
    if (kind == "http") throw EHttpError(409, "Busy");
    if (kind == "unauthorized") throw EHttpUnauthorized("Invalid code or expired link");
    if (kind == "database") throw EDatabaseError("Lost connection");
    if (kind == "logic") throw std::logic_error("Bad state");
    if (kind == "int") throw 42;
    throw std::runtime_error("Something broke");
  }
};

// The model name "Probe" is what a server must be given in SetModelName to serve this contract.
// The factory makes a new TProbeService whenever it is called, so instances share nothing but the
// globals above.
void RegisterProbe(TServiceRegistry& ARegistry) {
  Contract<IProbeService>(ARegistry, "IProbeService", "Probe")
      .Op("GetItems", &IProbeService::GetItems, {"taskId"})
      .Op("SaveRow", &IProbeService::SaveRow, {"Item"}, "POST")
      .Op("Echo", &IProbeService::Echo, {"messageText"})
      .Op("Fail", &IProbeService::Fail, {"kind"});
  RegisterImplementation<IProbeService>(ARegistry,
                                        [](const TServiceCallContext&) { return std::make_unique<TProbeService>(); });
}

// A running server for one test. The contract, base URL, model name and options are all set before
// ServeOn, and the dispatcher starts last, so no request can meet a half-configured server. Tests
// ask Port() for the address.
struct TProbeServer {
  explicit TProbeServer(bool tokenAuth = false, std::function<std::string()> cdn = {}) {
    RegisterProbe(server.Contracts());
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with a
    // running server.
    server.SetBaseUrl("http://+:0/kw/api");
    server.SetModelName("Probe");
    server.Options().TokenAuth = tokenAuth;
    // With an empty function, the default, the Swagger UI page links to the server's own assets;
    // otherwise it links to the base URL that the function returns.
    server.Options().SwaggerUiBaseUrl = std::move(cdn);
    dispatcher.SetBaseUrl(server.BaseUrl());
    server.ServeOn(dispatcher);
    dispatcher.Start();
  }
  std::uint16_t Port() const { return dispatcher.Port(); }
  TServiceServer server;
  // Declared after the server and therefore destroyed first, while the server it serves still
  // exists.
  THttpDispatcher dispatcher;
};

// Objects of a request are released on the server thread after the response went out; give
// that thread a moment to finish rather than race it.
bool AllReleased() {
  // Returns as soon as both counters are zero and gives up after 500 waits of 10 ms, about five
  // seconds. A false result thus means that something is still held, not merely slow to go.
  for (int i = 0; i < 500; ++i) {
    if (gLiveInstances == 0 && gLiveObjects == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The service writes its JSON with CRLF line ends, while the expected texts below are raw literals
// with plain line feeds.
std::string Crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Binary mode keeps the bytes as they are, which the comparisons and hashes need. A file that
// cannot be opened gives an empty string and no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const THttpTestHeaders kJson = {{"Content-Type", "application/json"}};

}  // namespace

struct TFailureCase {
  // Becomes part of the test's name, so it must be unique in the table and may hold only letters,
  // digits and underscores.
  const char* name;
  std::string method, path;
  THttpTestHeaders headers;
  std::string body;
  int status;
  std::string code, message;  // empty code: no body at all
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TFailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TFailureCase& c, std::ostream* os) { *os << c.method << " " << c.path << " " << c.body; }

class ServiceFailures : public ::testing::TestWithParam<TFailureCase> {};

TEST_P(ServiceFailures, AnswerWithStatusCodeAndMessage) {
  const auto& c = GetParam();
  TProbeServer server;
  THttpTestClient client(server.Port());
  const auto r = client.Request(c.method, c.path, c.headers, c.body);
  EXPECT_EQ(r.Status, c.status);
  // Errors carry the version header too, including those without a body.
  EXPECT_EQ(r.Header("service-version"), "2");
  // An answer to HEAD may announce the length of a body that it does not send, so the two need not
  // agree.
  if (c.method != "HEAD") {
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));
  }
  if (c.code.empty()) {
    EXPECT_EQ(r.Body, "");
    EXPECT_FALSE(r.Has("Content-Type"));
  } else {
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    const auto body = boost::json::parse(r.Body).as_object();
    // The exact sizes matter: an extra member beside "error", or beside code and message, would be
    // a change of the wire format.
    ASSERT_EQ(body.size(), 1u);
    const auto& error = body.at("error").as_object();
    ASSERT_EQ(error.size(), 2u);
    EXPECT_EQ(error.begin()->key(), "code");  // code before message
    EXPECT_EQ(error.at("code").as_string(), c.code);
    EXPECT_EQ(error.at("message").as_string(), c.message);
  }
  // Checked for refused and failed calls as well: an exception thrown by the operation must not
  // leave an instance or a parameter object behind.
  EXPECT_TRUE(AllReleased());
}

// Offsets count from zero: {"taskId": with its blank is 11 characters, so the text ends at offset
// 11, and in {"taskId":"1"} x the stray x sits at 15. Unknown paths are reported decoded and
// without empty segments, so Probe%20Service//x/ becomes "Probe Service/x". Method names are
// case-sensitive, hence the 405 for "post". An empty body counts as a call without parameters, so
// it fails on the missing "taskId" and not as malformed JSON.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceFailures,
    ::testing::Values(
        TFailureCase{"UnknownOperation", "POST", "/kw/api/ProbeService/Nope", kJson, "{}", 404, "UrlInfoError",
                     "Unknown path \"ProbeService/Nope\""},
        TFailureCase{"ExtraSegment", "POST", "/kw/api/ProbeService/GetItems/more", kJson, "{}", 404, "UrlInfoError",
                     "Unknown path \"ProbeService/GetItems/more\""},
        TFailureCase{"DecodedInMessage", "POST", "/kw/api/Probe%20Service//x/", kJson, "{}", 404, "UrlInfoError",
                     "Unknown path \"Probe Service/x\""},
        TFailureCase{"ServiceOnly", "POST", "/kw/api/ProbeService", kJson, "{}", 404, "UrlInfoError",
                     "Unknown path \"ProbeService\""},
        TFailureCase{"Get", "GET", "/kw/api/ProbeService/GetItems", {}, "", 405, "", ""},
        TFailureCase{"Head", "HEAD", "/kw/api/ProbeService/GetItems", {}, "", 405, "", ""},
        TFailureCase{"Put", "PUT", "/kw/api/ProbeService/GetItems", kJson, "{}", 405, "", ""},
        TFailureCase{"MethodCaseSensitive", "post", "/kw/api/ProbeService/GetItems", kJson, "{}", 405, "", ""},
        TFailureCase{"TextPlain", "POST", "/kw/api/ProbeService/GetItems", {{"Content-Type", "text/plain"}},
                     R"({"taskId":"1"})", 415, "UnsupportedMediaType", "Unsupported media type: text/plain"},
        TFailureCase{"MalformedJson", "POST", "/kw/api/ProbeService/GetItems", kJson, R"({"taskId": )", 400,
                     "InvalidJson", "Malformed JSON at offset 11: incomplete JSON"},
        TFailureCase{"TrailingText", "POST", "/kw/api/ProbeService/GetItems", kJson, R"({"taskId":"1"} x)", 400,
                     "InvalidJson", "Malformed JSON at offset 15: extra data"},
        TFailureCase{"NumberForString", "POST", "/kw/api/ProbeService/GetItems", kJson, R"({"taskId": 1})", 400,
                     "InvalidJson", "Expected a string but found a number at $.taskId"},
        TFailureCase{"NotAnObject", "POST", "/kw/api/ProbeService/GetItems", kJson, R"([1])", 400, "InvalidJson",
                     "Expected an object but found an array at $"},
        TFailureCase{"EmptyObject", "POST", "/kw/api/ProbeService/GetItems", kJson, "{}", 400, "MissingParameter",
                     "Missing value for parameter \"taskId\""},
        TFailureCase{"EmptyBody", "POST", "/kw/api/ProbeService/GetItems", {}, "", 400, "MissingParameter",
                     "Missing value for parameter \"taskId\""},
        TFailureCase{"NoObjectResult", "POST", "/kw/api/ProbeService/GetItems", kJson, R"({"taskId":"none"})", 404,
                     "EntityNotFound", "Requested entity does not exist"},
        TFailureCase{"AcceptExcludesJson", "POST", "/kw/api/ProbeService/GetItems",
                     {{"Accept", "text/html, text/plain;q=0.5"}}, R"({"taskId":"1"})", 415, "UnsupportedMediaType",
                     "Unsupported media type: text/html, text/plain;q=0.5"},
        TFailureCase{"HttpError", "POST", "/kw/api/ProbeService/Fail", kJson, R"({"kind":"http"})", 409, "Exception",
                     "Busy"},
        TFailureCase{"Unauthorized", "POST", "/kw/api/ProbeService/Fail", kJson, R"({"kind":"unauthorized"})", 401,
                     "Unauthorized", "Invalid code or expired link"},
        TFailureCase{"GenericError", "POST", "/kw/api/ProbeService/Fail", kJson, R"({"kind":"generic"})", 500,
                     "Exception", "Something broke"},
        TFailureCase{"TypedError", "POST", "/kw/api/ProbeService/Fail", kJson, R"({"kind":"database"})", 500,
                     "DatabaseError", "Lost connection"},
        TFailureCase{"StdError", "POST", "/kw/api/ProbeService/Fail", kJson, R"({"kind":"logic"})", 500,
                     "logic_error", "Bad state"},
        TFailureCase{"NotAnException", "POST", "/kw/api/ProbeService/Fail", kJson, R"({"kind":"int"})", 500,
                     "Exception", "Unknown error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceServer, WritesTransferObjectsAndFindsOperationsWithoutRegardToCase) {
  TProbeServer server;
  THttpTestClient client(server.Port());
  // Each object gets the next "$id" in the order of writing: the reply 1, its task 2, the two
  // items 3 and 4.
  const std::string expected = Crlf(R"({
    "$id": 1,
    "count": 2,
    "task": {
        "$id": 2,
        "name": "Task 7"
    },
    "items": [
        {
            "$id": 3,
            "name": "a"
        },
        {
            "$id": 4,
            "name": "b\"c"
        }
    ],
    "when": 45356.6041666667,
    "day": "2024-03-05"
})");
  struct TCase {
    std::string path, body;
    THttpTestHeaders headers;
  };
  const std::vector<TCase> cases = {
      {"/kw/api/ProbeService/GetItems", R"({"taskId":"7"})", kJson},
      {"/KW/API/probeservice/getitems", R"({"value":"7"})", {}},
      {"/kw/api//ProbeService/%47etItems/", R"({"TASKID":"7","$id":9})",
       {{"Content-Type", " Application/JSON; charset=utf-8"}, {"Accept", "text/html, application/*"}}},
      {"/kw/api/ProbeService/GetItems?ignored=1", R"({"taskId":"7"})", {{"Accept", "*/*"}}},
  };
  for (const auto& c : cases) {
    const auto r = client.Request("POST", c.path, c.headers, c.body);
    EXPECT_EQ(r.Status, 200) << c.path << " " << r.Body;
    EXPECT_EQ(r.Body, expected) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));
    EXPECT_EQ(r.Header("service-version"), "2");
    // Waited for inside the loop, so a leftover object is blamed on the request that caused it.
    EXPECT_TRUE(AllReleased()) << c.path;
  }

  // A reply with nothing filled in still lists every member: a null pointer and an unset variant
  // as null, an empty list as [], the unset date as day zero.
  const auto empty = client.Request("POST", "/kw/api/ProbeService/GetItems", kJson, R"({"taskId":"empty"})");
  EXPECT_EQ(empty.Body, Crlf(R"({
    "$id": 1,
    "count": 0,
    "task": null,
    "items": [],
    "when": null,
    "day": "1899-12-30"
})"));
}

TEST(ServiceServer, ScalarAndJsonObjectResultsAndTheRequestContext) {
  TProbeServer server;
  THttpTestClient client(server.Port());
  const auto echo = client.Request("POST", "/kw/api/ProbeService/Echo", kJson, R"({"messageText":"hi\u0001"})");
  EXPECT_EQ(echo.Status, 200);
  EXPECT_EQ(echo.Body, Crlf(R"({
    "messageEcho": "hi\u0001",
    "path": "/kw/api/ProbeService/Echo"
})"));
  EXPECT_TRUE(AllReleased());

  std::size_t before = 0;
  {
    // The block gives the lock back before the request goes out: SaveRow takes the same lock on a
    // server thread, so holding it here would leave both sides waiting for each other.
    std::lock_guard lock(gSavedLock);
    before = gSaved.size();
  }
  // Here "$id" and the unknown member are passed over, and a bool result comes back wrapped in
  // "value".
  const auto save = client.Request("POST", "/kw/api/ProbeService/SaveRow", kJson,
                                   R"({"$id":1,"taskItemId":"A1","taskNum":3,"notes":"n","unknown":true})");
  EXPECT_EQ(save.Status, 200);
  EXPECT_EQ(save.Body, "{\r\n    \"value\": true\r\n}");

  // Wrapped in a member named after the parameter: nothing matches a field, nothing fails.
  const auto wrapped = client.Request("POST", "/kw/api/ProbeService/SaveRow", kJson,
                                      R"({"Item":{"taskItemId":"A2","taskNum":4}})");
  EXPECT_EQ(wrapped.Status, 200);
  // Taken only after the last request, for the same reason as above.
  std::lock_guard lock(gSavedLock);
  ASSERT_EQ(gSaved.size(), before + 2);
  EXPECT_EQ(gSaved[before], "A1|3|n");
  // The whole "Item" object was ignored as an unknown member, so the row was saved with its
  // defaults.
  EXPECT_EQ(gSaved[before + 1], "|0|");
}

TEST(ServiceServer, AcceptIsCheckedAfterTheOperationRan) {
  TProbeServer server;
  THttpTestClient client(server.Port());
  std::size_t before = 0;
  {
    std::lock_guard lock(gSavedLock);
    before = gSaved.size();
  }
  // The same Accept header that gives a 415 here does not stop the call: the row is saved first,
  // and only then is the answer refused. A client must not read this 415 as "nothing happened".
  const auto r = client.Request("POST", "/kw/api/ProbeService/SaveRow", {{"Accept", "text/html"}},
                                R"({"taskItemId":"B1"})");
  EXPECT_EQ(r.Status, 415);
  EXPECT_EQ(r.Header("service-version"), "2");
  std::lock_guard lock(gSavedLock);
  ASSERT_EQ(gSaved.size(), before + 1);
  EXPECT_EQ(gSaved.back(), "B1|0|");
}

TEST(ServiceServer, ConstructorFailureIsTheCallsError) {
  TProbeServer server;
  THttpTestClient client(server.Port());
  // Set after the server has started, since the service is constructed for a call and not at
  // registration. It is cleared right after the request, before the checks, so that a failed check
  // cannot leave it set.
  gFailConstruction = true;
  const auto r = client.Request("POST", "/kw/api/ProbeService/Echo", kJson, R"({"messageText":"x"})");
  gFailConstruction = false;
  // The status is the one from the constructor's EHttpError, just as if the operation itself had
  // thrown it.
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(boost::json::parse(r.Body).at("error").at("message").as_string(), "Unable to create the probe");
  EXPECT_TRUE(AllReleased());
}

TEST(ServiceServer, ParallelCallsKeepTheirOwnContext) {
  TProbeServer server;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // The loop counter is captured by value, because the loop changes it while the threads run.
    // The server and the counter are shared by reference and outlive the threads, which are joined
    // below.
    threads.emplace_back([&, t] {
      THttpTestClient client(server.Port());
      for (int i = 0; i < 20; ++i) {
        // Distinct for all calls, since i stays below 100: thread 3, round 7 asks for 307 and must
        // get "Task 307". An answer that belongs to another call would not be counted.
        const std::string id = std::to_string(t * 100 + i);
        const auto r = client.Request("POST", "/kw/api/ProbeService/GetItems", kJson, "{\"taskId\":\"" + id + "\"}");
        if (r.Status == 200 && boost::json::parse(r.Body).at("task").at("name").as_string() == "Task " + id) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 20 calls each.
  EXPECT_EQ(good, 160);
  EXPECT_TRUE(AllReleased());
}

namespace {

// Runs the real OpenAPI 2.0 validator on a document; "" when valid, else its complaint.
std::string ValidateOpenApi(const std::string& document, bool& skipped) {
  return kwtest::RunNodeCheck("openapi_validate.js", document, skipped);
}

}  // namespace

TEST(ServiceOpenApi, DocumentIsValidOpenApi2InBothModes) {
  for (const bool token : {false, true}) {
    TProbeServer server(token);
    THttpTestClient client(server.Port());
    // Sent without an Authorization header: the document must be readable in token mode too.
    const auto r = client.Request("GET", "/kw/api/openapi/swagger.json");
    ASSERT_EQ(r.Status, 200);
    bool skipped = false;
    const std::string complaint = ValidateOpenApi(r.Body, skipped);
    // Leaves the whole test, so the second mode is not tried either.
    if (skipped) GTEST_SKIP() << "node or swagger-parser missing: run scripts/setup";
    EXPECT_EQ(complaint, "") << r.Body;
  }
}

// Needs no validator: runs everywhere.
TEST(ServiceOpenApi, DocumentDescribesTheOperationsInBothModes) {
  for (const bool token : {false, true}) {
    TProbeServer server(token);
    THttpTestClient client(server.Port());
    // The base URL was given with port 0, so the document has to name the address the client
    // really used.
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    const auto r = client.Request("GET", "/kw/api/openapi/swagger.json");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("service-version"), "2");

    const auto doc = boost::json::parse(r.Body).as_object();
    EXPECT_EQ(doc.at("swagger"), "2.0");
    EXPECT_EQ(doc.at("info").at("title"), "Server API");
    EXPECT_EQ(doc.at("info").at("version"), "3");
    EXPECT_EQ(doc.at("host").as_string(), host);
    EXPECT_EQ(doc.at("basePath"), "/kw/api");
    const auto& paths = doc.at("paths").as_object();
    // One path for each of the four operations in RegisterProbe.
    EXPECT_EQ(paths.size(), 4u);
    const auto& get = paths.at("/ProbeService/GetItems").at("post").as_object();
    EXPECT_EQ(get.at("operationId"), "IProbeService.GetItems");
    EXPECT_EQ(get.at("tags"), boost::json::array{"ProbeService"});
    EXPECT_EQ(get.at("consumes"), boost::json::array{"application/json"});
    const auto& getBody = get.at("parameters").at(0).as_object();
    EXPECT_EQ(getBody.at("in"), "body");
    EXPECT_EQ(getBody.at("name"), "body");
    EXPECT_EQ(getBody.at("schema").at("required"), boost::json::array{"taskId"});
    EXPECT_EQ(get.at("responses").at("200").at("description"), "Successful response");
    EXPECT_EQ(get.at("responses").at("200").at("schema").at("$ref"), "#/definitions/TProbeReply");
    // A single object parameter is the body itself; a scalar result is wrapped in "value".
    const auto& save = paths.at("/ProbeService/SaveRow").at("post").as_object();
    EXPECT_EQ(save.at("parameters").at(0).at("schema").at("$ref"), "#/definitions/TProbeRowSave");
    EXPECT_EQ(save.at("responses").at("200").at("schema").at("properties").at("value").at("type"), "boolean");
    const auto& defs = doc.at("definitions").as_object();
    EXPECT_TRUE(defs.contains("TProbeReply") && defs.contains("TProbeChild") && defs.contains("TProbeRowSave"));
    EXPECT_EQ(defs.at("TProbeReply").at("properties").at("items").at("items").at("$ref"),
              "#/definitions/TProbeChild");

    // Both the scheme and its use by the operation must be there in token mode and absent without
    // it; either one alone would be a wrong description.
    EXPECT_EQ(doc.contains("securityDefinitions"), token);
    EXPECT_EQ(get.contains("security"), token);
    if (token) {
      // A copy, so that the free-form description can be removed and the rest compared as a whole.
      auto jwt = doc.at("securityDefinitions").at("jwt").as_object();
      // What to type into Swagger UI's Authorize dialog.
      EXPECT_NE(std::string(jwt.at("description").as_string()).find("Bearer"), std::string::npos);
      jwt.erase("description");
      EXPECT_EQ(jwt, (boost::json::object{{"type", "apiKey"}, {"in", "header"}, {"name", "Authorization"}}));
      for (const auto& p : paths) EXPECT_EQ(p.value().at("post").at("security").at(0).at("jwt"), boost::json::array{});
    }
  }
}

namespace {

// Gives the form that an integrity attribute uses after "sha384-".
std::string Sha384Base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha384(), nullptr);
  // Base64 turns every started group of 3 bytes into 4 characters: the 48 bytes of SHA-384 give 4
  // * 16 = 64, without padding. EVP_EncodeBlock also writes a closing NUL, which lands on the
  // string's own terminator.
  std::string b64(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  return b64;
}

}  // namespace

// The document and the page name the base path the same way whether the base URL ends with
// "/" or is the root.
TEST(ServiceServer, DocumentationUnderARootOrSlashEndedBase) {
  struct TCase {
    const char* baseUrl;
    const char* basePath;  // as the document has it
    const char* under;     // what the documentation's paths start with
  };
  // At the root the two columns differ: the document needs "/" as its base path, while the
  // addresses start with nothing, or they would begin with "//". Elsewhere all closing slashes are
  // dropped, so "/kw/api//" becomes "/kw/api" in both.
  const TCase cases[] = {
      {"http://+:0", "/", ""},
      {"http://+:0/", "/", ""},
      {"http://+:0/kw/api/", "/kw/api", "/kw/api"},
      {"http://+:0/kw/api//", "/kw/api", "/kw/api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseUrl);
    // Set up by hand because TProbeServer fixes the base URL. The same order holds: configure
    // first, then ServeOn, then Start, with the dispatcher declared last.
    TServiceServer server;
    THttpDispatcher dispatcher;
    RegisterProbe(server.Contracts());
    server.SetBaseUrl(c.baseUrl);
    server.SetModelName("Probe");
    dispatcher.SetBaseUrl(server.BaseUrl());
    server.ServeOn(dispatcher);
    dispatcher.Start();
    THttpTestClient client(dispatcher.Port());
    const std::string under(c.under);
    const auto doc = client.Request("GET", under + "/openapi/swagger.json");
    ASSERT_EQ(doc.Status, 200);
    EXPECT_EQ(boost::json::parse(doc.Body).at("basePath"), c.basePath);
    const auto page = client.Request("GET", under + "/swaggerui");
    ASSERT_EQ(page.Status, 200);
    const std::string origin = "http://127.0.0.1:" + std::to_string(dispatcher.Port());
    // The document's address is absolute, with the real port, while the stylesheet is linked by
    // path alone.
    EXPECT_NE(page.Body.find("url: \"" + origin + under + "/openapi/swagger.json\""), std::string::npos);
    EXPECT_NE(page.Body.find("href=\"" + under + "/swaggerui/swagger-ui.css\""), std::string::npos);
  }
}

TEST(ServiceSwaggerUi, PageAndAssetsFromTheServerItself) {
  TProbeServer server;
  THttpTestClient client(server.Port());
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.Port());
  // The page is found without regard to case and with a closing slash, yet its links keep the
  // spelling of the configured base.
  for (const char* path : {"/kw/api/swaggerui", "/kw/api/SwaggerUI/"}) {
    const auto page = client.Request("GET", path);
    ASSERT_EQ(page.Status, 200) << path;
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.Header("service-version"), "2");
    EXPECT_NE(page.Body.find("<title>Server API</title>"), std::string::npos);
    EXPECT_NE(page.Body.find("url: \"" + origin + "/kw/api/openapi/swagger.json\""), std::string::npos);
    for (const char* option : {"filter: true", "tryItOutEnabled: true", "docExpansion: \"list\"",
                               "displayOperationId: false", "deepLinking: true", "showExtensions: true",
                               "showCommonExtensions: true", "presets: [SwaggerUIBundle.presets.apis]",
                               "dom_id: \"#swagger-ui\""})
      EXPECT_NE(page.Body.find(option), std::string::npos) << option;
    EXPECT_NE(page.Body.find("href=\"/kw/api/swaggerui/swagger-ui.css\""), std::string::npos);
    // The server's own assets are linked without integrity hashes; those belong to the CDN form of
    // the page.
    EXPECT_EQ(page.Body.find("integrity="), std::string::npos);
  }

  const std::string dist = std::string(KW_SOURCE_DIR) + "/.local/node/node_modules/swagger-ui-dist/";
  struct TAsset {
    const char* name;
    const char* type;
  };
  for (const auto& a : std::vector<TAsset>{{"swagger-ui.css", "text/css; charset=utf-8"},
                                          {"swagger-ui-bundle.js", "application/javascript; charset=utf-8"},
                                          {"swagger-ui-standalone-preset.js", "application/javascript; charset=utf-8"}}) {
    const auto r = client.Request("GET", std::string("/kw/api/swaggerui/") + a.name);
    ASSERT_EQ(r.Status, 200) << a.name;
    EXPECT_EQ(r.Header("Content-Type"), a.type);
    // Compared byte for byte with the installed package in the source tree, so assets that differ
    // from that package fail here.
    EXPECT_EQ(r.Body, ReadFile(dist + a.name)) << a.name;
  }
  // A name outside the expected assets is a 404, even below the page's own path.
  EXPECT_EQ(client.Request("GET", "/kw/api/swaggerui/index.html").Status, 404);
  EXPECT_EQ(client.Request("POST", "/kw/api/swaggerui", kJson, "{}").Status, 405);
  EXPECT_EQ(client.Request("HEAD", "/kw/api/openapi/swagger.json").Status, 200);
}

TEST(ServiceSwaggerUi, CdnLinksPinTheVersionAndCarryIntegrity) {
  // The blanks around the address and its closing slash are deliberate: the page must drop them
  // before it appends "@" and the version.
  TProbeServer server(false, [] { return std::string(" https://cdn.example.invalid/npm/swagger-ui-dist/ "); });
  THttpTestClient client(server.Port());
  const auto page = client.Request("GET", "/kw/api/swaggerui");
  ASSERT_EQ(page.Status, 200);
  const std::string dist = std::string(KW_SOURCE_DIR) + "/.local/node/node_modules/swagger-ui-dist/";
  const std::string base = "https://cdn.example.invalid/npm/swagger-ui-dist@" + std::string(SwaggerUiVersion()) + "/";
  // The version in the links must be that of the installed package, since the hashes below are
  // computed from its files.
  EXPECT_EQ(SwaggerUiVersion(), boost::json::parse(ReadFile(dist + "package.json")).at("version").as_string());
  // The whole tag is compared, so a missing crossorigin attribute fails as well; browsers need it
  // to check the integrity of a file from another origin. Only the page's text is examined and
  // nothing is fetched from the CDN.
  EXPECT_NE(page.Body.find("<link rel=\"stylesheet\" href=\"" + base + "swagger-ui.css\" integrity=\"sha384-" +
                           Sha384Base64(ReadFile(dist + "swagger-ui.css")) + "\" crossorigin=\"anonymous\">"),
            std::string::npos)
      << page.Body;
  for (const char* js : {"swagger-ui-bundle.js", "swagger-ui-standalone-preset.js"}) {
    EXPECT_NE(page.Body.find("<script src=\"" + base + js + "\" integrity=\"sha384-" + Sha384Base64(ReadFile(dist + js)) +
                             "\" crossorigin=\"anonymous\"></script>"),
              std::string::npos)
        << js;
  }
}

// A Host that is no host[:port] never reaches the page; one with the odd characters a host
// name may hold is written into it as a JSON string.
TEST(ServiceSwaggerUi, HostHeaderCannotBreakOutOfThePage) {
  TProbeServer server;
  {
    // The refused request has a client of its own, so the next one does not depend on the state of
    // that connection.
    THttpTestClient client(server.Port());
    EXPECT_EQ(client.Request("GET", "/kw/api/swaggerui", {{"Host", "x\"</script><b>"}}).Status, 400);
  }
  THttpTestClient client(server.Port());
  const auto page = client.Request("GET", "/kw/api/swaggerui", {{"Host", "x'&(y)"}});
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find(R"(url: "http://x'\u0026(y)/kw/api/openapi/swagger.json")"), std::string::npos) << page.Body;
}
