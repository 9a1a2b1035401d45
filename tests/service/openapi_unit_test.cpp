/*
 * Builds OpenAPI documents straight from a small test contract, without a server or a request, and
 * checks the resulting JSON. Document() registers the contract and its implementation in a
 * registry of its own, picks the contract by model name and returns the finished document, with or
 * without token security. The described structs supply the definitions, the operations supply the
 * paths, and each test looks at one side of that. No state is shared between the tests, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <regex>

#include "service/Http.OpenApi.h"
#include "service/Http.Service.h"

namespace {

// The field FCode appears in the document as "Code", without its leading F.
struct TDocBase {
  std::string FCode;
};
BOOST_DESCRIBE_STRUCT(TDocBase, (), (FCode))
struct TDocRow : TDocBase {
  std::int32_t num = 0;
  TDateTime when;
  TVariant maybe;
  std::vector<std::shared_ptr<TDocRow>> children;  // refers to itself
  std::shared_ptr<TDocRow> parent;                 // written null when there is none
};
// The base has to be named in the second argument, or the inherited field would be missing from
// the definition.
BOOST_DESCRIBE_STRUCT(TDocRow, (TDocBase), (num, when, maybe, children, parent))

class IDocService {
public:
  virtual ~IDocService() = default;
  virtual std::shared_ptr<TDocRow> Get(const std::string& id, std::int32_t depth) = 0;
  virtual bool Put(std::shared_ptr<TDocRow> Row) = 0;
  virtual double Ping() = 0;
};
// Only completes the registration: the tests read the contract's description and look at none of
// these results.
class TDocService final : public IDocService {
public:
  std::shared_ptr<TDocRow> Get(const std::string&, std::int32_t) override { return nullptr; }
  bool Put(std::shared_ptr<TDocRow>) override { return true; }
  double Ping() override { return 1; }
};

// The model name "UnitDoc" must be the same in both places, or at(0) throws. The document is built
// from raw pointers, so `contracts` has to stay alive during the call. Put is the one operation
// marked with a method of its own; Get and Ping end up under "post".
boost::json::object Document(bool token) {
  TServiceRegistry registry;
  Contract<IDocService>(registry, "IDocService", "UnitDoc")
      .Op("Get", &IDocService::Get, {"id", "depth"})
      .Op("Put", &IDocService::Put, {"Row"}, "PUT")
      .Op("Ping", &IDocService::Ping);
  RegisterImplementation<IDocService>(registry, [](const TServiceCallContext&) { return std::make_unique<TDocService>(); });
  const auto contracts = registry.ContractsOfModel("UnitDoc");
  return BuildOpenApiDocument({contracts.at(0).get()}, {"h:1", "/x/api", token});
}

}  // namespace

TEST(ServiceOpenApiSchema, DefinitionsFollowTheDescription) {
  const auto doc = Document(false);
  const auto& row = doc.at("definitions").at("TDocRow").as_object();
  const auto& props = row.at("properties").as_object();
  // Boost.JSON objects iterate in insertion order, so this compares the order of the properties as
  // well: the base's field first, then the struct's own. Comparing two objects with ==, as for
  // "num" below, ignores order.
  std::vector<std::string> names;
  for (const auto& p : props) names.emplace_back(p.key());
  EXPECT_EQ(names, (std::vector<std::string>{"Code", "num", "when", "maybe", "children", "parent"}));
  EXPECT_EQ(props.at("num"), (boost::json::object{{"type", "integer"}, {"format", "int32"}}));
  EXPECT_FALSE(props.at("maybe").as_object().contains("type"));  // null, number or string
  EXPECT_EQ(props.at("children").at("items").at("$ref"), "#/definitions/TDocRow");
  EXPECT_FALSE(props.at("children").as_object().contains("x-nullable")) << "a list is never null";
  EXPECT_EQ(props.at("parent"), (boost::json::object{{"$ref", "#/definitions/TDocRow"}, {"x-nullable", true}}));
  std::vector<std::string> definitions;
  for (const auto& d : doc.at("definitions").as_object()) definitions.emplace_back(d.key());
  // TDocRow is listed once although Get, Put and its own two members refer to it, and its base
  // gets no definition of its own.
  EXPECT_EQ(definitions, (std::vector<std::string>{"TDocRow", "ErrorResponse"}));
}

// A strict client checks date-times against the document: its pattern must take every form the
// writer produces, and no RFC 3339 format may claim a zone the wire never carries.
TEST(ServiceOpenApiSchema, DateTimePatternTakesWhatTheWriterWrites) {
  const auto doc = Document(false);
  const auto& when = doc.at("definitions").at("TDocRow").at("properties").at("when").as_object();
  EXPECT_EQ(when.at("type"), "string");
  EXPECT_FALSE(when.contains("format"));
  // regex_search is content with a match anywhere in the text, so the pattern must anchor itself:
  // "2024-03-05T10:30:15Z" begins with an accepted form and still has to be refused.
  const std::regex pattern(std::string(when.at("pattern").as_string()));
  // One value for each shape of the text: date only, whole minutes, seconds, milliseconds, then
  // day zero (1899-12-30) with and without a time, and years at both ends.
  for (const TDateTimeParts& p : {TDateTimeParts{2024, 3, 5, 0, 0, 0, 0}, TDateTimeParts{2024, 3, 5, 10, 30, 0, 0},
                                  TDateTimeParts{2024, 3, 5, 10, 30, 15, 0}, TDateTimeParts{2024, 3, 5, 10, 30, 15, 250},
                                  TDateTimeParts{1899, 12, 30, 0, 0, 0, 0}, TDateTimeParts{1899, 12, 30, 10, 30, 0, 0},
                                  TDateTimeParts{100, 1, 1, 0, 0, 0, 0}, TDateTimeParts{9999, 12, 31, 23, 59, 59, 999}}) {
    const std::string text = FormatIsoDateTime(EncodeDateTime(p));
    EXPECT_TRUE(std::regex_search(text, pattern)) << text;
  }
  for (const char* text : {"2024-03-05T10:30:15Z", "2024-03-05T10:30+01:00", "2024-03-05 10:30", "45356.5"})
    EXPECT_FALSE(std::regex_search(std::string(text), pattern)) << text;
}

// Every answer an operation can give is declared: the service layer's errors with their body,
// and behind the token the plain-text 401, which the token mode adds to what it produces.
TEST(ServiceOpenApiSchema, ErrorAnswersAndTheTokenAreDeclared) {
  for (const bool token : {false, true}) {
    SCOPED_TRACE(token ? "token" : "open");
    const auto doc = Document(token);
    const auto& get = doc.at("paths").at("/DocService/Get").at("post").as_object();
    std::vector<std::string> statuses;
    for (const auto& r : get.at("responses").as_object()) statuses.emplace_back(r.key());
    std::vector<std::string> expected{"200", "400", "404", "405", "415", "500", "default"};
    // Position 2 puts "401" between "400" and "404"; the statuses are compared in document order.
    if (token) expected.insert(expected.begin() + 2, "401");
    EXPECT_EQ(statuses, expected);
    // 401 is left out here because its schema is a plain string, checked below, and not the
    // ErrorResponse object.
    for (const char* status : {"400", "404", "415", "500", "default"})
      EXPECT_EQ(get.at("responses").at(status).at("schema").at("$ref"), "#/definitions/ErrorResponse") << status;
    EXPECT_FALSE(get.at("responses").at("405").as_object().contains("schema")) << "a 405 has no body";
    const auto& error = doc.at("definitions").at("ErrorResponse");
    EXPECT_EQ(error.at("properties").at("error").at("required"), (boost::json::array{"code", "message"}));
    // Array comparison depends on order, so JSON has to come before plain text.
    boost::json::array produces{"application/json"};
    if (token) {
      produces.emplace_back("text/plain");
      EXPECT_EQ(get.at("responses").at("401").at("schema").at("type"), "string");
      const std::string description(doc.at("securityDefinitions").at("jwt").at("description").as_string());
      EXPECT_NE(description.find("Bearer"), std::string::npos) << description;
    }
    EXPECT_EQ(get.at("produces"), produces);
  }
}

TEST(ServiceOpenApiSchema, BodiesMethodsAndScalarResults) {
  const auto doc = Document(true);
  const auto& paths = doc.at("paths").as_object();
  const auto& get = paths.at("/DocService/Get").at("post");
  // Both arguments are properties of one body parameter, which is why index 0 holds "id" and
  // "depth" together.
  EXPECT_EQ(get.at("parameters").at(0).at("schema").at("required"), (boost::json::array{"id", "depth"}));
  EXPECT_EQ(get.at("parameters").at(0).at("schema").at("properties").at("depth").at("type"), "integer");
  // The marked method decides the path item's member.
  const auto& put = paths.at("/DocService/Put").as_object();
  // An ASSERT, because at("put") below would throw on a missing member.
  ASSERT_TRUE(put.contains("put"));
  EXPECT_EQ(put.at("put").at("parameters").at(0).at("schema").at("$ref"), "#/definitions/TDocRow");
  // No parameters: an object without the (then invalid) empty "required" list.
  const auto& ping = paths.at("/DocService/Ping").at("post");
  EXPECT_FALSE(ping.at("parameters").at(0).at("schema").as_object().contains("required"));
  EXPECT_EQ(ping.at("responses").at("200").at("schema").at("properties").at("value").at("format"), "double");
  EXPECT_EQ(ping.at("responses").at("200").at("schema").at("required"), (boost::json::array{"value"}));
  // The inner list would hold scopes, which an API key does not have, so it stays empty.
  EXPECT_EQ(ping.at("security"), (boost::json::array{boost::json::object{{"jwt", boost::json::array{}}}}));
  EXPECT_EQ(doc.at("host"), "h:1");
  EXPECT_EQ(doc.at("basePath"), "/x/api");
}
