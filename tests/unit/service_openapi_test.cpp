/*
 * Checks the OpenAPI document built from a small service contract. Document() registers the
 * contract and its implementation, fetches the contract back by its model name and builds the
 * JSON; one test then reads the type definitions, the other the paths, bodies and results. The
 * service's methods are not called, only described.
 */
#include <gtest/gtest.h>

#include "http/Http.Service.h"

namespace {

struct TDocBase {
  std::string FCode;
};
// Described fields become schema properties: FCode is expected as "Code", without its F.
BOOST_DESCRIBE_STRUCT(TDocBase, (), (FCode))
struct TDocRow : TDocBase {
  std::int32_t num = 0;
  TDateTime when;
  TVariant maybe;
  // Must come out as a "$ref" to TDocRow, since writing the type out in place would never end.
  std::vector<std::shared_ptr<TDocRow>> children;  // refers to itself
};
BOOST_DESCRIBE_STRUCT(TDocRow, (TDocBase), (num, when, maybe, children))

class IDocService {
public:
  virtual ~IDocService() = default;
  virtual std::shared_ptr<TDocRow> Get(const std::string& id, std::int32_t depth) = 0;
  virtual bool Put(std::shared_ptr<TDocRow> Row) = 0;
  virtual double Ping() = 0;
};
class TDocService final : public IDocService {
public:
  std::shared_ptr<TDocRow> Get(const std::string&, std::int32_t) override { return nullptr; }
  bool Put(std::shared_ptr<TDocRow>) override { return true; }
  double Ping() override { return 1; }
};

// Each test calls this, so the registrations can run twice in one process. at(0) throws when the
// model has no contract.
boost::json::object Document(bool token) {
  Contract<IDocService>("IDocService", "UnitDoc")
      .Op("Get", &IDocService::Get, {"id", "depth"})
      .Op("Put", &IDocService::Put, {"Row"}, "PUT")
      .Op("Ping", &IDocService::Ping);
  RegisterImplementation<IDocService, TDocService>();
  const auto contracts = TServiceRegistry::Instance().ContractsOfModel("UnitDoc");
  return BuildOpenApiDocument({contracts.at(0).get()}, {"h:1", "/x/api", token});
}

}  // namespace

TEST(ServiceOpenApiSchema, DefinitionsFollowTheDescription) {
  const auto doc = Document(false);
  const auto& row = doc.at("definitions").at("TDocRow").as_object();
  const auto& props = row.at("properties").as_object();
  std::vector<std::string> names;
  for (const auto& p : props) names.emplace_back(p.key());
  // Order counts here: the base's field first, then the row's own in described order.
  EXPECT_EQ(names, (std::vector<std::string>{"Code", "num", "when", "maybe", "children"}));
  EXPECT_EQ(props.at("num"), (boost::json::object{{"type", "integer"}, {"format", "int32"}}));
  EXPECT_EQ(props.at("when").at("format"), "date-time");
  EXPECT_FALSE(props.at("maybe").as_object().contains("type"));  // null, number or string
  EXPECT_EQ(props.at("children").at("items").at("$ref"), "#/definitions/TDocRow");
  // TDocBase gets no definition of its own, as its field is already among the row's properties.
  EXPECT_EQ(doc.at("definitions").as_object().size(), 1u);
}

TEST(ServiceOpenApiSchema, BodiesMethodsAndScalarResults) {
  const auto doc = Document(true);
  const auto& paths = doc.at("paths").as_object();
  const auto& get = paths.at("/DocService/Get").at("post");
  EXPECT_EQ(get.at("parameters").at(0).at("schema").at("required"), (boost::json::array{"id", "depth"}));
  EXPECT_EQ(get.at("parameters").at(0).at("schema").at("properties").at("depth").at("type"), "integer");
  // The marked method decides the path item's member.
  const auto& put = paths.at("/DocService/Put").as_object();
  ASSERT_TRUE(put.contains("put"));
  // A single object parameter is the body itself, while Get's two scalars are wrapped in an object
  // under their names.
  EXPECT_EQ(put.at("put").at("parameters").at(0).at("schema").at("$ref"), "#/definitions/TDocRow");
  // No parameters: an object without the (then invalid) empty "required" list.
  const auto& ping = paths.at("/DocService/Ping").at("post");
  EXPECT_FALSE(ping.at("parameters").at(0).at("schema").as_object().contains("required"));
  // A scalar result is wrapped too, in an object with a "value" member.
  EXPECT_EQ(ping.at("responses").at("200").at("schema").at("properties").at("value").at("format"), "double");
  EXPECT_EQ(ping.at("security"), (boost::json::array{boost::json::object{{"jwt", boost::json::array{}}}}));
  EXPECT_EQ(doc.at("host"), "h:1");
  EXPECT_EQ(doc.at("basePath"), "/x/api");
}
