// The HTTP engine every server module runs on: request and response objects, the stage chain
// and the settings the listener defends itself with.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "common/Common.ErrorKind.h"
#include "http/Http.TrustedProxies.h"

class TTlsCredentials;

// Header fields in arrival order; names compare without regard to ASCII case.
class THttpHeaders {
public:
  using TField = std::pair<std::string, std::string>;

  // The first value under the name, or nullptr when there is none.
  const std::string* Find(std::string_view name) const;
  // The first value under the name, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  // Adds a field even when the name is present already.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  void Clear() { FFields.clear(); }
  bool Empty() const { return FFields.empty(); }
  const std::vector<TField>& Fields() const { return FFields; }

private:
  std::vector<TField> FFields;
};

class THttpRequest {
public:
  std::string Method;         // as received, case kept
  std::string Target;         // the request target as received
  std::string Path;           // percent-encoded, as received
  std::string Query;          // with its "?", or empty
  int Version = 11;           // 10 or 11
  THttpHeaders Headers;
  std::string Body;
  std::string RemoteAddress;  // the peer's IP address
  std::string ClientAddress;  // the client's: the peer's, or what a trusted proxy says it is
  std::string Scheme = "http";
  std::string Host;           // the authority the request was addressed to (Host header)

  std::string_view Header(std::string_view name) const { return Headers.Get(name); }
  bool IsHead() const { return Method == "HEAD"; }
};

// Where the response's body bytes go. Stages may put their own writer in front of the current
// one (compression does); Finish is called once after the last Write.
class IBodyWriter {
public:
  virtual ~IBodyWriter() = default;
  virtual void Write(std::string_view data) = 0;
  virtual void Finish() = 0;
};

// The byte sink of one connection. Send takes the pieces in order and returns without waiting
// for the client (a socket keeps what it cannot write yet); it throws when the connection has
// failed.
class IHttpTransport {
public:
  virtual ~IHttpTransport() = default;
  virtual void Send(std::string_view a, std::string_view b = {}, std::string_view c = {}) = 0;
  // Writes count bytes of an open file from offset, after everything sent before; throws when
  // the file ends early. This one reads the bytes and sends them; a socket may hand the file
  // to the kernel instead.
  virtual void SendFile(int fd, std::uint64_t offset, std::size_t count);
};

// Collects everything in memory; for tests and anything that wants the raw bytes.
class TStringTransport final : public IHttpTransport {
public:
  void Send(std::string_view a, std::string_view b, std::string_view c) override {
    Data.append(a).append(b).append(c);
  }
  std::string Data;
};

class THttpResponse {
public:
  using TBeforeSendHeaders = std::function<void(THttpResponse&)>;

  explicit THttpResponse(IHttpTransport* ATransport = nullptr);
  ~THttpResponse();
  THttpResponse(const THttpResponse&) = delete;
  THttpResponse& operator=(const THttpResponse&) = delete;

  // Prepares the object for a new request: status 400, no headers, nothing sent.
  void Begin(const THttpRequest& ARequest, IHttpTransport* ATransport);

  int Status() const { return FStatus; }
  // An empty reason means the standard phrase of the status.
  void SetStatus(int AStatus, std::string AReason = {});
  // The phrase that goes on the status line.
  std::string_view Reason() const;

  THttpHeaders& Headers() { return FHeaders; }
  const THttpHeaders& Headers() const { return FHeaders; }
  std::string_view Header(std::string_view name) const { return FHeaders.Get(name); }
  void SetHeader(std::string_view name, std::string_view value) { FHeaders.Set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { FHeaders.Add(name, value); }
  void RemoveHeader(std::string_view name) { FHeaders.Remove(name); }
  void SetContentType(std::string_view value) { FHeaders.Set("Content-Type", value); }
  void SetContentLength(std::uint64_t length);

  // Runs just before the status line goes out, once, with the final status; the last one
  // registered runs first (inner stages register later and see the response first).
  void OnBeforeSendHeaders(TBeforeSendHeaders ACallback);

  // The writer body bytes currently go through; wrap it and hand the wrapper to SetBodyWriter.
  IBodyWriter& BodyWriter() { return *FWriter; }
  void SetBodyWriter(std::unique_ptr<IBodyWriter> AWriter);

  bool HeadersSent() const { return FHeadersSent; }
  bool Ended() const { return FEnded; }
  // Sends the headers on first use. Without a Content-Length the body is chunked on HTTP/1.1
  // and delimited by closing the connection on HTTP/1.0. HEAD bodies are dropped.
  void Write(std::string_view data);
  // Like Write with count bytes of an open file from offset. Bytes that reach the wire
  // unchanged go as a file (no copy through user space); throws when the file ends early.
  void WriteFile(int fd, std::uint64_t offset, std::size_t count);
  // Sets the Content-Length, writes the body and ends the response.
  void Send(std::string_view body);
  void Send(std::string_view contentType, std::string_view body);
  // Ends the response; sends the headers first if nothing was written (Content-Length 0).
  void End();
  // Forgets every header set so far; only before the headers are sent.
  void Reset();
  // Frees what the last response kept, for a connection that goes idle.
  void Release();
  // The connection it was begun on is no longer its to write: anything sent from now on fails.
  void Detach() { FTransport = nullptr; }
  // Gives up on a response whose headers are out: it is not completed and the connection is
  // closed, so the client sees a broken answer instead of a short one.
  void Abort();
  bool Aborted() const { return FAborted; }

  // The connection closes after this response (it says "Connection: close"); only before the
  // headers are sent.
  void ForbidKeepAlive() { FKeepAlive = false; }

  bool IsHeadRequest() const { return FHead; }
  int RequestVersion() const { return FVersion; }
  // Whether the connection can carry another request once this response has ended.
  bool KeepAlive() const { return FKeepAlive && !FBroken && !FAborted; }
  // Body bytes handed to the connection (after every body writer).
  std::uint64_t WireBodyBytes() const { return FWireBodyBytes; }

private:
  class TWireWriter;
  friend class TWireWriter;

  void CheckWritable() const;
  void SendHeaders();
  void WireWrite(std::string_view data);
  void WireFinish();
  void Flush(std::string_view extra = {});

  IHttpTransport* FTransport = nullptr;
  int FStatus = 400;
  std::string FReason;
  THttpHeaders FHeaders;
  std::vector<TBeforeSendHeaders> FBeforeSend;
  std::unique_ptr<TWireWriter> FWire;
  std::vector<std::unique_ptr<IBodyWriter>> FWrappers;
  IBodyWriter* FWriter = nullptr;
  std::string FOut;  // head and small body pieces, sent in as few writes as possible

  bool FHead = false;
  int FVersion = 11;
  bool FClientKeepAlive = true;
  bool FKeepAlive = true;
  bool FHeadersSent = false;
  bool FEnded = false;
  bool FBroken = false;
  bool FAborted = false;
  enum class TFraming { None, Length, Chunked, Close } FFraming = TFraming::None;
  std::uint64_t FDeclaredLength = 0;
  std::uint64_t FWireBodyBytes = 0;
};

// What a request's path names, worked out once when its header arrives: the listener picks the
// server by it, the server's router fills in the rest, and the stages and the handler read it
// instead of decoding the path again.
struct THttpRoute {
  static constexpr std::size_t kNoEndpoint = static_cast<std::size_t>(-1);

  std::vector<std::string> Segments;  // the path's decoded segments, empty ones dropped
  std::size_t BaseSegments = 0;       // how many of them are the server's base path
  std::uint64_t MaxBodyBytes = 0;     // the largest body the request may bring
  bool Inline = false;                // answered on the I/O thread: nothing on its way blocks
  bool Anonymous = false;             // served without a token (the documentation)
  std::size_t Endpoint = kNoEndpoint; // the router's own number for what the path names

  // The segments below the server's base path.
  std::span<const std::string> Rest() const {
    return std::span<const std::string>(Segments).subspan(std::min(BaseSegments, Segments.size()));
  }
};

// Fills in a route the listener has matched to its server, on the I/O thread as the header
// arrives: Segments, BaseSegments and the server's MaxBodyBytes are set already, and the router
// may lower the limit. It must be quick and must not throw.
using THttpRouter = std::function<void(std::string_view AMethod, THttpRoute& ARoute)>;

// One request on its way through a chain.
class THttpContext {
public:
  THttpContext(THttpRequest& ARequest, THttpResponse& AResponse, const THttpRoute& ARoute = NoRoute())
      : FRequest(&ARequest), FResponse(&AResponse), FRoute(&ARoute) {}

  THttpRequest& Request() { return *FRequest; }
  const THttpRequest& Request() const { return *FRequest; }
  THttpResponse& Response() { return *FResponse; }
  const THttpRoute& Route() const { return *FRoute; }

  // The raw path of the dispatcher's base URL the request arrived under ("/kw/api").
  std::string BasePath;
  // The user identity of a checked token: one member per claim. Empty without a token.
  std::optional<boost::json::object> User;
  // The request runs on its connection's I/O thread, where long work holds every other
  // connection of that thread.
  bool OnIoThread = false;

private:
  static const THttpRoute& NoRoute() {
    static const THttpRoute none;
    return none;
  }

  THttpRequest* FRequest;
  THttpResponse* FResponse;
  const THttpRoute* FRoute;
};

class THttpChain;

// Runs the rest of the chain from where a stage stands.
class TNext {
public:
  TNext(const THttpChain* AChain, std::size_t AIndex) : FChain(AChain), FIndex(AIndex) {}
  void operator()(THttpContext& context) const;

private:
  const THttpChain* FChain;
  std::size_t FIndex;
};

class IHttpServerMiddleware {
public:
  virtual ~IHttpServerMiddleware() = default;
  // Calls next to go on; a stage that answers itself simply does not.
  virtual void ProcessRequest(THttpContext& context, const TNext& next) = 0;
};

using THttpHandler = std::function<void(THttpContext&)>;

// Stages, outermost first, then the handler. Built once, never changed afterwards.
class THttpChain {
public:
  THttpChain() = default;
  THttpChain(std::vector<std::shared_ptr<IHttpServerMiddleware>> AStages, THttpHandler AHandler)
      : FStages(std::move(AStages)), FHandler(std::move(AHandler)) {}

  void Run(THttpContext& context) const { TNext(this, 0)(context); }
  bool Empty() const { return FStages.empty() && !FHandler; }

private:
  friend class TNext;
  std::vector<std::shared_ptr<IHttpServerMiddleware>> FStages;
  THttpHandler FHandler;
};

// What the listener needs to know to defend itself. The listener of a port takes the values of
// the dispatcher that opened it; the body limit is each dispatcher's own, and its router may
// lower it for a route.
struct THttpServerSettings {
  std::size_t MaxHeaderBytes = 64 * 1024;              // request line and headers; 431 above
  std::uint64_t MaxBodyBytes = 16 * 1024 * 1024;       // request body; 413 above
  std::chrono::milliseconds HeaderTimeout{15000};      // a request's whole header, then 408
  std::chrono::milliseconds IdleTimeout{60000};        // a kept-alive connection waiting silently
  std::chrono::milliseconds BodyTimeout{60000};        // a request's whole body
  std::uint64_t MinBodyRate = 16 * 1024;               // bytes/s a body keeps in every 5 s once started
  std::uint64_t BodyMemoryBudget = 256 * 1024 * 1024;  // bodies in flight, whole process; 503 above
  std::uint64_t AnswerMemoryBudget = 256 * 1024 * 1024;  // answers kept for slow readers, whole process
  std::chrono::milliseconds WriteTimeout{60000};       // each write to a client that stops reading
  std::uint64_t MinSendRate = 16 * 1024;               // bytes/s an answer keeps on average past WriteTimeout
  std::size_t MaxConnections = 4096;                   // beyond, idle ones make room or new ones are closed
  std::size_t MaxConnectionsPerAddress = 256;          // per client address, trusted proxies exempt
  unsigned IoThreads = 0;                              // read and write sockets; 0: one per core
  unsigned WorkerThreads = 64;                         // run handlers; sized for blocking DB calls
  bool CountRequests = true;                           // feed the process's /metrics counters
  std::string BindAddress;                             // an IP address; empty for every interface
  // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed.
  std::shared_ptr<const TTrustedProxies> TrustedProxies = TTrustedProxies::Loopback();
  // Strict-Transport-Security on https answers; empty sends none.
  std::string StrictTransportSecurity = "max-age=31536000";
  // The certificate pair an https port presents; an https base URL without one cannot start.
  std::shared_ptr<TTlsCredentials> TlsCredentials;
};

// The names of the settings a port's listener takes from the dispatcher that opened it (all but
// MaxBodyBytes) that differ between A and B; empty when a second dispatcher may share the port.
std::vector<std::string> DifferingListenerSettings(const THttpServerSettings& A, const THttpServerSettings& B);

// Raised when a dispatcher cannot take its URL.
class THttpListenerError : public ECodedError {
public:
  explicit THttpListenerError(const std::string& AMessage) : ECodedError(TErrorKind::ListenerError, AMessage) {}
};

// Which requests of a chain can be answered without blocking (no database, no waiting on
// anything but memory and the page cache): those run on the connection's I/O thread, the rest
// on a worker. It must be quick and must not throw.
using THttpInlineTest = std::function<bool(const THttpRequest&)>;
