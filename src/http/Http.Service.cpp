/*
 * Turns HTTP requests into calls on registered service contracts and writes the results back as
 * JSON, and also serves the OpenAPI document and the Swagger UI. Contracts gather in a
 * process-wide registry under one lock. A server copies those of its model into a table that its
 * handler shares and then only reads. For each request the handler splits the path, tries the
 * documentation endpoints, then looks up, binds, admits and invokes an operation, while a
 * thread-local pointer exposes the request context to the called code. Exceptions become JSON
 * error bodies as long as the headers have not been sent.
 */
#include "http/Http.Service.h"

#include <mutex>
#include <unordered_map>

#include <boost/core/demangle.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_path.hpp>

#include "http/Http.OpenApi.h"
#include "http/Http.SwaggerUi.h"

namespace {

// Null outside a request. TRequestContextScope sets and restores it, so code running on another
// thread does not see the context.
thread_local TRequestContext* tCurrentContext = nullptr;
// Guards the contract list and the operations inside each contract. It is not recursive, so code
// holding it must not call back into the registry.
std::mutex gRegistryLock;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Strips spaces and control bytes at both ends. The cast matters where char is signed: without it,
// bytes from 0x80 up would compare as negative and be trimmed too.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Decoded, non-empty segments of a raw path. A path that does not parse keeps its raw
// segments, so it still gets the ordinary "unknown path" answer.
std::vector<std::string> DecodedSegments(std::string_view ARawPath) {
  std::vector<std::string> out;
  if (auto parsed = boost::urls::parse_path(ARawPath)) {
    for (auto segment : *parsed)
      if (!segment.empty()) out.push_back(segment.decode());
    return out;
  }
  std::size_t start = 0;
  while (start <= ARawPath.size()) {
    // A missing slash is clamped to the size, which makes start pass the end and stops the loop.
    // For "/a//b" the slashes found are 0, 2, 3 and 5, giving "a" and "b"; the empty pieces fail
    // the test below.
    const std::size_t slash = std::min(ARawPath.find('/', start), ARawPath.size());
    if (slash > start) out.emplace_back(ARawPath.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string JoinSegments(const std::vector<std::string>& ASegments, std::size_t AFrom) {
  std::string out;
  for (std::size_t i = AFrom; i < ASegments.size(); ++i) {
    if (i > AFrom) out += '/';
    out += ASegments[i];
  }
  return out;
}

// "/kw/api" + "openapi/swagger.json" without doubling the slash of a root base path.
std::string UnderBase(const std::string& ABasePath, std::string_view ARest) {
  std::string out = ABasePath == "/" ? std::string() : ABasePath;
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
  // clear() keeps the capacity, so a buffer grown past 2 MiB is swapped away first. That happens
  // on the thread's next call, and the returned reference is good only until then, since the same
  // string is reused.
  if (buffer.capacity() > kKeepAtMost) std::string().swap(buffer);
  buffer.clear();
  return buffer;
}

// The extra headers go in before Send, which puts the headers on the wire. The body has its own
// string, so a half-written result left in BodyBuffer cannot mix with it.
void SendErrorBody(THttpResponse& resp, int status, std::string_view code, std::string_view message,
                   const THttpHeaders* headers = nullptr) {
  if (headers)
    for (const auto& [name, value] : headers->Fields()) resp.SetHeader(name, value);
  std::string body;
  TJsonWriter w(body);
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  w.Finish();
  resp.SetStatus(status);
  resp.Send("application/json", body);
}

// Documents are read with GET; monitors and link checkers ask with HEAD and get GET's headers.
bool IsGetOrHead(std::string_view AMethod) { return AMethod == "GET" || AMethod == "HEAD"; }

void SendMethodNotAllowed(THttpResponse& resp, std::string_view allowed) {
  resp.SetStatus(405);
  resp.SetHeader("Allow", allowed);
  resp.End();
}

[[noreturn]] void ThrowUnsupportedMediaType(std::string_view what) {
  throw EHttpError(415, "Unsupported media type: " + std::string(what), "UnsupportedMediaType");
}

}  // namespace

// ---- errors and negotiation ----

std::string ErrorCodeFromTypeName(std::string_view name) {
  // Template arguments go first because they may contain "::" themselves: "ns::EFoo<a::B>" becomes
  // "ns::EFoo", then "EFoo", and finally "Foo".
  if (const auto lt = name.find('<'); lt != std::string_view::npos) name = name.substr(0, lt);
  if (const auto colon = name.rfind("::"); colon != std::string_view::npos) name = name.substr(colon + 2);
  if (name.empty() || name == "exception" || name == "runtime_error") return "Exception";
  // The E is dropped only before another capital, so "EHttpError" gives "HttpError" while "Error"
  // stays whole.
  if (name.size() > 1 && name[0] == 'E' && name[1] >= 'A' && name[1] <= 'Z') name.remove_prefix(1);
  return std::string(name);
}

// typeid on a reference to a polymorphic object yields the thrown type, not std::exception, so the
// code names the most derived class.
std::string ErrorCodeOf(const std::exception& e) {
  return ErrorCodeFromTypeName(boost::core::demangle(typeid(e).name()));
}

// Without a ";" find returns npos and substr keeps the whole value. The result is a view into the
// argument and must not outlive it.
std::string_view MediaTypeOf(std::string_view AContentType) {
  return Trim(AContentType.substr(0, AContentType.find(';')));
}

bool AcceptsJson(std::string_view AAccept) {
  while (true) {
    const std::size_t comma = AAccept.find(',');
    const std::string_view entry = MediaTypeOf(AAccept.substr(0, comma));
    if (IEqual(entry, "*/*") || IEqual(entry, "application/json") || IEqual(entry, "application/*")) return true;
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

// The previous pointer is kept so that scopes can nest. They must end on the thread that opened
// them, in reverse order, or a stale context would be restored.
TRequestContextScope::TRequestContextScope(TRequestContext& AContext) : FPrevious(tCurrentContext) {
  tCurrentContext = &AContext;
}

TRequestContextScope::~TRequestContextScope() { tCurrentContext = FPrevious; }

// ---- registry ----

TServiceRegistry& TServiceRegistry::Instance() {
  static TServiceRegistry registry;
  return registry;
}

// Finds the contract of a type or creates a blank one, so registration steps can come in any
// order. Each contract is a separate heap object, so the reference survives growth of the list.
TServiceContract& TServiceRegistry::Entry(std::type_index AType) {
  std::lock_guard lock(gRegistryLock);
  for (auto& c : FContracts)
    if (c->Type == AType) return *c;
  auto& c = FContracts.emplace_back(std::make_unique<TServiceContract>());
  c->Type = AType;
  return *c;
}

std::vector<std::shared_ptr<const TServiceContract>> TServiceRegistry::ContractsOfModel(
    const std::string& AModelName) const {
  std::lock_guard lock(gRegistryLock);
  std::vector<std::shared_ptr<const TServiceContract>> out;
  for (const auto& c : FContracts) {
    // An entry without an interface name has been created but not described yet, and is skipped
    // rather than reported.
    if (c->InterfaceName.empty() || c->ModelName != AModelName) continue;
    if (!c->CreateImplementation)
      throw std::logic_error("No implementation registered for service contract " + c->InterfaceName);
    // A copy is handed out, so later registrations cannot change what a running server reads
    // without the lock.
    out.push_back(std::make_shared<const TServiceContract>(*c));
  }
  return out;
}

namespace ServiceDetail {

bool NameMatches(std::string_view AMember, std::string_view AParameter) { return IEqual(AMember, AParameter); }

void ThrowMissingParameter(const std::string& AName) {
  throw EHttpError(400, "Missing value for parameter \"" + AName + "\"", "MissingParameter");
}

void CheckParameterCount(const std::string& AOperation, std::size_t ANames, std::size_t AArguments) {
  if (ANames != AArguments)
    throw std::logic_error("Operation " + AOperation + " names " + std::to_string(ANames) + " of its " +
                           std::to_string(AArguments) + " parameters");
}

TServiceOperation& PutOperation(TServiceContract& AContract, TServiceOperation AOperation) {
  std::lock_guard lock(gRegistryLock);
  // Registering the same name again replaces the operation instead of adding a second one. The
  // comparison respects case here, unlike the lookup by path.
  for (auto& op : AContract.Operations)
    if (op.Name == AOperation.Name) return op = std::move(AOperation);
  return AContract.Operations.emplace_back(std::move(AOperation));
}

}  // namespace ServiceDetail

// ---- the server ----

// What a running server serves; built once at start and never changed.
class TServiceTable {
public:
  std::vector<std::shared_ptr<const TServiceContract>> Contracts;
  std::string BasePath;  // raw, no trailing "/", "/" for the root
  // Number of decoded segments in BasePath: 2 for "/kw/api", 0 for "/". Request paths are indexed
  // from here on.
  std::size_t BaseSegments = 0;
  TServiceServerOptions Options;

  void Handle(THttpContext& http) const;
  // The OpenAPI document as sent to clients addressing the server as AHost.
  std::shared_ptr<const std::string> OpenApiText(const std::string& AHost) const;

  // Which documentation endpoint the path (longer than the base path) names.
  enum class TDocument { None, OpenApi, SwaggerUiPage, SwaggerUiAsset };
  TDocument DocumentOf(const std::vector<std::string>& segments) const;
  bool IsDocumentation(const std::vector<std::string>& segments) const {
    return DocumentOf(segments) != TDocument::None;
  }

private:
  // The contracts never change while the server runs, so each host's document is built once.
  // A few hosts are kept; a client making up Host names gets its document built each time.
  static constexpr std::size_t kKeptDocuments = 16;
  // Guards FDocuments, the one part of the table that changes while requests share it.
  mutable std::mutex FDocumentsLock;
  mutable std::unordered_map<std::string, std::shared_ptr<const std::string>> FDocuments;

  // True when the path was a documentation endpoint and has been answered.
  bool ServeDocumentation(THttpContext& http, const std::vector<std::string>& segments) const;
  void ServeOperation(THttpContext& http, const std::vector<std::string>& segments, std::shared_ptr<void>& impl,
                      std::unique_ptr<IBoundCall>& call, TCallOutcome& outcome) const;
};

std::shared_ptr<const std::string> TServiceTable::OpenApiText(const std::string& AHost) const {
  {
    std::lock_guard lock(FDocumentsLock);
    if (auto it = FDocuments.find(AHost); it != FDocuments.end()) return it->second;
  }
  std::vector<const TServiceContract*> contracts;
  for (const auto& c : Contracts) contracts.push_back(c.get());
  auto text = std::make_shared<const std::string>(
      JsonValueToText(BuildOpenApiDocument(contracts, {AHost, BasePath, Options.TokenAuth})));
  // The lock was released while the document was built, so slow building does not hold up other
  // hosts. Two threads may build the same one; emplace keeps the first, and each caller still
  // returns a valid text. Once 16 hosts are stored, nothing is evicted.
  std::lock_guard lock(FDocumentsLock);
  if (FDocuments.size() < kKeptDocuments) FDocuments.emplace(AHost, text);
  return text;
}

TServiceTable::TDocument TServiceTable::DocumentOf(const std::vector<std::string>& segs) const {
  // Callers must have checked that the path is longer than the base: otherwise this unsigned
  // subtraction could wrap and the index below would run past the end. With a base of 2,
  // "/kw/api/openapi/swagger.json" has 4 segments, so n is 2.
  const std::size_t n = segs.size() - BaseSegments;
  const std::string& first = segs[BaseSegments];
  if (Options.OpenApi && n == 2 && IEqual(first, "openapi") && IEqual(segs[BaseSegments + 1], "swagger.json"))
    return TDocument::OpenApi;
  if (!Options.SwaggerUi || n > 2 || !IEqual(first, "swaggerui")) return TDocument::None;
  if (n == 1) return TDocument::SwaggerUiPage;
  // An unknown asset name is not documentation, so the request goes on to the operation lookup.
  return FindSwaggerUiAsset(segs[BaseSegments + 1]) ? TDocument::SwaggerUiAsset : TDocument::None;
}

bool TServiceTable::ServeDocumentation(THttpContext& http, const std::vector<std::string>& segs) const {
  THttpRequest& req = http.Request();
  THttpResponse& resp = http.Response();
  const TDocument document = DocumentOf(segs);
  if (document == TDocument::None) return false;

  if (document == TDocument::OpenApi) {
    if (!IsGetOrHead(req.Method)) {
      SendMethodNotAllowed(resp, "GET, HEAD");
      return true;
    }
    SendJson(resp, 200, *OpenApiText(req.Host));
    return true;
  }
  // Null means the page itself was asked for; with two segments DocumentOf has already found the
  // asset.
  const TSwaggerUiAsset* asset =
      segs.size() == BaseSegments + 2 ? FindSwaggerUiAsset(segs[BaseSegments + 1]) : nullptr;
  if (!IsGetOrHead(req.Method)) {
    SendMethodNotAllowed(resp, "GET, HEAD");
    return true;
  }
  resp.SetStatus(200);
  if (asset) {
    resp.Send(asset->ContentType, asset->Data);
    return true;
  }
  TSwaggerUiPage page;
  // Built from the request's own scheme and host, so the browser loads the document from the
  // address it used for the page.
  page.DocumentUrl = req.Scheme + "://" + req.Host + UnderBase(BasePath, "openapi/swagger.json");
  page.AssetPath = UnderBase(BasePath, "swaggerui");
  if (Options.SwaggerUiBaseUrl) page.CdnBaseUrl = std::string(Trim(Options.SwaggerUiBaseUrl()));
  const TSwaggerUiPageText text = BuildSwaggerUiPage(page);
  resp.SetHeader("Content-Security-Policy", text.ContentSecurityPolicy);
  resp.Send("text/html; charset=utf-8", text.Html);
  return true;
}

// impl, call and outcome are filled in for the caller, which owns them so that they outlive the
// sending of the response.
void TServiceTable::ServeOperation(THttpContext& http, const std::vector<std::string>& segs,
                                   std::shared_ptr<void>& impl, std::unique_ptr<IBoundCall>& call,
                                   TCallOutcome& outcome) const {
  THttpRequest& req = http.Request();
  THttpResponse& resp = http.Response();

  // Operations named by the path, then those of the request's method.
  const TServiceContract* contract = nullptr;
  const TServiceOperation* op = nullptr;
  std::string allowed;
  if (segs.size() == BaseSegments + 2) {
    for (const auto& c : Contracts) {
      if (!IEqual(c->ServiceName, segs[BaseSegments])) continue;
      for (const auto& o : c->Operations) {
        if (!IEqual(o.Name, segs[BaseSegments + 1])) continue;
        // Every operation matching the path adds its method, even after one has been chosen, so a
        // 405 can list them all, as in "GET, POST". The first match for the request's method wins.
        if (!allowed.empty()) allowed += ", ";
        allowed += o.Method;
        if (!op && o.Method == req.Method) {
          contract = c.get();
          op = &o;
        }
      }
    }
  }
  // Results belong to one caller and one moment, a login's token most of all.
  resp.SetHeader("Cache-Control", "no-store");
  // No method collected means the path names nothing, hence 404; methods without a match mean 405.
  // Paths that are not exactly two segments below the base end here too.
  if (allowed.empty())
    throw EHttpError(404, "Unknown path \"" + JoinSegments(segs, BaseSegments) + "\"", "UrlInfoError");
  if (!op) {
    SendMethodNotAllowed(resp, allowed);
    return;
  }

  if (const std::string* type = req.Headers.Find("Content-Type")) {
    // A missing or empty Content-Type passes and the body is still bound.
    const std::string_view media = MediaTypeOf(*type);
    if (!media.empty() && !IEqual(media, "application/json")) ThrowUnsupportedMediaType(media);
  }

  // Binding and admission come before the instance is created, so an exception from either leaves
  // the implementation untouched.
  call = op->Bind(req.Body);
  if (op->Admit) op->Admit(*call);

  impl = contract->CreateImplementation();
  outcome = call->Invoke(impl.get());
  if (outcome.NoObject) throw EHttpError(404, "Requested entity does not exist", "EntityNotFound");

  // Checked only now: the operation has run, as clients of this API expect.
  if (const std::string* accept = req.Headers.Find("Accept"); accept && !AcceptsJson(*accept))
    ThrowUnsupportedMediaType(*accept);

  if (!outcome.Write) {  // an operation without result
    resp.SetStatus(204);
    resp.End();
    return;
  }
  // The whole result is written to memory before anything is sent, so an exception while writing
  // it can still become an error body.
  std::string& text = BodyBuffer();
  TJsonWriter w(text);
  outcome.Write(w);
  w.Finish();
  SendJson(resp, 200, text);
}

void TServiceTable::Handle(THttpContext& http) const {
  THttpResponse& resp = http.Response();
  // Set before anything can fail, so error answers carry it as well.
  resp.SetHeader("service-version", "2");

  TRequestContext context(http);
  TRequestContextScope scope(context);
  // Released when the request is done, after the response: result, arguments, instance.
  std::shared_ptr<void> impl;
  // Locals are destroyed in reverse order: outcome, call, instance, and only then the scope. Their
  // destructors can therefore still use RequestContext().
  std::unique_ptr<IBoundCall> call;
  TCallOutcome outcome;

  // An error after the headers went out cannot become an error body; it travels on.
  auto fail = [&](int status, std::string_view code, std::string_view message, const THttpHeaders* headers = nullptr) {
    if (resp.HeadersSent()) return false;
    SendErrorBody(resp, status, code, message, headers);
    return true;
  };
  try {
    const auto segs = DecodedSegments(http.Request().Path);
    // A path no longer than the base skips the documentation check, whose indexing needs one more
    // segment, and ends as an unknown path.
    if (segs.size() > BaseSegments && ServeDocumentation(http, segs)) return;
    ServeOperation(http, segs, impl, call, outcome);
  } catch (const EHttpError& e) {
    // The specific types come before std::exception so they keep their own status and code. When
    // fail returns false, the bare throw passes on the original exception with its type intact.
    if (!fail(e.Status(), e.ErrorCode(), e.Message(), &e.Headers())) throw;
  } catch (const EInvalidJson& e) {
    if (!fail(400, "InvalidJson", e.what())) throw;
  } catch (const std::exception& e) {
    if (!fail(500, ErrorCodeOf(e), e.what())) throw;
  } catch (...) {
    if (!fail(500, "Exception", "Unknown error")) throw;
  }
}

namespace {

// The parts of a table that only depend on the base URL and the options.
std::shared_ptr<TServiceTable> TableFor(const std::string& ABaseUrl, const TServiceServerOptions& AOptions) {
  auto table = std::make_shared<TServiceTable>();
  table->Options = AOptions;
  auto url = boost::urls::parse_uri_reference(ABaseUrl);
  if (!url) throw std::invalid_argument("Malformed base URL \"" + ABaseUrl + "\"");
  std::string path(url->encoded_path());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  table->BasePath = path;
  // Counted by the same splitting that requests go through, so that both agree on where the base
  // path ends.
  table->BaseSegments = DecodedSegments(path).size();
  return table;
}

}  // namespace

// Takes its contracts at the time of the call; operations registered later are not served by this
// handler. A malformed base URL or a contract without an implementation throws here, before any
// request arrives. Copies of the handler share one table.
THttpHandler TServiceServer::Handler() const {
  auto table = TableFor(FBaseUrl, FOptions);
  table->Contracts = TServiceRegistry::Instance().ContractsOfModel(FModelName);
  return [table = std::shared_ptr<const TServiceTable>(std::move(table))](THttpContext& http) {
    table->Handle(http);
  };
}

// Uses a table of its own without contracts, since recognising a documentation path needs only the
// base path and the options. The method is not looked at, so a POST to such a path also counts and
// gets its 405 from the handler.
THttpInlineTest TServiceServer::DocumentationRequests() const {
  return [table = std::shared_ptr<const TServiceTable>(TableFor(FBaseUrl, FOptions))](const THttpRequest& ARequest) {
    const auto segs = DecodedSegments(ARequest.Path);
    return segs.size() > table->BaseSegments && table->IsDocumentation(segs);
  };
}
