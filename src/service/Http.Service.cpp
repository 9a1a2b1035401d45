#include "service/Http.Service.h"

#include <mutex>
#include <span>
#include <unordered_map>

#include <boost/url/parse.hpp>

#include "common/Common.Ascii.h"
#include "http/Http.Compress.h"
#include "http/Http.DispatchTarget.h"
#include "http/Http.Dispatcher.h"
#include "service/Http.OpenApi.h"
#include "service/Http.SwaggerUi.h"

namespace {

thread_local TRequestContext* tCurrentContext = nullptr;

std::string JoinSegments(std::span<const std::string> ASegments) {
  std::string out;
  for (std::size_t i = 0; i < ASegments.size(); ++i) {
    if (i > 0) out += '/';
    out += ASegments[i];
  }
  return out;
}

// "/kw/api" + "openapi/swagger.json"; the root's base path is empty.
std::string UnderBase(const std::string& ABasePath, std::string_view ARest) {
  std::string out = ABasePath;
  out += '/';
  out.append(ARest);
  return out;
}

void SendJson(THttpResponse& resp, int status, std::string_view body) {
  resp.SetStatus(status);
  resp.Send("application/json", body);
}

// Bodies are written into one buffer per worker thread that keeps its room between requests:
// a fresh large string per response costs more in page faults than the writing itself.
std::string& BodyBuffer() {
  thread_local std::string buffer;
  constexpr std::size_t kKeepAtMost = 2 * 1024 * 1024;
  if (buffer.capacity() > kKeepAtMost) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

// Documents are read with GET; monitors and link checkers ask with HEAD and get GET's headers.
bool IsGetOrHead(std::string_view AMethod) { return AMethod == "GET" || AMethod == "HEAD"; }

void SendMethodNotAllowed(THttpResponse& resp, std::string_view allowed) {
  THttpHeaders fields;
  fields.Set("Allow", allowed);
  SendErrorAnswer(resp, {.Kind = TErrorKind::MethodNotAllowed, .Fields = &fields});
}

[[noreturn]] void ThrowUnsupportedMediaType(std::string_view what) {
  throw EHttpError(TErrorKind::UnsupportedMediaType, "Unsupported media type: " + std::string(what));
}

}  // namespace

// ---- negotiation ----

std::string_view MediaTypeOf(std::string_view AContentType) {
  return TrimControls(AContentType.substr(0, AContentType.find(';')));
}

bool AcceptsJson(std::string_view AAccept) {
  while (true) {
    const std::size_t comma = AAccept.find(',');
    const std::string_view entry = MediaTypeOf(AAccept.substr(0, comma));
    if (IEquals(entry, "*/*") || IEquals(entry, "application/json") || IEquals(entry, "application/*")) return true;
    if (comma == std::string_view::npos) return false;
    AAccept.remove_prefix(comma + 1);
  }
}

// ---- request context ----

TRequestContext& RequestContext() {
  if (!tCurrentContext) throw std::logic_error("RequestContext used outside a service call");
  return *tCurrentContext;
}

bool HasRequestContext() { return tCurrentContext != nullptr; }

TRequestContextScope::TRequestContextScope(TRequestContext& AContext) : FPrevious(tCurrentContext) {
  tCurrentContext = &AContext;
}

TRequestContextScope::~TRequestContextScope() { tCurrentContext = FPrevious; }

// ---- registry ----

TServiceContract& TServiceRegistry::Entry(std::type_index AType) {
  std::lock_guard lock(FLock);
  for (auto& c : FContracts)
    if (c->Type == AType) return *c;
  auto& c = FContracts.emplace_back(std::make_unique<TServiceContract>());
  c->Type = AType;
  return *c;
}

TServiceOperation& TServiceRegistry::PutOperation(TServiceContract& AContract, TServiceOperation AOperation) {
  std::lock_guard lock(FLock);
  for (auto& op : AContract.Operations)
    if (op.Name == AOperation.Name) return op = std::move(AOperation);
  return AContract.Operations.emplace_back(std::move(AOperation));
}

std::vector<std::shared_ptr<const TServiceContract>> TServiceRegistry::ContractsOfModel(
    const std::string& AModelName) const {
  std::lock_guard lock(FLock);
  std::vector<std::shared_ptr<const TServiceContract>> out;
  for (const auto& c : FContracts) {
    if (c->InterfaceName.empty() || c->ModelName != AModelName) continue;
    if (!c->CreateImplementation)
      throw std::logic_error("No implementation registered for service contract " + c->InterfaceName);
    out.push_back(std::make_shared<const TServiceContract>(*c));
  }
  return out;
}

namespace ServiceDetail {

bool NameMatches(std::string_view AMember, std::string_view AParameter) { return IEquals(AMember, AParameter); }

void ThrowMissingParameter(const std::string& AName) {
  throw EHttpError(TErrorKind::MissingParameter, "Missing value for parameter \"" + AName + "\"");
}

void CheckParameterCount(const std::string& AOperation, std::size_t ANames, std::size_t AArguments) {
  if (ANames != AArguments)
    throw std::logic_error("Operation " + AOperation + " names " + std::to_string(ANames) + " of its " +
                           std::to_string(AArguments) + " parameters");
}


std::optional<std::size_t> TextWidth(const TTextWidths& AWidths, std::string_view AName) {
  for (const auto& [name, width] : AWidths)
    if (IEquals(name, AName)) return width;
  return std::nullopt;
}

std::optional<std::uint64_t> AddMember(std::optional<std::uint64_t> AObject, std::string_view AName,
                                       std::optional<std::uint64_t> AValue) {
  if (!AObject || !AValue) return std::nullopt;
  // Quoted name, colon, value, comma.
  return *AObject + AName.size() + 4 + *AValue + kMemberLayout;
}

std::uint64_t BodyLimitOf(std::optional<std::uint64_t> ALongestBody) {
  constexpr std::uint64_t kKiB = 1024;
  if (!ALongestBody) return 0;
  return std::max<std::uint64_t>(1, (*ALongestBody + kKiB - 1) / kKiB) * kKiB;
}

}  // namespace ServiceDetail

// ---- the server ----

// What a running server serves; built once at start and never changed.
class TServiceTable {
public:
  TServiceTable(std::vector<std::shared_ptr<const TServiceContract>> AContracts, std::string ABasePath,
                TServiceServerOptions AOptions);

  // Finds what the route's path names for the method, once, as the header arrives.
  void Route(std::string_view AMethod, THttpRoute& ARoute) const;
  void Handle(THttpContext& http) const;

private:
  enum class TKind { OpenApi, SwaggerUiPage, SwaggerUiAsset, Operation, MethodNotAllowed };
  // One thing a path under the base path can name. An operation's path with another method
  // names its MethodNotAllowed endpoint, which lists the methods the path takes.
  struct TEndpoint {
    TKind Kind;
    const TSwaggerUiAsset* Asset = nullptr;
    const TServiceContract* Contract = nullptr;
    const TServiceOperation* Operation = nullptr;
    std::size_t OtherMethods = 0;  // an operation's MethodNotAllowed endpoint
    std::string Allowed{};         // MethodNotAllowed: "POST, GET"
  };

  std::size_t Find(std::string_view AMethod, std::span<const std::string> ARest) const;
  // The OpenAPI document as sent to clients addressing the server as AHost.
  std::shared_ptr<const std::string> OpenApiText(const std::string& AHost) const;
  void ServeDocumentation(THttpContext& http, const TEndpoint& endpoint) const;
  void ServeOperation(THttpContext& http, const TEndpoint& endpoint, std::shared_ptr<void>& impl,
                      std::unique_ptr<IBoundCall>& call, TCallOutcome& outcome) const;

  std::vector<std::shared_ptr<const TServiceContract>> FContracts;
  std::string FBasePath;  // raw, no trailing "/", empty for the root
  TServiceServerOptions FOptions;
  std::vector<TEndpoint> FEndpoints;

  // The contracts never change while the server runs, so each host's document is built once.
  // A few hosts are kept; a client making up Host names gets its document built each time.
  static constexpr std::size_t kKeptDocuments = 16;
  mutable std::mutex FDocumentsLock;
  mutable std::unordered_map<std::string, std::shared_ptr<const std::string>> FDocuments;
};

TServiceTable::TServiceTable(std::vector<std::shared_ptr<const TServiceContract>> AContracts, std::string ABasePath,
                             TServiceServerOptions AOptions)
    : FContracts(std::move(AContracts)), FBasePath(std::move(ABasePath)), FOptions(std::move(AOptions)) {
  FEndpoints.push_back({.Kind = TKind::OpenApi});
  FEndpoints.push_back({.Kind = TKind::SwaggerUiPage});
  for (const TSwaggerUiAsset& asset : SwaggerUiAssets())
    FEndpoints.push_back({.Kind = TKind::SwaggerUiAsset, .Asset = &asset});
  for (const auto& c : FContracts) {
    for (const auto& o : c->Operations) {
      // Paths compare without regard to case: operations of one path share one list of methods.
      std::size_t others = FEndpoints.size();
      for (std::size_t i = 0; i < FEndpoints.size(); ++i) {
        const TEndpoint& e = FEndpoints[i];
        if (e.Kind == TKind::Operation && IEquals(e.Contract->ServiceName, c->ServiceName) &&
            IEquals(e.Operation->Name, o.Name))
          others = e.OtherMethods;
      }
      if (others == FEndpoints.size()) FEndpoints.push_back({.Kind = TKind::MethodNotAllowed});
      TEndpoint& list = FEndpoints[others];
      if (!list.Allowed.empty()) list.Allowed += ", ";
      list.Allowed += o.Method;
      FEndpoints.push_back(
          {.Kind = TKind::Operation, .Contract = c.get(), .Operation = &o, .OtherMethods = others});
    }
  }
}

std::size_t TServiceTable::Find(std::string_view AMethod, std::span<const std::string> ARest) const {
  constexpr std::size_t kNone = THttpRoute::kNoEndpoint;
  if (ARest.empty() || ARest.size() > 2) return kNone;
  // The documentation first, as an operation of a service named like it could not be reached.
  if (FOptions.OpenApi && ARest.size() == 2 && IEquals(ARest[0], "openapi") && IEquals(ARest[1], "swagger.json"))
    return 0;
  if (FOptions.SwaggerUi && IEquals(ARest[0], "swaggerui")) {
    if (ARest.size() == 1) return 1;
    for (std::size_t i = 0; i < FEndpoints.size(); ++i)
      if (FEndpoints[i].Kind == TKind::SwaggerUiAsset && FEndpoints[i].Asset->Name == ARest[1]) return i;
  }
  if (ARest.size() != 2) return kNone;
  std::size_t others = kNone;
  for (std::size_t i = 0; i < FEndpoints.size(); ++i) {
    const TEndpoint& e = FEndpoints[i];
    if (e.Kind != TKind::Operation || !IEquals(e.Contract->ServiceName, ARest[0]) || !IEquals(e.Operation->Name, ARest[1]))
      continue;
    if (e.Operation->Method == AMethod) return i;
    others = e.OtherMethods;
  }
  return others;
}

void TServiceTable::Route(std::string_view AMethod, THttpRoute& ARoute) const {
  ARoute.Endpoint = Find(AMethod, ARoute.Rest());
  if (ARoute.Endpoint == THttpRoute::kNoEndpoint) return;
  const TEndpoint& endpoint = FEndpoints[ARoute.Endpoint];
  switch (endpoint.Kind) {
    case TKind::OpenApi:
    case TKind::SwaggerUiPage:
      // Read by people before they have a token, and made from memory alone.
      ARoute.Anonymous = ARoute.Inline = true;
      break;
    case TKind::SwaggerUiAsset:
      // Hundreds of kilobytes, even gzipped: answered on the I/O thread one would hold every
      // other connection of that thread far longer than a short answer, so a worker makes it
      // and the connection's thread only writes it.
      ARoute.Anonymous = true;
      break;
    case TKind::Operation:
      if (endpoint.Operation->MaxBodyBytes > 0) ARoute.MaxBodyBytes = endpoint.Operation->MaxBodyBytes;
      break;
    case TKind::MethodNotAllowed:
      break;
  }
}

std::shared_ptr<const std::string> TServiceTable::OpenApiText(const std::string& AHost) const {
  {
    std::lock_guard lock(FDocumentsLock);
    if (auto it = FDocuments.find(AHost); it != FDocuments.end()) return it->second;
  }
  std::vector<const TServiceContract*> contracts;
  for (const auto& c : FContracts) contracts.push_back(c.get());
  auto text = std::make_shared<const std::string>(
      JsonValueToText(BuildOpenApiDocument(contracts, {AHost, FBasePath, FOptions.TokenAuth})));
  std::lock_guard lock(FDocumentsLock);
  if (FDocuments.size() < kKeptDocuments) FDocuments.emplace(AHost, text);
  return text;
}

void TServiceTable::ServeDocumentation(THttpContext& http, const TEndpoint& endpoint) const {
  THttpRequest& req = http.Request();
  THttpResponse& resp = http.Response();
  if (!IsGetOrHead(req.Method)) return SendMethodNotAllowed(resp, "GET, HEAD");
  if (endpoint.Kind == TKind::OpenApi) return SendJson(resp, 200, *OpenApiText(req.Host));
  resp.SetStatus(200);
  if (endpoint.Kind == TKind::SwaggerUiAsset) {
    // Sent as built, in either form: compressing a megabyte per answer would cost far more
    // than sending it.
    VaryByEncoding(resp);
    if (!AcceptsEncoding(req, "gzip")) return resp.Send(endpoint.Asset->ContentType, endpoint.Asset->Data);
    resp.SetHeader("Content-Encoding", "gzip");
    return resp.Send(endpoint.Asset->ContentType, endpoint.Asset->Gzip);
  }
  TSwaggerUiPage page;
  page.DocumentUrl = req.Scheme + "://" + req.Host + UnderBase(FBasePath, "openapi/swagger.json");
  page.AssetPath = UnderBase(FBasePath, "swaggerui");
  if (FOptions.SwaggerUiBaseUrl) page.CdnBaseUrl = std::string(TrimControls(FOptions.SwaggerUiBaseUrl()));
  const TSwaggerUiPageText text = BuildSwaggerUiPage(page);
  resp.SetHeader("Content-Security-Policy", text.ContentSecurityPolicy);
  resp.Send("text/html; charset=utf-8", text.Html);
}

void TServiceTable::ServeOperation(THttpContext& http, const TEndpoint& endpoint, std::shared_ptr<void>& impl,
                                   std::unique_ptr<IBoundCall>& call, TCallOutcome& outcome) const {
  THttpRequest& req = http.Request();
  THttpResponse& resp = http.Response();
  if (endpoint.Kind == TKind::MethodNotAllowed) return SendMethodNotAllowed(resp, endpoint.Allowed);
  const TServiceOperation* op = endpoint.Operation;

  if (const std::string* type = req.Headers.Find("Content-Type")) {
    const std::string_view media = MediaTypeOf(*type);
    if (!media.empty() && !IEquals(media, "application/json")) ThrowUnsupportedMediaType(media);
  }

  call = op->Bind(req.Body);
  if (op->Admit) op->Admit(*call);

  TServiceCallContext callContext;
  if (FOptions.DatabaseSettings) callContext.Database = FOptions.DatabaseSettings();
  callContext.Clock = FOptions.Clock;
  impl = endpoint.Contract->CreateImplementation(callContext);
  outcome = call->Invoke(impl.get());
  if (outcome.NoObject) throw EHttpError(TErrorKind::EntityNotFound, "Requested entity does not exist");

  // Checked only now: the operation has run, as clients of this API expect.
  if (const std::string* accept = req.Headers.Find("Accept"); accept && !AcceptsJson(*accept))
    ThrowUnsupportedMediaType(*accept);

  if (!outcome.Write) {  // an operation without result
    resp.SetStatus(204);
    resp.End();
    return;
  }
  std::string& text = BodyBuffer();
  TJsonWriter w(text);
  outcome.Write(w);
  w.Finish();
  SendJson(resp, 200, text);
}

void TServiceTable::Handle(THttpContext& http) const {
  THttpResponse& resp = http.Response();
  resp.SetHeader("service-version", "2");

  TRequestContext context(http);
  TRequestContextScope scope(context);
  // Released when the request is done, after the response: result, arguments, instance.
  std::shared_ptr<void> impl;
  std::unique_ptr<IBoundCall> call;
  TCallOutcome outcome;

  // An error after the headers went out cannot become an error body; it travels on.
  auto fail = [&](const TErrorAnswer& answer) {
    if (resp.HeadersSent()) return false;
    SendErrorAnswer(resp, answer);
    return true;
  };
  try {
    const THttpRoute& route = http.Route();
    const TEndpoint* endpoint = route.Endpoint < FEndpoints.size() ? &FEndpoints[route.Endpoint] : nullptr;
    if (endpoint && (endpoint->Kind == TKind::OpenApi || endpoint->Kind == TKind::SwaggerUiPage ||
                     endpoint->Kind == TKind::SwaggerUiAsset))
      return ServeDocumentation(http, *endpoint);
    // Results belong to one caller and one moment, a login's token most of all.
    resp.SetHeader("Cache-Control", "no-store");
    if (!endpoint) throw EHttpError(TErrorKind::UnknownPath, "Unknown path \"" + JoinSegments(route.Rest()) + "\"");
    ServeOperation(http, *endpoint, impl, call, outcome);
  } catch (const EHttpError& e) {
    if (!fail({.Kind = e.Kind(), .Message = e.Message(), .Status = e.Status(), .Fields = &e.Headers()})) throw;
  } catch (const std::exception& e) {
    if (!fail({.Kind = ErrorKindOf(e), .Message = e.what()})) throw;
  } catch (...) {
    if (!fail({.Kind = TErrorKind::Unknown, .Message = "Unknown error"})) throw;
  }
}

void TServiceServer::ServeOn(THttpDispatcher& ADispatcher,
                             std::vector<std::shared_ptr<IHttpServerMiddleware>> AStages) const {
  auto url = boost::urls::parse_uri_reference(FBaseUrl);
  if (!url) throw std::invalid_argument("Malformed base URL \"" + FBaseUrl + "\"");
  std::string path(TrimBasePath(url->encoded_path()));
  auto table = std::make_shared<const TServiceTable>(FContracts.ContractsOfModel(FModelName),
                                                     std::move(path), FOptions);
  ADispatcher.SetChain(THttpChain(std::move(AStages), [table](THttpContext& http) { table->Handle(http); }));
  ADispatcher.SetRouter([table](std::string_view method, THttpRoute& route) { table->Route(method, route); });
}
