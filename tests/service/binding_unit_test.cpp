/*
 * Checks how a JSON request body becomes the arguments of a service operation, and how the service
 * layer reports errors, reads media headers, keeps its request context and limits body sizes. The
 * binding cases go through BindAndCall, which finds an operation in a contract, binds the body,
 * invokes the operation on a probe object and turns the answer or the exception into one line of
 * text. The body limit cases use a second contract with declared text widths and stop at binding.
 * Each contract is built once, on first use, and shared by later cases. No server is started.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "service/Http.Service.h"

namespace {

struct TRowSave {
  std::string taskItemId;
  std::int32_t taskNum = 0;
  // Not empty on purpose: a case can then tell an absent member, which leaves "initial", from one
  // that was sent empty.
  std::string notes = "initial";
};
// Boost.Describe reports only the members listed here, so a field added to the struct must be
// added to this list too.
BOOST_DESCRIBE_STRUCT(TRowSave, (), (taskItemId, taskNum, notes))

class IBindingProbe {
public:
  virtual ~IBindingProbe() = default;
  virtual std::string One(const std::string& taskId) = 0;
  virtual std::string Three(std::string userId, std::int32_t count, bool flag) = 0;
  virtual std::string Save(std::shared_ptr<TRowSave> Item) = 0;
  virtual std::string Mixed(std::shared_ptr<TRowSave> row, TVariant when) = 0;
};

// Each operation answers with what it received, so a case compares one string.
class TBindingProbe final : public IBindingProbe {
public:
  std::string One(const std::string& taskId) override { return "taskId=" + taskId; }
  std::string Three(std::string userId, std::int32_t count, bool flag) override {
    return userId + "," + std::to_string(count) + "," + (flag ? "true" : "false");
  }
  std::string Save(std::shared_ptr<TRowSave> Item) override {
    // Item is used without a null check because binding refuses a null or empty body as a missing
    // parameter before the call is made.
    return Item->taskItemId + "," + std::to_string(Item->taskNum) + "," + Item->notes;
  }
  std::string Mixed(std::shared_ptr<TRowSave> row, TVariant when) override {
    // The index shows which alternative binding chose: 1 for a JSON null, 2 for 45356.5, which
    // becomes a TDateTime. Reordering the alternatives of TVariant would change these answers.
    return row->taskItemId + "," + std::to_string(when.index());
  }
};

const TServiceContract& ProbeContract() {
  // The registry is local and gone after the first call; the static shared_ptr keeps the contract
  // alive, so the returned reference stays valid for later cases.
  static const std::shared_ptr<const TServiceContract> contract = [] {
    TServiceRegistry registry;
    // The names in braces go with the C++ parameters by position, and they are what a body and the
    // error messages use.
    Contract<IBindingProbe>(registry, "IBindingProbe", "UnitBinding")
        .Op("One", &IBindingProbe::One, {"taskId"})
        .Op("Three", &IBindingProbe::Three, {"userId", "count", "flag"})
        .Op("Save", &IBindingProbe::Save, {"Item"})
        .Op("Mixed", &IBindingProbe::Mixed, {"row", "when"});
    // Needed although BindAndCall makes its own probe: ContractsOfModel throws for a contract that
    // has no implementation.
    RegisterImplementation<IBindingProbe>(registry,
                                          [](const TServiceCallContext&) { return std::make_unique<TBindingProbe>(); });
    return registry.ContractsOfModel("UnitBinding").at(0);
  }();
  return *contract;
}

// "value: <result>" on success, "<code>: <message>" on failure.
std::string BindAndCall(const std::string& op, const std::string& body) {
  for (const auto& o : ProbeContract().Operations) {
    if (o.Name != op) continue;
    try {
      // Errors in the body surface here, before any probe exists; both handlers below turn them
      // into text for the comparison.
      auto call = o.Bind(body);
      TBindingProbe probe;
      IBindingProbe* impl = &probe;
      const TCallOutcome outcome = call->Invoke(impl);
      std::string text;
      TJsonWriter w(text);
      outcome.Write(w);
      w.Finish();
      // The answer is an object with the result under "value". as_string throws on anything but a
      // string, so this helper suits only operations that return text.
      return "value: " + std::string(boost::json::parse(text).at("value").as_string());
    } catch (const EInvalidJson& e) {
      return std::string("InvalidJson: ") + e.what();
    } catch (const EHttpError& e) {
      return std::string(e.ErrorCode()) + ": " + e.what();
    }
  }
  // A misspelt operation name in a case yields this text, which then fails the comparison instead
  // of passing unnoticed.
  return "no such operation";
}

struct TBindCase {
  // Becomes part of the test's name, so it must be unique in the table and consist of letters and
  // digits only.
  const char* name;
  std::string op, body, expected;
};

class ServiceBinding : public ::testing::TestWithParam<TBindCase> {};

TEST_P(ServiceBinding, BindsTheBodyToTheParameters) {
  EXPECT_EQ(BindAndCall(GetParam().op, GetParam().body), GetParam().expected);
}

// Parameter names match in any letter case, while "value" and the fields of an object match
// exactly. "value" stands in for a parameter only when the operation has just one. A single object
// parameter takes the whole body: {"Item": {...}} therefore leaves every field at its initial
// value, giving ",0,initial". Next to other parameters the object is an ordinary member, as "row"
// is in Mixed. Error paths start at $ and keep the spelling of the body, hence $.TaskId.
const TBindCase kBindCases[] = {
    {"ExactName", "One", R"({"taskId": "42"})", "value: taskId=42"},
    {"NameInCapitals", "One", R"({"TASKID": "42"})", "value: taskId=42"},
    {"ValueBindsTheOnlyParameter", "One", R"({"value": "42"})", "value: taskId=42"},
    {"ValueIsCaseSensitive", "One", R"({"Value": "42"})", "MissingParameter: Missing value for parameter \"taskId\""},
    {"NullGivesEmptyString", "One", R"({"taskId": null})", "value: taskId="},
    {"UnknownMembersAndIdIgnored", "One", R"({"$id": 1, "other": [1], "taskId": "7"})", "value: taskId=7"},
    {"EmptyObject", "One", "{}", "MissingParameter: Missing value for parameter \"taskId\""},
    {"EmptyBody", "One", "", "MissingParameter: Missing value for parameter \"taskId\""},
    {"NumberForString", "One", R"({"taskId": 42})", "InvalidJson: Expected a string but found a number at $.taskId"},
    {"MemberNameKeptInPath", "One", R"({"TaskId": true})",
     "InvalidJson: Expected a string but found a boolean at $.TaskId"},
    {"BodyNotAnObject", "One", R"(["42"])", "InvalidJson: Expected an object but found an array at $"},
    {"StringBody", "One", R"("42")", "InvalidJson: Expected an object but found a string at $"},
    {"ThreeParameters", "Three", R"({"flag": true, "USERID": "u", "count": 3})", "value: u,3,true"},
    {"ValueDoesNotBindOneOfMany", "Three", R"({"value": "u", "count": 3, "flag": true})",
     "MissingParameter: Missing value for parameter \"userId\""},
    {"FirstMissingInDeclarationOrder", "Three", R"({"flag": true})",
     "MissingParameter: Missing value for parameter \"userId\""},
    {"NullForInteger", "Three", R"({"userId": "u", "count": null, "flag": true})",
     "InvalidJson: Expected an integer but found null at $.count"},
    {"WholeBodyIsTheObject", "Save", R"({"$id": 3, "taskItemId": "A1", "taskNum": 2, "notes": "n"})",
     "value: A1,2,n"},
    {"AbsentMembersKeepInitialValues", "Save", R"({"taskItemId": "A1"})", "value: A1,0,initial"},
    {"FieldNamesAreCaseSensitive", "Save", R"({"TaskItemId": "A1", "NOTES": "x"})", "value: ,0,initial"},
    {"WrappedObjectBindsEmptyFields", "Save", R"({"Item": {"taskItemId": "A1"}})", "value: ,0,initial"},
    {"NullObjectIsMissing", "Save", "null", "MissingParameter: Missing value for parameter \"Item\""},
    {"EmptyBodyForObject", "Save", "", "MissingParameter: Missing value for parameter \"Item\""},
    {"ArrayForObject", "Save", "[]", "InvalidJson: Expected an object but found an array at $"},
    {"BadFieldInObject", "Save", R"({"taskNum": "2"})", "InvalidJson: Expected an integer but found a string at $.taskNum"},
    {"ObjectAmongOthersIsAMember", "Mixed", R"({"row": {"taskItemId": "R"}, "when": 45356.5})", "value: R,2"},
    {"VariantNull", "Mixed", R"({"row": {"taskItemId": "R"}, "when": null})", "value: R,1"},
};
// The generator replaces the default numeric suffix with the case's name, so a failure or a filter
// can point at one row.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceBinding, ::testing::ValuesIn(kBindCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceBindingErrors, MalformedJsonIsReportedByTheServer) {
  // The parse itself happens in the server; binding sees values only. A contract with a
  // parameter count that does not match its names is refused when it is declared.
  class IBroken {
  public:
    virtual ~IBroken() = default;
    virtual bool Op(std::string a) = 0;
  };
  TServiceRegistry registry;
  // One parameter but two names: the mismatch is found while the contract is being declared, so no
  // request is needed to reveal it.
  EXPECT_THROW(Contract<IBroken>(registry, "IBroken", "UnitBroken").Op("Op", &IBroken::Op, {"a", "b"}), std::logic_error);
  // ... and a contract without implementation cannot be served.
  EXPECT_THROW(registry.ContractsOfModel("UnitBroken"), std::logic_error);
}

}  // namespace

TEST(ServiceErrors, HttpErrorsCarryTheStatusAndCodeOfTheirKind) {
  using namespace std::chrono_literals;
  struct TCase {
    const char* name;
    // Held by value as the common type, so the status, code and headers of each special form must
    // survive in EHttpError itself.
    EHttpError error;
    int status;
    const char* code;
    // Empty when the error sets no such header; otherwise the wait in whole seconds, so 30s gives
    // "30".
    const char* retryAfter;
  };
  const std::vector<TCase> cases = {
      {"an operation's own status", HttpError(409, "busy"), 409, "Exception", ""},
      {"the 401 form", EHttpUnauthorized("no"), 401, "Unauthorized", ""},
      {"the 429 form", EHttpTooManyRequests("slow down", 30s), 429, "TooManyRequests", "30"},
      {"a refusal of the service layer", EHttpError(TErrorKind::MissingParameter, "m"), 400, "MissingParameter", ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Status(), c.status);
    EXPECT_EQ(c.error.ErrorCode(), c.code);
    EXPECT_EQ(c.error.Headers().Get("Retry-After"), c.retryAfter);
  }
}

// MediaTypeOf cuts the parameters from the first semicolon and the blanks around the type but
// keeps its letter case, so callers must compare without regard to case.
TEST(ServiceNegotiation, ContentTypeAndAccept) {
  struct TMedia {
    const char* header;
    const char* media;
  };
  for (const auto& c : std::vector<TMedia>{{"application/json", "application/json"},
                                          {" Application/JSON ; charset=utf-8", "Application/JSON"},
                                          {"text/plain;x", "text/plain"},
                                          {"", ""}})
    EXPECT_EQ(MediaTypeOf(c.header), c.media) << c.header;

  struct TAccept {
    const char* header;
    bool json;
  };
  // A wildcard or any entry of the list may match, in any letter case and even with a low q. The
  // subtype must match as a whole, so "application/jsonx" fails, and an empty header accepts
  // nothing here.
  const std::vector<TAccept> accepts = {
      {"*/*", true},
      {"application/json", true},
      {"APPLICATION/*", true},
      {"text/html, application/json;q=0.1", true},
      {"text/html,*/*;q=0.8", true},
      {"text/html", false},
      {"application/jsonx", false},
      {"application/xml, text/*", false},
      {"", false},
  };
  for (const auto& c : accepts) EXPECT_EQ(AcceptsJson(c.header), c.json) << c.header;
}

TEST(ServiceRequestContext, BoundOnlyWhileAScopeLasts) {
  EXPECT_FALSE(HasRequestContext());
  // Asking without a bound context throws, so code that may run outside a request has to check
  // HasRequestContext first.
  EXPECT_THROW(RequestContext(), std::logic_error);
  THttpRequest request;
  THttpResponse response;
  THttpContext http(request, response);
  {
    TRequestContext outer(http);
    // Declared after its context, so it is destroyed first and the binding never outlives the
    // object it refers to.
    TRequestContextScope outerScope(outer);
    {
      TRequestContext inner(http);
      TRequestContextScope innerScope(inner);
      // Addresses are compared because both contexts wrap the same http object and only identity
      // tells them apart.
      EXPECT_EQ(&RequestContext(), &inner);
    }
    EXPECT_EQ(&RequestContext(), &outer);  // the previous binding comes back
  }
  EXPECT_FALSE(HasRequestContext());
}

namespace {

// Holds one of its own kind: no nesting depth bounds it.
struct TTreeNode {
  std::string notes;
  // A body may nest "parent" inside "parent" without end, so Tree has no longest body even though
  // notes has a width.
  std::shared_ptr<TTreeNode> parent;
};
BOOST_DESCRIBE_STRUCT(TTreeNode, (), (notes, parent))

class IWidthProbe {
public:
  virtual ~IWidthProbe() = default;
  virtual std::string One(const std::string& taskId) = 0;
  virtual std::string Three(std::string userId, std::int32_t count, bool flag) = 0;
  virtual std::string Save(std::shared_ptr<TRowSave> Item) = 0;
  // messageText is absent from TextWidths, which leaves this operation without a limit of its own.
  virtual std::string Open(const std::string& messageText) = 0;
  // A variant can hold a text and no width is declared for "when", so the body is unbounded here
  // as well.
  virtual std::string Mixed(std::shared_ptr<TRowSave> row, TVariant when) = 0;
  virtual std::string Tree(std::shared_ptr<TTreeNode> node) = 0;
};

// The answers are of no interest: the limit cases read MaxBodyBytes and call Bind but never invoke
// an operation.
class TWidthProbe final : public IWidthProbe {
public:
  std::string One(const std::string& taskId) override { return taskId; }
  std::string Three(std::string userId, std::int32_t count, bool) override { return userId + std::to_string(count); }
  std::string Save(std::shared_ptr<TRowSave> Item) override { return Item->taskItemId + Item->notes; }
  std::string Open(const std::string& messageText) override { return messageText; }
  std::string Mixed(std::shared_ptr<TRowSave> row, TVariant) override { return row->notes; }
  std::string Tree(std::shared_ptr<TTreeNode> node) override { return node->notes; }
};

const TServiceOperation& WidthProbe(const std::string& name) {
  static const std::shared_ptr<const TServiceContract> contract = [] {
    TServiceRegistry registry;
    // One table serves parameters such as taskId and fields inside an object such as notes.
    // "USERID" is written in capitals to show that it still finds userId.
    Contract<IWidthProbe>(registry, "IWidthProbe", "UnitWidths")
        .TextWidths({{"taskId", 7}, {"taskItemId", 7}, {"notes", 1000}, {"USERID", 10}})
        .Op("One", &IWidthProbe::One, {"taskId"})
        .Op("Three", &IWidthProbe::Three, {"userId", "count", "flag"})
        .Op("Save", &IWidthProbe::Save, {"Item"})
        .Op("Open", &IWidthProbe::Open, {"messageText"})
        .Op("Mixed", &IWidthProbe::Mixed, {"row", "when"})
        .Op("Tree", &IWidthProbe::Tree, {"node"});
    RegisterImplementation<IWidthProbe>(registry,
                                        [](const TServiceCallContext&) { return std::make_unique<TWidthProbe>(); });
    return registry.ContractsOfModel("UnitWidths").at(0);
  }();
  // The reference returned points into the static contract, so it remains valid after this
  // function ends.
  for (const auto& op : contract->Operations)
    if (op.Name == name) return op;
  throw std::logic_error("no operation " + name);
}

// A text of n characters outside the BMP, each as JSON's longest escape.
std::string Escaped(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += "\\uD83D\\uDE00";
  return '"' + text + '"';
}

// Members pretty-printed as a formatter lays them out: a line and four spaces each.
std::string Pretty(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string body = "{";
  // A size above 1 means a member already follows the opening brace, so a comma is due before the
  // next one.
  for (const auto& [name, value] : members) body += (body.size() > 1 ? ",\r\n    \"" : "\r\n    \"") + name + "\": " + value;
  return body + "\r\n}";
}

}  // namespace

TEST(ServiceBodyLimits, AnOperationTakesTheLongestBodyItsTextsCanMake) {
  struct TCase {
    std::string op;
    std::uint64_t limit;  // 0: none of its own
    std::string longest;  // its longest honest body; empty when it has none
  };
  // Numbers and booleans take their longest spelling, -2147483648 and false. For Save the body
  // comes to 12157 bytes: 12002 for the quoted notes, 86 for taskItemId, and the rest for names,
  // the number and layout. That is above 11 KiB (11264) and within 12 KiB (12288).
  const std::vector<TCase> cases = {
      {"One", 1024, Pretty({{"taskId", Escaped(7)}})},
      // Widths are found by name in any letter case.
      {"Three", 1024, Pretty({{"userId", Escaped(10)}, {"count", "-2147483648"}, {"flag", "false"}})},
      // The single object is the whole body.
      {"Save", 12 * 1024,
       Pretty({{"taskItemId", Escaped(7)}, {"taskNum", "-2147483648"}, {"notes", Escaped(1000)}})},
      {"Open", 0, ""},
      {"Mixed", 0, ""},
      {"Tree", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const TServiceOperation& op = WidthProbe(c.op);
    EXPECT_EQ(op.MaxBodyBytes, c.limit);
    // Without a limit MaxBodyBytes is 0, and the size comparison below would make no sense.
    if (c.longest.empty()) continue;
    EXPECT_LE(c.longest.size(), op.MaxBodyBytes);
    // Fitting the limit is not enough; the escaped text must also bind without being refused.
    EXPECT_NO_THROW(op.Bind(c.longest));
  }
}

// Sizes round up to the next KiB with a minimum of one: 1024 stays 1024, 1025 gives 2048, and
// 35301 gives 35840. No longest body at all gives 0, which differs from a longest body of 0 bytes.
TEST(ServiceBodyLimits, TheLimitIsTheLongestBodyInWholeKiB) {
  using ServiceDetail::BodyLimitOf;
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases = {
      {std::nullopt, 0}, {0, 1024}, {1, 1024}, {1024, 1024}, {1025, 2048}, {35301, 35 * 1024}};
  // The value streamed only labels a failure; 999999 marks the row without a longest body.
  for (const auto& [longest, limit] : cases) EXPECT_EQ(BodyLimitOf(longest), limit) << longest.value_or(999999);
}
