// The service layer: contracts (abstract classes) whose operations are reached as
// POST <base>/<Service>/<Operation> with JSON bodies, their registry, the per-request context
// and the errors operations raise to choose a status.
//
//   class IGreeter { public: virtual ~IGreeter() = default;
//                    virtual std::string Hello(const std::string& name) = 0; };
//   Contract<IGreeter>("IGreeter", "Demo").TextWidths({{"name", 40}}).Op("Hello", &IGreeter::Hello, {"name"});
//   RegisterImplementation<IGreeter>([](const TServiceCallContext& c) { return std::make_unique<TGreeter>(c); });
//
// Registration is explicit (server modules call their contract's register function before
// start), idempotent, and happens before any server starts; afterwards the registry is only read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/mp11/tuple.hpp>

#include "common/Common.ErrorKind.h"
#include "config/Common.Config.h"
#include "http/Http.ErrorAnswer.h"
#include "http/Http.Server.h"
#include "service/Http.Json.h"
#include "service/Http.Schema.h"
#include "service/Http.ServiceContract.h"

// ---- errors ----

// Raised by an operation to choose the response status; the body carries the code of its kind
// and the message.
class EHttpError : public ECodedError {
public:
  EHttpError(int AStatus, const std::string& AMessage) : EHttpError(TErrorKind::HttpError, AMessage, AStatus) {}
  // The service layer's own refusals, with their kind's status.
  EHttpError(TErrorKind AKind, const std::string& AMessage)
      : EHttpError(AKind, AMessage, ErrorKindInfo(AKind).Status) {}
  int Status() const { return FStatus; }
  std::string_view ErrorCode() const { return ErrorKindInfo(Kind()).Code; }
  // The whole message; what() ends at the first NUL, which a decoded path may hold.
  const std::string& Message() const { return FMessage; }
  // Header fields the answer carries beside the error body.
  const THttpHeaders& Headers() const { return FHeaders; }

protected:
  EHttpError(TErrorKind AKind, const std::string& AMessage, int AStatus)
      : ECodedError(AKind, AMessage), FStatus(AStatus), FMessage(AMessage) {}
  THttpHeaders FHeaders;

private:
  int FStatus;
  std::string FMessage;
};
using HttpError = EHttpError;

// The 401 form.
class EHttpUnauthorized : public EHttpError {
public:
  explicit EHttpUnauthorized(const std::string& AMessage) : EHttpError(TErrorKind::Unauthorized, AMessage) {}
};

// The 429 form, telling the client when to try again.
class EHttpTooManyRequests : public EHttpError {
public:
  EHttpTooManyRequests(const std::string& AMessage, std::chrono::seconds ARetryAfter)
      : EHttpError(TErrorKind::TooManyRequests, AMessage) {
    FHeaders.Set("Retry-After", std::to_string(ARetryAfter.count()));
  }
};

// ---- content negotiation ----

// The media type of a Content-Type value: parameters dropped, trimmed.
std::string_view MediaTypeOf(std::string_view AContentType);
// Whether an Accept value lists "*/*", "application/json" or "application/*".
bool AcceptsJson(std::string_view AAccept);

// ---- per-request context ----

class TRequestContext {
public:
  explicit TRequestContext(THttpContext& AHttp) : FHttp(AHttp) {}
  TRequestContext(const TRequestContext&) = delete;
  TRequestContext& operator=(const TRequestContext&) = delete;

  THttpContext& Http() { return FHttp; }
  THttpRequest& Request() { return FHttp.Request(); }
  THttpResponse& Response() { return FHttp.Response(); }
  // The claims of the request's checked token, or nullptr without one.
  const boost::json::object* User() const { return FHttp.User ? &*FHttp.User : nullptr; }

private:
  THttpContext& FHttp;
};

// The context of the request the calling thread serves; throws std::logic_error outside a call.
TRequestContext& RequestContext();
bool HasRequestContext();

// Binds a context to the current thread for its lifetime.
class TRequestContextScope {
public:
  explicit TRequestContextScope(TRequestContext& AContext);
  ~TRequestContextScope();
  TRequestContextScope(const TRequestContextScope&) = delete;
  TRequestContextScope& operator=(const TRequestContextScope&) = delete;

private:
  TRequestContext* FPrevious;
};

// ---- what a call is given ----

// Where a call reads the time; the system clock, but a test may stop it.
using TServiceClock = std::function<std::chrono::system_clock::time_point()>;

// What an implementation object is made from, anew for each call.
struct TServiceCallContext {
  // The call's database connection settings, as they are when the call starts.
  TDbConnectionParams Database;
  TServiceClock Clock = std::chrono::system_clock::now;
};

// Makes the implementation object of one call.
template <class Intf> using TImplementationFactory = std::function<std::unique_ptr<Intf>(const TServiceCallContext&)>;

// ---- contracts ----

// The contracts a service server serves and their factories, which hold what its host hands
// its calls. Each server has its own, so no two hosts share one and a host's factories go with
// it.
class TServiceRegistry {
public:
  TServiceRegistry() = default;
  TServiceRegistry(const TServiceRegistry&) = delete;
  TServiceRegistry& operator=(const TServiceRegistry&) = delete;

  // The entry of a contract type, made on first use.
  TServiceContract& Entry(std::type_index AType);
  // Adds AOperation to AContract, an entry of this registry, or replaces the one of its name.
  TServiceOperation& PutOperation(TServiceContract& AContract, TServiceOperation AOperation);
  // Copies of the contracts of a model, in registration order; throws std::logic_error for a
  // contract without implementation.
  std::vector<std::shared_ptr<const TServiceContract>> ContractsOfModel(const std::string& AModelName) const;

private:
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TServiceContract>> FContracts;
};

namespace ServiceDetail {

template <class T> using TArg = std::remove_cvref_t<T>;

template <class T> constexpr bool IsScalar =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
    std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>;

template <class... A> constexpr bool IsSingleTransfer = false;
template <class A> constexpr bool IsSingleTransfer<A> = TIsSharedTransfer<TArg<A>>::value;

template <class R> TCallOutcome MakeOutcome(R&& r) {
  using T = std::remove_cvref_t<R>;
  TCallOutcome o;
  if constexpr (IsScalar<T>) {
    o.Write = [v = std::forward<R>(r)](TJsonWriter& w) {
      w.BeginObject();
      w.Key("value");
      if constexpr (std::is_same_v<T, std::string>) w.String(v);
      else if constexpr (std::is_same_v<T, bool>) w.Bool(v);
      else if constexpr (std::is_same_v<T, double>) w.Double(v);
      else w.Int(v);
      w.EndObject();
    };
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    o.Write = [v = std::forward<R>(r)](TJsonWriter& w) { w.Value(v); };
  } else if constexpr (std::is_same_v<T, std::shared_ptr<boost::json::object>>) {
    o.NoObject = !r;
    o.Write = [v = std::forward<R>(r)](TJsonWriter& w) { w.Value(*v); };
  } else if constexpr (TIsSharedTransfer<T>::value) {
    o.NoObject = !r;
    o.Write = [v = std::forward<R>(r)](TJsonWriter& w) {
      w.Reserve(EstimateTransferObject(*v, 0));
      WriteTransferObject(w, *v);
    };
  } else {
    static_assert(sizeof(T) == 0, "unsupported result type of a service operation");
  }
  return o;
}

template <class R> constexpr TResultForm ResultFormOf() {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_void_v<T>) return TResultForm::None;
  else if constexpr (IsScalar<T>) return TResultForm::Scalar;
  else if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, std::shared_ptr<boost::json::object>>)
    return TResultForm::JsonObject;
  else return TResultForm::TransferObject;
}

template <class R> TSchemaFunction ResultSchemaOf() {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_void_v<T>) return nullptr;
  else if constexpr (IsScalar<T>)
    return [](TSchemaDefinitions& defs) -> boost::json::value {
      return {{"type", "object"}, {"required", boost::json::array{"value"}}, {"properties", {{"value", SchemaOf<T>(defs)}}}};
    };
  else return &SchemaOf<T>;
}

bool NameMatches(std::string_view AMember, std::string_view AParameter);
[[noreturn]] void ThrowMissingParameter(const std::string& AName);

template <class Intf, class R, class... A>
class TBoundCall final : public IBoundCall {
public:
  using TMethod = R (Intf::*)(A...);
  explicit TBoundCall(TMethod AMethod) : FMethod(AMethod) {}
  std::tuple<TArg<A>...> Values;

  TCallOutcome Invoke(void* AImplementation) override {
    Intf* impl = static_cast<Intf*>(AImplementation);
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... a) { (impl->*FMethod)(a...); }, Values);
      return {};
    } else {
      return MakeOutcome(std::apply([&](auto&... a) -> R { return (impl->*FMethod)(a...); }, Values));
    }
  }

private:
  TMethod FMethod;
};

// The body's members as the operation's parameters: a member binds the parameter of its name
// (case-insensitive), or the only parameter when it is named "value"; others are skipped.
template <class TValues> struct TParameterTarget {
  TValues& Values;
  const std::vector<TServiceParameter>& Params;
  std::array<bool, std::tuple_size_v<TValues>> Seen{};
};

template <class TValues> TJsonSlot ParameterOf(void* ATarget, std::string_view AKey, TJsonBudget&) {
  constexpr std::size_t N = std::tuple_size_v<TValues>;
  auto& target = *static_cast<TParameterTarget<TValues>*>(ATarget);
  for (std::size_t i = 0; i < N; ++i) {
    if (!NameMatches(AKey, target.Params[i].Name) && !(N == 1 && AKey == "value")) continue;
    target.Seen[i] = true;
    TJsonSlot slot;
    if constexpr (N > 0)
      boost::mp11::mp_with_index<N>(i, [&](auto I) { slot = JsonSlotOf(std::get<I>(target.Values)); });
    return slot;
  }
  return {};
}

template <class TValues> inline constexpr TJsonFieldOps kParametersOps{
    [](void*, const TJsonScalar& v, TJsonBudget&) { ThrowJsonKind(v.Kind, "an object"); },
    [](void* target, TJsonKind kind, TJsonBudget&) -> TJsonContainer {
      if (kind != TJsonKind::Object) ThrowJsonKind(kind, "an object");
      return {target, &ParameterOf<TValues>};
    }};

template <class Intf, class R, class... A>
std::unique_ptr<IBoundCall> Bind(R (Intf::*AMethod)(A...), const std::vector<TServiceParameter>& AParams,
                                 std::string_view ABody) {
  using TValues = std::tuple<TArg<A>...>;
  auto call = std::make_unique<TBoundCall<Intf, R, A...>>(AMethod);
  TParameterTarget<TValues> target{call->Values, AParams};
  if (!ABody.empty()) {
    if constexpr (IsSingleTransfer<A...>)
      ReadJson(ABody, JsonSlotOf(std::get<0>(call->Values)));  // a single object parameter is the whole body
    else
      ReadJson(ABody, {&target, &kParametersOps<TValues>});
  }
  std::size_t i = 0;
  boost::mp11::tuple_for_each(call->Values, [&](const auto& value) {
    // An object parameter given null has no value.
    if constexpr (TIsSharedTransfer<std::remove_cvref_t<decltype(value)>>::value) target.Seen[i] = value != nullptr;
    if (!target.Seen[i]) ThrowMissingParameter(AParams[i].Name);
    ++i;
  });
  return call;
}

template <class T> TServiceParameter MakeParameter(std::string AName) {
  using U = TArg<T>;
  static_assert(IsScalar<U> || TIsSharedTransfer<U>::value || TIsTransferList<U>::value ||
                    std::is_same_v<U, TDateTime> || std::is_same_v<U, TVariant>,
                "unsupported parameter type of a service operation");
  return {std::move(AName), TIsSharedTransfer<U>::value, &SchemaOf<U>};
}

void CheckParameterCount(const std::string& AOperation, std::size_t ANames, std::size_t AArguments);

// ---- the longest JSON a value can be written as ----

// A character outside the BMP, escaped: two \uXXXX.
inline constexpr std::uint64_t kLongestCharacter = 12;
// Room for a pretty printer's line break and indentation before each member and at the end.
inline constexpr std::uint64_t kMemberLayout = 16;

std::optional<std::size_t> TextWidth(const TTextWidths& AWidths, std::string_view AName);
// An object's longest text grown by one member; none stays none.
std::optional<std::uint64_t> AddMember(std::optional<std::uint64_t> AObject, std::string_view AName,
                                       std::optional<std::uint64_t> AValue);
// An operation's body limit from the longest body: rounded up to whole KiB, at least one.
std::uint64_t BodyLimitOf(std::optional<std::uint64_t> ALongestBody);

// Objects nested deeper than this count as unbounded: an object may hold one of its own kind.
inline constexpr int kLongestNesting = 8;

// None when nothing bounds it: a text of no declared width, a list, a date or a variant.
template <class T>
std::optional<std::uint64_t> LongestJson(std::string_view AName, const TTextWidths& AWidths, int ADepth = 0) {
  using U = TArg<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    const auto width = TextWidth(AWidths, AName);
    if (!width) return std::nullopt;
    return 2 + kLongestCharacter * *width;
  } else if constexpr (std::is_same_v<U, bool>) {
    return 5;  // false
  } else if constexpr (std::is_same_v<U, std::int32_t>) {
    return 11;  // -2147483648
  } else if constexpr (std::is_same_v<U, std::int64_t>) {
    return 20;
  } else if constexpr (std::is_same_v<U, double>) {
    return 24;  // -1.7976931348623157e+308
  } else if constexpr (TIsSharedTransfer<U>::value) {
    using E = typename TIsSharedTransfer<U>::Element;
    if (ADepth >= kLongestNesting) return std::nullopt;
    std::optional<std::uint64_t> object = 2 + kMemberLayout;
    boost::mp11::mp_for_each<TTransferFields<E>>([&](auto D) {
      using F = std::remove_cvref_t<decltype(std::declval<E&>().*D.pointer)>;
      if (object) object = AddMember(object, D.name, LongestJson<F>(D.name, AWidths, ADepth + 1));
    });
    return object;
  } else {
    return std::nullopt;
  }
}

// The longest body of a call with these parameters: the single object parameter is the whole
// body, any others are the members of one object. A contract that declares no widths leaves
// every body to its server's limit.
template <class... A>
std::optional<std::uint64_t> LongestBody(const std::vector<TServiceParameter>& AParams, const TTextWidths& AWidths) {
  if (AWidths.empty()) return std::nullopt;
  if constexpr (IsSingleTransfer<A...>) {
    return LongestJson<A...>(AParams[0].Name, AWidths);
  } else {
    std::optional<std::uint64_t> body = 2 + kMemberLayout;
    [[maybe_unused]] std::size_t i = 0;
    ((body = AddMember(body, AParams[i].Name, LongestJson<A>(AParams[i].Name, AWidths)), ++i), ...);
    return body;
  }
}

}  // namespace ServiceDetail

// Declares operations of the contract Intf; see the example at the top.
template <class Intf>
class TContractBuilder {
public:
  TContractBuilder(TServiceRegistry& ARegistry, TServiceContract& AEntry) : FRegistry(ARegistry), FEntry(AEntry) {}

  // The widths of the texts of the operations declared after it, which bound their bodies.
  TContractBuilder& TextWidths(TTextWidths AWidths) {
    FWidths = std::move(AWidths);
    return *this;
  }

  template <class R, class... A>
  TContractBuilder& Op(std::string AName, R (Intf::*AMethod)(A...), std::initializer_list<const char*> AParamNames = {},
                       std::string AHttpMethod = "POST") {
    return Add(std::move(AName), AMethod, AParamNames, std::move(AHttpMethod), {});
  }

  // An operation whose calls pass AAdmit, with their arguments, before the implementation
  // object is made; it refuses a call by throwing.
  template <class R, class... A>
  TContractBuilder& Op(std::string AName, R (Intf::*AMethod)(A...), std::initializer_list<const char*> AParamNames,
                       std::function<void(const ServiceDetail::TArg<A>&...)> AAdmit) {
    return Add(std::move(AName), AMethod, AParamNames, "POST", std::move(AAdmit));
  }

private:
  template <class R, class... A>
  TContractBuilder& Add(std::string AName, R (Intf::*AMethod)(A...), std::initializer_list<const char*> AParamNames,
                        std::string AHttpMethod, std::function<void(const ServiceDetail::TArg<A>&...)> AAdmit) {
    ServiceDetail::CheckParameterCount(AName, AParamNames.size(), sizeof...(A));
    TServiceOperation op;
    op.Name = std::move(AName);
    op.Method = std::move(AHttpMethod);
    const char* const* name = AParamNames.begin();
    (op.Parameters.push_back(ServiceDetail::MakeParameter<A>(*name++)), ...);
    op.Result = ServiceDetail::ResultFormOf<R>();
    op.ResultSchema = ServiceDetail::ResultSchemaOf<R>();
    op.Bind = [AMethod, params = op.Parameters](std::string_view body) {
      return ServiceDetail::Bind(AMethod, params, body);
    };
    op.MaxBodyBytes = ServiceDetail::BodyLimitOf(ServiceDetail::LongestBody<A...>(op.Parameters, FWidths));
    if (AAdmit)
      op.Admit = [admit = std::move(AAdmit)](const IBoundCall& call) {
        // Bind above makes exactly this type.
        std::apply(admit, static_cast<const ServiceDetail::TBoundCall<Intf, R, A...>&>(call).Values);
      };
    FRegistry.PutOperation(FEntry, std::move(op));
    return *this;
  }

  TServiceRegistry& FRegistry;
  TServiceContract& FEntry;
  TTextWidths FWidths;
};

// Registers (or finds again) the contract Intf of a model in ARegistry; the service name is the
// interface name without its leading "I".
template <class Intf>
TContractBuilder<Intf> Contract(TServiceRegistry& ARegistry, const std::string& AInterfaceName,
                                const std::string& AModelName) {
  static_assert(std::is_polymorphic_v<Intf>, "a contract is an abstract class");
  TServiceContract& entry = ARegistry.Entry(typeid(Intf));
  entry.InterfaceName = AInterfaceName;
  entry.ServiceName = !AInterfaceName.empty() && AInterfaceName.front() == 'I' ? AInterfaceName.substr(1) : AInterfaceName;
  entry.ModelName = AModelName;
  return TContractBuilder<Intf>(ARegistry, entry);
}

// AFactory makes a new object for every call of one of Intf's operations, given the call's
// context; the object is released after the response, so its constructor and destructor are
// the call's set-up and tear-down.
template <class Intf>
void RegisterImplementation(TServiceRegistry& ARegistry, TImplementationFactory<Intf> AFactory) {
  ARegistry.Entry(typeid(Intf)).CreateImplementation =
      [factory = std::move(AFactory)](const TServiceCallContext& AContext) {
        std::shared_ptr<Intf> impl = factory(AContext);
        return std::shared_ptr<void>(impl, impl.get());
      };
}

// ---- the server ----

struct TServiceServerOptions {
  bool OpenApi = true;     // GET <base>/openapi/swagger.json
  bool SwaggerUi = true;   // GET <base>/swaggerui and its assets
  // The OpenAPI document declares the bearer token; checking it is the token check stage's
  // work, which the server module puts in the chain.
  bool TokenAuth = false;
  // The Swagger UI asset base address (a package CDN, without version); empty for the
  // server's own copy. Asked on every page request.
  std::function<std::string()> SwaggerUiBaseUrl;
  // The database settings of a call, asked anew for each call just before its implementation
  // object is made, so an edit of the settings file applies at the next call. Empty: the
  // defaults.
  std::function<TDbConnectionParams()> DatabaseSettings;
  TServiceClock Clock = std::chrono::system_clock::now;
};

class THttpDispatcher;

// The innermost handler of a service server's chain: one base URL, one model.
class TServiceServer {
public:
  TServiceServer() = default;
  void SetBaseUrl(std::string ABaseUrl) { FBaseUrl = std::move(ABaseUrl); }
  const std::string& BaseUrl() const { return FBaseUrl; }
  void SetModelName(std::string AModelName) { FModelName = std::move(AModelName); }
  const std::string& ModelName() const { return FModelName; }
  TServiceServerOptions& Options() { return FOptions; }
  const TServiceServerOptions& Options() const { return FOptions; }
  // The contracts this server may serve; filled before ServeOn.
  TServiceRegistry& Contracts() { return FContracts; }

  // Takes the model's contracts from Contracts(), as they are now, and has the dispatcher
  // serve them behind the stages: its chain ends in their handler, and its router finds each
  // request's operation or document (the documentation needs no token and runs inline).
  // Throws std::logic_error for a contract without implementation and std::invalid_argument
  // for a malformed base URL.
  void ServeOn(THttpDispatcher& ADispatcher, std::vector<std::shared_ptr<IHttpServerMiddleware>> AStages = {}) const;

private:
  std::string FBaseUrl;
  std::string FModelName;
  TServiceServerOptions FOptions;
  TServiceRegistry FContracts;
};
