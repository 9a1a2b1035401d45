// Every error answer the servers give, over real HTTP: status, reason, headers in order and
// body, byte for byte, for each kind of error and each place that answers it; and each answer's
// status and code are those of its kind in the table.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "HttpClient.h"
#include "RawClient.h"
#include "common/Common.Iso8601.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"
#include "db/Common.Database.Connection.h"
#include "http/Http.Dispatcher.h"
#include "http/Http.ErrorAnswer.h"
#include "http/Http.RequestLog.h"
#include "http/Http.Server.h"
#include "http/Http.Tls.h"
#include "http/Http.TokenCheck.h"
#include "service/Http.Service.h"

namespace {

using namespace std::chrono_literals;

// One kind of error an operation or a stage can raise: the code the service layer answers it
// with and the type name the listener's plain-text answer shows.
struct TRaised {
  // Several rows may share a kind: a std and a Boost system error are both SystemError.
  TErrorKind kind;
  // What a test puts in the request to ask for this row, so it has to be unique; RaisedByName()
  // takes the first match.
  const char* name;
  // Has to throw. If it returned, the probe would answer "still here" where an error body is
  // expected.
  std::function<void()> raise;
  // Often not the type's name: a std::runtime_error has the code "Exception" here and
  // "runtime_error" below.
  const char* code;
  const char* className;
};

// Makes a real connection attempt fail, so that the error comes from the database code itself and
// not from a throw in the test. Should the attempt succeed, the logic_error keeps the promise of
// noreturn and fails the test, since its row expects TConnectFailure.
[[noreturn]] void ConnectNowhere() {
  TDbConnection connection;
  connection.Server = "/nonexistent/kw-error-answers.sock";
  connection.PoolSize = 0;
  connection.Connect();
  throw std::logic_error("connected to nowhere");
}

// The rows are built on the first call and live until the program ends, so references to them stay
// valid. The test thread and the handlers both use them; the initialization of a local static is
// thread-safe and the rows are const afterwards.
const std::vector<TRaised>& RaisedErrors() {
  // The HttpError row is raised with 500 so that it fits the status the tests expect of the other
  // rows; Refusals() has one with a status of its own, 409. The date and number rows call the real
  // parsers with text they reject, so their messages are the parsers' own.
  static const std::vector<TRaised> cases = {
      {TErrorKind::HttpError, "HttpError", [] { throw EHttpError(500, "m"); }, "Exception", "EHttpError"},
      {TErrorKind::InvalidJson, "InvalidJson", [] { throw EInvalidJson("m"); }, "InvalidJson", "EInvalidJson"},
      {TErrorKind::DatabaseError, "DatabaseError", [] { throw EDatabaseError("m"); }, "DatabaseError",
       "EDatabaseError"},
      {TErrorKind::DatabaseUnreachable, "DatabaseUnreachable", ConnectNowhere, "TConnectFailure", "TConnectFailure"},
      {TErrorKind::DateError, "DateError", [] { ISO8601ToLocalDateTime("05/03/2024"); }, "Iso8601Error",
       "EIso8601Error"},
      {TErrorKind::ConvertError, "ConvertError", [] { StrToInt("x"); }, "ConvertError", "EConvertError"},
      {TErrorKind::ServerConfigError, "ServerConfigError", [] { throw EServerConfigError("m"); }, "ServerConfigError",
       "EServerConfigError"},
      {TErrorKind::ListenerError, "ListenerError", [] { throw THttpListenerError("m"); }, "THttpListenerError",
       "THttpListenerError"},
      {TErrorKind::TlsError, "TlsError", [] { throw ETlsError("m"); }, "TlsError", "ETlsError"},
      {TErrorKind::TokenCheckError, "TokenCheckError", [] { throw TJwtCheckError("m"); }, "TJwtCheckError",
       "TJwtCheckError"},
      {TErrorKind::SystemError, "SystemError",
       [] { throw std::system_error(std::make_error_code(std::errc::io_error), "m"); }, "system_error", "system_error"},
      {TErrorKind::SystemError, "BoostSystemError",
       [] { throw boost::system::system_error(make_error_code(boost::system::errc::io_error), "m"); }, "system_error",
       "system_error"},
      {TErrorKind::FilesystemError, "FilesystemError",
       [] { throw std::filesystem::filesystem_error("m", std::make_error_code(std::errc::io_error)); },
       "filesystem_error", "filesystem_error"},
      {TErrorKind::RangeError, "RangeError", [] { throw std::range_error("m"); }, "range_error", "range_error"},
      {TErrorKind::OverflowError, "OverflowError", [] { throw std::overflow_error("m"); }, "overflow_error",
       "overflow_error"},
      {TErrorKind::UnderflowError, "UnderflowError", [] { throw std::underflow_error("m"); }, "underflow_error",
       "underflow_error"},
      {TErrorKind::RegexError, "RegexError", [] { throw std::regex_error(std::regex_constants::error_paren); },
       "regex_error", "regex_error"},
      {TErrorKind::RuntimeError, "RuntimeError", [] { throw std::runtime_error("m"); }, "Exception", "runtime_error"},
      {TErrorKind::InvalidArgument, "InvalidArgument", [] { throw std::invalid_argument("m"); }, "invalid_argument",
       "invalid_argument"},
      {TErrorKind::DomainError, "DomainError", [] { throw std::domain_error("m"); }, "domain_error", "domain_error"},
      {TErrorKind::LengthError, "LengthError", [] { throw std::length_error("m"); }, "length_error", "length_error"},
      {TErrorKind::OutOfRange, "OutOfRange", [] { throw std::out_of_range("m"); }, "out_of_range", "out_of_range"},
      {TErrorKind::FutureError, "FutureError", [] { throw std::future_error(std::future_errc::no_state); },
       "future_error", "future_error"},
      {TErrorKind::LogicError, "LogicError", [] { throw std::logic_error("m"); }, "logic_error", "logic_error"},
      {TErrorKind::BadArrayNewLength, "BadArrayNewLength", [] { throw std::bad_array_new_length(); },
       "bad_array_new_length", "bad_array_new_length"},
      {TErrorKind::BadAlloc, "BadAlloc", [] { throw std::bad_alloc(); }, "bad_alloc", "bad_alloc"},
      {TErrorKind::BadAnyCast, "BadAnyCast", [] { throw std::bad_any_cast(); }, "bad_any_cast", "bad_any_cast"},
      {TErrorKind::BadCast, "BadCast", [] { throw std::bad_cast(); }, "bad_cast", "bad_cast"},
      {TErrorKind::BadTypeid, "BadTypeid", [] { throw std::bad_typeid(); }, "bad_typeid", "bad_typeid"},
      {TErrorKind::BadFunctionCall, "BadFunctionCall", [] { throw std::bad_function_call(); }, "bad_function_call",
       "bad_function_call"},
      {TErrorKind::BadOptionalAccess, "BadOptionalAccess", [] { throw std::bad_optional_access(); },
       "bad_optional_access", "bad_optional_access"},
      {TErrorKind::BadVariantAccess, "BadVariantAccess", [] { throw std::bad_variant_access(); }, "bad_variant_access",
       "bad_variant_access"},
      {TErrorKind::BadWeakPtr, "BadWeakPtr", [] { throw std::bad_weak_ptr(); }, "bad_weak_ptr", "bad_weak_ptr"},
      {TErrorKind::BadException, "BadException", [] { throw std::bad_exception(); }, "bad_exception", "bad_exception"},
      {TErrorKind::Exception, "Exception", [] { throw std::exception(); }, "Exception", "exception"},
      // Boost throws its errors wrapped; they are known by what they wrap.
      {TErrorKind::OutOfRange, "BoostWrapped", [] { boost::throw_exception(std::out_of_range("m")); }, "out_of_range",
       "out_of_range"},
      // Not even a std::exception.
      {TErrorKind::Unknown, "Unknown", [] { throw 42; }, "Exception", "unknown"},
  };
  return cases;
}

// The names are compared as text, since the string_view makes == look at the characters and not at
// the pointers. An unknown name raises a logic_error too, which the server under test answers like
// any other error; the name in its message then shows up in the mismatched body.
const TRaised& RaisedByName(std::string_view name) {
  for (const TRaised& c : RaisedErrors())
    if (c.name == name) return c;
  throw std::logic_error("no raised error " + std::string(name));
}

// The message text the error carries; empty for one that is no std::exception.
std::string WhatOf(const TRaised& c) {
  // The error is raised once more here instead of having its text written out, because the what()
  // of types such as std::bad_cast is up to the standard library. This needs a raise that gives
  // the same message each time.
  try {
    c.raise();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  // Reached by the row that throws an int, for which the listener's answer ends right after
  // "Message: ".
  return {};
}

// The service layer's error body: indented by four, lines ended by CR LF.
std::string ServiceBody(std::string_view code, std::string_view message) {
  // Both texts go in as they are, without escaping. A message with quotes must come escaped
  // already, as in the rows of Refusals(), where \"kind\" is written with its backslashes.
  return "{\r\n    \"error\": {\r\n        \"code\": \"" + std::string(code) + "\",\r\n        \"message\": \"" +
         std::string(message) + "\"\r\n    }\r\n}";
}

// The answer's header fields in order, "Name: value", without the Date.
std::vector<std::string> Fields(const THttpTestResponse& r) {
  std::vector<std::string> out;
  // The Date changes from answer to answer and would spoil an exact comparison. Everything else
  // stays, repeats included, so a field sent twice makes a test fail as surely as a missing one.
  for (const auto& [name, value] : r.Headers)
    if (name != "Date") out.push_back(name + ": " + value);
  return out;
}

// The contract the probe server publishes. It has one operation that fails on demand and one that
// succeeds without a result, which the service layer has to tell apart.
class IErrorProbe {
public:
  virtual ~IErrorProbe() = default;
  // The value of "kind" in the request's JSON body; the contract's registration gives the
  // parameter that name.
  virtual std::string Raise(const std::string& kind) = 0;
  // A null result is expected to be answered with 404 and EntityNotFound.
  virtual std::shared_ptr<boost::json::object> Nothing() = 0;
};

class TErrorProbe final : public IErrorProbe {
public:
  // The first three names raise errors that carry their own status, which the rows of Refusals()
  // ask for. "None" returns normally, and any other name is looked up in RaisedErrors().
  std::string Raise(const std::string& kind) override {
    if (kind == "Unauthorized") throw EHttpUnauthorized("Invalid code or expired link");
    // The 7 seconds are to come back as "Retry-After: 7".
    if (kind == "TooManyRequests") throw EHttpTooManyRequests("Slow down", 7s);
    if (kind == "Conflict") throw EHttpError(409, "Busy");
    // For the request with an unacceptable Accept header: its body asks for nothing wrong, so the
    // 415 can have no other cause.
    if (kind == "None") return "raised nothing";
    RaisedByName(kind).raise();
    // Reached only when a row's raise returns instead of throwing.
    return "still here";
  }
  std::shared_ptr<boost::json::object> Nothing() override { return nullptr; }
};

// A service server behind the request log, as the api and app servers have it.
struct TProbeServer {
  // The contract, its implementation and the address are set before ServeOn() joins the server to
  // the dispatcher, and Start() comes last, when everything can answer. The tests then post to
  // paths such as /kw/api/ErrorProbe/Raise.
  TProbeServer() {
    Contract<IErrorProbe>(server.Contracts(), "IErrorProbe", "ErrorProbe")
        .Op("Raise", &IErrorProbe::Raise, {"kind"})
        .Op("Nothing", &IErrorProbe::Nothing);
    // The factory makes a new probe whenever it is called, so no state passes from one probe to
    // the next.
    RegisterImplementation<IErrorProbe>(server.Contracts(),
                                        [](const TServiceCallContext&) { return std::make_unique<TErrorProbe>(); });
    // Port 0 lets the system choose a free port; the tests read it from the dispatcher once it has
    // started.
    server.SetBaseUrl("http://+:0/kw/api");
    server.SetModelName("ErrorProbe");
    // Taken from the server rather than written twice, so that the two cannot disagree.
    dispatcher.SetBaseUrl(server.BaseUrl());
    // The request log would answer an escaped error with a reference in place of the message. That
    // the tests see the error's own code and message shows that the service layer caught it first.
    server.ServeOn(dispatcher, {std::make_shared<TFrameworkLogMiddleware>()});
    dispatcher.Start();
  }
  TServiceServer server;
  // Declared after the server and so destroyed before it, while what it serves still exists.
  THttpDispatcher dispatcher;
};

// Raises what the path's last segment names, from a handler with no stage to catch it.
THttpChain RaisingChain(std::vector<std::shared_ptr<IHttpServerMiddleware>> stages = {}) {
  return THttpChain(std::move(stages), [](THttpContext& c) {
    // Tells the two answers apart: the listener's answer to an escaped error drops this field, the
    // request log's answer keeps it.
    c.Response().SetHeader("X-Before", "set before the error");
    const std::string& path = c.Request().Path;
    // For "/kw/auth/RangeError" the last slash is at 8, so the name starts at 9 and is
    // "RangeError". The temporary string lives to the end of the statement, which is as long as
    // the lookup needs its view.
    RaisedByName(path.substr(path.rfind('/') + 1)).raise();
  });
}

const THttpTestHeaders kJson = {{"Content-Type", "application/json"}};

// A request that the service layer answers with an error, and the whole answer expected. It holds
// more than TRaised does, because here the path, the method, a header or the body may be the
// reason.
struct TRefusal {
  TErrorKind kind;
  const char* name;
  std::string method, path;
  THttpTestHeaders headers;
  std::string body;
  // Written out in each row although the table has one too, so that a wrong entry in the table
  // cannot confirm itself.
  int status;
  // The message is in its escaped form, as it stands in the JSON text.
  std::string code, message;        // empty code: no body
  // In the order they are sent, right after service-version.
  std::vector<std::string> fields;  // beside service-version, Content-Type, Content-Length, nosniff
};

// Each request is wrong in one respect. "[1]" is well-formed JSON but no object, so it is
// InvalidJson, while "{}" is an object that lacks "kind" and so gives MissingParameter. The 405
// row has an empty code and expects an Allow field instead of a body.
const std::vector<TRefusal>& Refusals() {
  static const std::vector<TRefusal> cases = {
      {TErrorKind::UnknownPath, "UnknownPath", "POST", "/kw/api/ErrorProbe/Nope", kJson, "{}", 404,
       "UrlInfoError", "Unknown path \\\"ErrorProbe/Nope\\\"", {"Cache-Control: no-store"}},
      {TErrorKind::MethodNotAllowed, "MethodNotAllowed", "GET", "/kw/api/ErrorProbe/Raise", {}, "", 405, "", "",
       {"Cache-Control: no-store", "Allow: POST"}},
      {TErrorKind::UnsupportedMediaType, "UnsupportedContentType", "POST", "/kw/api/ErrorProbe/Raise",
       {{"Content-Type", "text/plain"}}, "{}", 415, "UnsupportedMediaType", "Unsupported media type: text/plain",
       {"Cache-Control: no-store"}},
      {TErrorKind::UnsupportedMediaType, "UnsupportedAccept", "POST", "/kw/api/ErrorProbe/Raise",
       {{"Accept", "text/html"}}, R"({"kind":"None"})", 415, "UnsupportedMediaType",
       "Unsupported media type: text/html", {"Cache-Control: no-store"}},
      {TErrorKind::InvalidJson, "InvalidJson", "POST", "/kw/api/ErrorProbe/Raise", kJson, "[1]", 400, "InvalidJson",
       "Expected an object but found an array at $", {"Cache-Control: no-store"}},
      {TErrorKind::MissingParameter, "MissingParameter", "POST", "/kw/api/ErrorProbe/Raise", kJson, "{}", 400,
       "MissingParameter", "Missing value for parameter \\\"kind\\\"", {"Cache-Control: no-store"}},
      {TErrorKind::EntityNotFound, "EntityNotFound", "POST", "/kw/api/ErrorProbe/Nothing", kJson, "", 404,
       "EntityNotFound", "Requested entity does not exist", {"Cache-Control: no-store"}},
      {TErrorKind::HttpError, "HttpError", "POST", "/kw/api/ErrorProbe/Raise", kJson, R"({"kind":"Conflict"})", 409,
       "Exception", "Busy", {"Cache-Control: no-store"}},
      {TErrorKind::Unauthorized, "Unauthorized", "POST", "/kw/api/ErrorProbe/Raise", kJson,
       R"({"kind":"Unauthorized"})", 401, "Unauthorized", "Invalid code or expired link", {"Cache-Control: no-store"}},
      {TErrorKind::TooManyRequests, "TooManyRequests", "POST", "/kw/api/ErrorProbe/Raise", kJson,
       R"({"kind":"TooManyRequests"})", 429, "TooManyRequests", "Slow down",
       {"Cache-Control: no-store", "Retry-After: 7"}},
  };
  return cases;
}

}  // namespace

TEST(ErrorAnswers, TheServiceLayerAnswersEachRaisedErrorWithItsCode) {
  TProbeServer probe;
  THttpTestClient client(probe.dispatcher.Port());
  for (const TRaised& c : RaisedErrors()) {
    SCOPED_TRACE(c.name);
    const auto r = client.Request("POST", "/kw/api/ErrorProbe/Raise", kJson,
                                  "{\"kind\":\"" + std::string(c.name) + "\"}");
    // The thrown int has no what(), so the service layer supplies a text of its own for it.
    const std::string message = std::string(c.name) == "Unknown" ? "Unknown error" : WhatOf(c);
    // Invalid JSON is the one kind in these rows that is the client's fault, hence 400 against 500
    // for the rest.
    const bool json = std::string(c.code) == "InvalidJson";
    EXPECT_EQ(r.Status, json ? 400 : 500);
    // The status is checked twice, against the number above and against the table, so that answer
    // and table can only change together.
    EXPECT_EQ(r.Status, ErrorKindInfo(c.kind).Status);
    EXPECT_EQ(ErrorKindInfo(c.kind).Code, c.code);
    const std::string body = ServiceBody(c.code, message);
    EXPECT_EQ(r.Body, body);
    // Whole lists are compared, so an extra, missing or moved field fails as well.
    EXPECT_EQ(Fields(r), (std::vector<std::string>{"service-version: 2", "Cache-Control: no-store",
                                                   "Content-Type: application/json",
                                                   "Content-Length: " + std::to_string(body.size()),
                                                   "X-Content-Type-Options: nosniff"}));
  }
}

TEST(ErrorAnswers, TheServiceLayersOwnRefusals) {
  TProbeServer probe;
  THttpTestClient client(probe.dispatcher.Port());
  for (const auto& c : Refusals()) {
    SCOPED_TRACE(c.name);
    const auto r = client.Request(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.Status, c.status);
    // An HttpError's status is its raiser's.
    if (c.kind != TErrorKind::HttpError) {
      EXPECT_EQ(ErrorKindInfo(c.kind).Status, c.status);
    }
    EXPECT_EQ(ErrorKindInfo(c.kind).Code, c.code);
    std::vector<std::string> fields = {"service-version: 2"};
    // The row's own fields belong between service-version and the fields that describe the body.
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    // Without a body there is no Content-Type either, only a length of 0.
    if (c.code.empty()) {
      EXPECT_EQ(r.Body, "");
      fields.push_back("Content-Length: 0");
    } else {
      const std::string body = ServiceBody(c.code, c.message);
      EXPECT_EQ(r.Body, body);
      fields.push_back("Content-Type: application/json");
      fields.push_back("Content-Length: " + std::to_string(body.size()));
    }
    fields.push_back("X-Content-Type-Options: nosniff");
    EXPECT_EQ(Fields(r), fields);
  }
}

// The chain has no stages, so the handler's error reaches the listener itself. The status is then
// 500 for each kind, even for InvalidJson, which the service layer answers with 400; only the
// class name and the message still tell the errors apart.
TEST(ErrorAnswers, TheListenerNamesWhatEscapedEveryStage) {
  THttpDispatcher dispatcher("http://+:0/kw/auth", RaisingChain());
  dispatcher.Start();
  THttpTestClient client(dispatcher.Port());
  for (const TRaised& c : RaisedErrors()) {
    SCOPED_TRACE(c.name);
    const auto r = client.Request("POST", "/kw/auth/" + std::string(c.name), {}, "");
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.Status, ErrorKindInfo(TErrorKind::Unhandled).Status);
    EXPECT_EQ(r.Reason, "Internal Server Error");
    EXPECT_EQ(ErrorKindInfo(c.kind).TypeName, c.className);
    // The space before the line break is part of the answer.
    const std::string body = "Exception Class: " + std::string(c.className) + " \r\nMessage: " + WhatOf(c);
    EXPECT_EQ(r.Body, body);
    // X-Before is not in the list: what the handler had set before the error must not reach the
    // client.
    EXPECT_EQ(Fields(r), (std::vector<std::string>{"Content-Type: text/plain",
                                                   "Content-Length: " + std::to_string(body.size()),
                                                   "X-Content-Type-Options: nosniff"}));
  }
  // Outside the base URL /kw/auth. The handler raises on whatever it is given, so a 404 in place
  // of 500 also shows that it did not run.
  const auto none = client.Request("GET", "/elsewhere");
  EXPECT_EQ(none.Status, 404);
  EXPECT_EQ(none.Status, ErrorKindInfo(TErrorKind::NotFound).Status);
  EXPECT_EQ(none.Body, "");
  EXPECT_EQ(Fields(none), (std::vector<std::string>{"Content-Length: 0", "X-Content-Type-Options: nosniff"}));
}

// With the request log as a stage, the client gets neither the error's type nor its message, just
// a reference. Different errors are raised to show that the answer has the same form for each.
TEST(ErrorAnswers, TheRequestLogAnswersWithAFreshReference) {
  THttpDispatcher dispatcher("http://+:0/kw/app", RaisingChain({std::make_shared<TFrameworkLogMiddleware>()}));
  dispatcher.Start();
  THttpTestClient client(dispatcher.Port());
  ASSERT_EQ(ErrorKindInfo(TErrorKind::ServerError).Code, "ServerError");
  std::string previous;
  // RuntimeError comes twice, at both ends, and each reference is compared with the one just
  // before it.
  for (const char* name : {"RuntimeError", "DatabaseError", "Unknown", "RuntimeError"}) {
    SCOPED_TRACE(name);
    const auto r = client.Request("GET", "/kw/app/" + std::string(name));
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.Status, ErrorKindInfo(TErrorKind::ServerError).Status);
    std::smatch m;
    // The whole body has to match, so nothing of the error's own text can slip in. The raw strings
    // need the delimiter "re" because the pattern itself contains a closing parenthesis followed
    // by a quote, which would end a plain one.
    ASSERT_TRUE(std::regex_match(r.Body, m,
                                 std::regex(R"re(\{"error":\{"code":"ServerError","message":"Internal server error: )re"
                                            R"re(([A-Za-z0-9_-]{22})"\}\})re")))
        << r.Body;
    EXPECT_NE(m[1].str(), previous);
    // A copy, because the match points into this round's body, which is gone in the next round.
    previous = m[1].str();
    // Here X-Before survives and comes first, unlike in the listener's answer.
    EXPECT_EQ(Fields(r), (std::vector<std::string>{"X-Before: set before the error", "Content-Type: application/json",
                                                   "Content-Length: " + std::to_string(r.Body.size()),
                                                   "X-Content-Type-Options: nosniff"}));
  }
}

namespace {

// A request the token check turns away, with the plain text it gives as the reason.
struct TTokenRefusal {
  TErrorKind kind;
  THttpTestHeaders headers;
  std::string body;
};

// A request without an Authorization field is a kind of its own. "Bearer x" does have a token, but
// one without the dots that separate the parts of a compact JWT.
const std::vector<TTokenRefusal> kTokenRefusals = {
    {TErrorKind::NoToken, {}, "Unauthorized"},
    {TErrorKind::TokenRefused, {{"Authorization", "Bearer x"}}, "Malformed Compact Serialization"},
};

// Builds an answer without a body. The extra part goes between the status line and Content-Length
// and has to bring its own CR LF, as "Retry-After: 5\r\n" does.
std::string Bare(std::string_view statusLine, std::string_view extra = "") {
  return "HTTP/1.1 " + std::string(statusLine) + "\r\n" + std::string(extra) +
         "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
}

// The request is raw bytes, because an ordinary client could not send some of these.
struct TBareRefusal {
  TErrorKind kind;
  std::string request;
  std::string answer;
};

// Tied to the limits set in the test below. A declared length of 100001 is one above the body
// limit; 2000 is within it but above the memory budget of 1024, so it gives 503 and not 413. The
// 5000 letters exceed the 4096 header bytes, with 414 or 431 depending on where they stand. The
// 408 request lacks its final blank line, so the server waits until the header time is up. No body
// bytes follow the declared lengths: the declaration alone is refused.
const std::vector<TBareRefusal> kBareRefusals = {
    {TErrorKind::BadRequest, "this is not http\r\n\r\n", Bare("400 Bad Request")},
    {TErrorKind::RequestTimeout, "GET /x HTTP/1.1\r\nHost: h\r\n", Bare("408 Request Timeout")},
    {TErrorKind::PayloadTooLarge, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100001\r\n\r\n",
     Bare("413 Payload Too Large")},
    {TErrorKind::UriTooLong, "GET /x/" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
     Bare("414 URI Too Long")},
    {TErrorKind::HeaderFieldsTooLarge, "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
     Bare("431 Request Header Fields Too Large")},
    {TErrorKind::Overloaded, "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n",
     Bare("503 Service Unavailable", "Retry-After: 5\r\n")},
};

}  // namespace

TEST(ErrorAnswers, TheTokenCheckRefusesInPlainText) {
  const std::string secret = "error answers secret of 32+ bytes";
  // The callback fills in the key through its argument. It refers to the local string, which is
  // declared before the check and the dispatcher and so outlives both.
  auto check = std::make_shared<TJwtMiddleware>([&](std::string& s) { s = secret; });
  // The handler would answer 200, so a 401 shows that the check ended the request before it.
  THttpDispatcher dispatcher("http://+:0/kw/api", THttpChain({check}, [](THttpContext& c) {
                               c.Response().SetStatus(200);
                               c.Response().End();
                             }));
  dispatcher.Start();
  THttpTestClient client(dispatcher.Port());
  for (const auto& c : kTokenRefusals) {
    SCOPED_TRACE(c.body);
    const auto r = client.Request("POST", "/kw/api/x", c.headers, "");
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Status, ErrorKindInfo(c.kind).Status);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(Fields(r), (std::vector<std::string>{"www-authenticate: Bearer", "Cache-Control: no-store",
                                                   "Content-Type: text/plain",
                                                   "Content-Length: " + std::to_string(c.body.size()),
                                                   "X-Content-Type-Options: nosniff"}));
  }
}

// The listener's own answers, before any stage: fixed bytes, then the connection closes.
TEST(ErrorAnswers, TheListenerRefusesRequestsItCannotTake) {
  THttpDispatcher dispatcher("http://+:0/x", THttpChain({}, [](THttpContext& c) {
                               c.Response().SetStatus(200);
                               c.Response().End();
                             }));
  // The limits are set before Start(), and kept small so that short requests can exceed them.
  dispatcher.Settings().MaxHeaderBytes = 4096;
  dispatcher.Settings().MaxBodyBytes = 100000;
  dispatcher.Settings().BodyMemoryBudget = 1024;
  dispatcher.Settings().HeaderTimeout = 300ms;
  dispatcher.Start();
  for (const auto& c : kBareRefusals) {
    SCOPED_TRACE(c.answer.substr(0, c.answer.find('\r')));
    // "HTTP/1.1 " takes 9 characters, so the three from there on are the status.
    EXPECT_EQ(c.answer.substr(9, 3), std::to_string(ErrorKindInfo(c.kind).Status));
    const int fd = kwtest::ConnectRaw(dispatcher.Port());
    ASSERT_GE(fd, 0);
    // Well above the 300 ms header timeout, so the 408 has time to arrive, while a connection that
    // stays open cannot hang the test.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_TRUE(kwtest::SendAll(fd, c.request));
    std::string answer;
    char buf[4096];
    // Reads on until recv gives 0, when the server has closed, or -1, as at the time limit.
    // Stopping at the first piece could miss bytes sent after the expected answer.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    EXPECT_EQ(answer, c.answer);
  }
}

// A kind added to the table gets a case above, or this fails.
TEST(ErrorAnswers, EveryKindOfTheTableHasACase) {
  // These three have no row in a list, as the tests for the listener and the request log check
  // them directly.
  std::set<TErrorKind> covered = {TErrorKind::Unhandled, TErrorKind::NotFound, TErrorKind::ServerError};
  for (const auto& c : RaisedErrors()) covered.insert(c.kind);
  for (const auto& c : Refusals()) covered.insert(c.kind);
  for (const auto& c : kTokenRefusals) covered.insert(c.kind);
  for (const auto& c : kBareRefusals) covered.insert(c.kind);
  // Goes by the table's own list, so that a new kind is noticed without a change here.
  for (const TErrorKindInfo& info : ErrorKinds())
    EXPECT_TRUE(covered.count(info.Kind)) << "no case raises kind " << static_cast<int>(info.Kind);
}
