#include "http/Http.Session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "http/Http.ErrorAnswer.h"
#include "http/Http.TrustedProxies.h"
#include "http/Http.Util.h"

namespace {

// Every X-Forwarded-For field of a request as one list: each proxy on the way may have added
// its own field instead of extending the last one.
std::string ForwardedFor(const THttpHeaders& AHeaders) {
  std::string list;
  for (const auto& field : AHeaders.Fields()) {
    if (!IEquals(field.first, "X-Forwarded-For")) continue;
    if (!list.empty()) list += ',';
    list += field.second;
  }
  return list;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Bodies above this size may take only three quarters of the body budget: the rest stays for
// small ones, which is what the browser client's calls send, so that large bodies held by one
// client cannot refuse everybody's logins.
constexpr std::uint64_t kSmallBody = 64 * 1024;

// A body of unknown length (chunked) is counted in steps of this size as it grows.
constexpr std::uint64_t kBodyStep = 64 * 1024;

// A body must bring MinBodyRate bytes a second in every window of this length, or the rest of
// it: a client that stalls or trickles gives its memory back within seconds.
constexpr std::chrono::seconds kBodyRateWindow{5};

}  // namespace

// Request bodies being received or handled.
TMemoryBudget& BodyBudget() {
  static TMemoryBudget budget;
  return budget;
}

// Answers that handlers on workers left for clients that read slowly.
TMemoryBudget& AnswerBudget() {
  static TMemoryBudget budget;
  return budget;
}

TSession::TSession(ISessionHost& AListener, tcp::socket ASocket, std::shared_ptr<net::ssl::context> ATlsContext,
                   const net::ip::address& APeer, std::size_t AContext)
    : FListener(AListener),
      FPeer(APeer),
      FContext(AContext),
      FStream(std::move(ASocket)),
      FTlsContext(std::move(ATlsContext)),
      FTimer(FStream.get_executor()) {
  FRemoteAddress = FPeer.to_string();
  if (FTlsContext) FTls.emplace(FStream.socket(), *FTlsContext);
}

TSession::~TSession() {
  FListener.SessionEnded(this);
}

void TSession::Run() {
  // Small responses written in two pieces would otherwise wait for a delayed ACK.
  beast::error_code ec;
  FStream.socket().set_option(tcp::no_delay(true), ec);
  net::post(FStream.get_executor(), [self = shared_from_this()] {
    if (self->FTls) return self->Handshake();
    self->DoRead();
  });
}

void TSession::Abort() {
  CancelTimer();
  CloseSocket();
}

void TSession::OnDrain() {
  if (FWaitingForRequest) Close();
}

std::string TSession::Describe() {
  std::lock_guard<std::mutex> lock(FRunningLock);
  return FRunning.empty() ? "a request still arriving from " + FRemoteAddress : FRunning;
}

void TSession::Handshake() {
  StartTimer(FListener.Settings().HeaderTimeout);
  FListener.GoneIdle(this);
  FTls->AsyncHandshake([self = shared_from_this()](beast::error_code ec) {
    self->StopTimer();
    if (!self->FListener.BackFromIdle(self.get()) || ec) return self->Close();
    self->DoRead();
  });
}

void TSession::StartTimer(std::chrono::steady_clock::time_point deadline) {
  FTimedOut = false;
  FDeadline = deadline;
  if (!FTimerArmed || FTimerExpiry > deadline) ArmTimer(deadline);
}

void TSession::CancelTimer() {
  StopTimer();
  FTimerArmed = false;
  ++FTimerGeneration;
  FTimer.cancel();
}

void TSession::ArmTimer(std::chrono::steady_clock::time_point at) {
  FTimerArmed = true;
  FTimerExpiry = at;
  const unsigned generation = ++FTimerGeneration;
  FTimer.expires_at(at);
  FTimer.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
    if (ec || generation != self->FTimerGeneration) return;
    self->FTimerArmed = false;
    if (self->FDeadline == kNoDeadline) return;
    if (std::chrono::steady_clock::now() < self->FDeadline) return self->ArmTimer(self->FDeadline);
    self->FDeadline = kNoDeadline;
    self->FTimedOut = true;
    beast::error_code ignored;
    self->FStream.socket().cancel(ignored);
  });
}

void TSession::DoRead() {
  // Once draining, a connection gets no further request unless that one has arrived already.
  if (FListener.Draining() && FBuffer.size() == 0 && !FFirst) return Close();
  // A pipelined request: through the I/O loop, as a long pipeline read in place would only
  // grow the stack.
  if (FBuffer.size() > 0)
    return net::post(FStream.get_executor(), [self = shared_from_this()] { self->ReadHeader(true); });
  // A connection waits for its next request holding no buffers but its small slot for the
  // first bytes. A kept-alive one may stay silent for the idle time; a new one must send its
  // whole header within the header time, which keeps running once the first bytes are there.
  const bool first = FFirst;
  GoIdle();
  // Bytes that OpenSSL holds, or that the socket reported before, would bring no wake-up.
  if (FTls && FTls->InputWaiting()) return ReadHeader(true);
  StartTimer(first ? FListener.Settings().HeaderTimeout : FListener.Settings().IdleTimeout);
  FWaitingForRequest = true;
  FListener.GoneIdle(this);
  auto arrived = [self = shared_from_this(), first](beast::error_code ec) {
    self->FWaitingForRequest = false;
    if (!self->FListener.BackFromIdle(self.get()) || ec || self->FTimedOut) {
      self->StopTimer();
      return self->Close();
    }
    if (!first) self->StopTimer();
    self->ReadHeader(!first);
  };
  if (FTls) return FStream.socket().async_wait(tcp::socket::wait_read, std::move(arrived));
  // A read, unlike a bare wait, costs no re-arming of the socket in epoll on every request.
  FStream.socket().async_read_some(net::buffer(FIdleBytes), [self = shared_from_this(), arrived = std::move(arrived)](
                                                                beast::error_code ec, std::size_t n) {
    self->FBuffer.commit(net::buffer_copy(self->FBuffer.prepare(n), net::buffer(self->FIdleBytes.data(), n)));
    arrived(ec);
  });
}

template <class Read>
bool TSession::ReadNow(Read&& ARead, beast::error_code& ec) {
  auto& socket = FStream.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return true;
  ARead(ec);
  return !WouldBlock(ec);
}

void TSession::GoIdle() {
  FBuffer = beast::flat_buffer();
  FRequest = THttpRequest();
  FResponse.Release();
}

void TSession::ReadHeader(bool startTimer) {
  FParser = std::make_unique<TParser>();
  FParser->header_limit(static_cast<std::uint32_t>(FListener.Settings().MaxHeaderBytes));
  // The real limit depends on the dispatcher and is applied once the target is known.
  FParser->body_limit(boost::none);
  // A request usually arrives whole: it is parsed here and now, without a round through the
  // I/O loop. Only a header still to come waits (and is timed).
  {
    beast::error_code ec;
    const auto read = [&](beast::error_code& e) {
      WithStream([&](auto& stream) { http::read_header(stream, FBuffer, *FParser, e); });
    };
    if (ReadNow(read, ec))
      return OnHeader(ec);
  }
  // The whole header must arrive within this time: slow senders lose their connection.
  if (startTimer) StartTimer(FListener.Settings().HeaderTimeout);
  WithStream([&](auto& stream) {
    http::async_read_header(stream, FBuffer, *FParser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->OnHeader(ec);
    });
  });
}

void TSession::OnHeader(beast::error_code ec) {
  StopTimer();
  FFirst = false;
  // A later HTTP/1.x is served as the highest minor version this server speaks.
  if (ec == http::error::bad_version && ServeAsHttp11()) return ReadHeader(true);
  if (ec) return FailRead(ec);
  auto& message = FParser->get();
  if (!SplitTarget(message.target()) || !HostIsSound(message)) return Answer(TErrorKind::BadRequest);
  // Which of two bodies' types or two credentials counts would depend on who reads them, as
  // with two lengths (which the parser refuses itself).
  if (message.count(http::field::content_type) > 1 || message.count(http::field::authorization) > 1)
    return Answer(TErrorKind::BadRequest);
  // The path is decoded and matched here, once: everything further on reads the route.
  FRoute.Segments = DecodedPathSegments(FRequest.Path);
  FTarget = FListener.Acquire(FRoute.Segments);
  if (FTarget) {
    FTarget->Route(message.method_string(), FRoute);
  } else {
    FRoute = THttpRoute{std::move(FRoute.Segments)};
    FRoute.MaxBodyBytes = FListener.Settings().MaxBodyBytes;
  }
  const std::uint64_t limit = FRoute.MaxBodyBytes;
  // Refused before a byte of the body is read; a chunked one is cut at the limit.
  if (FParser->content_length() && *FParser->content_length() > limit) return Answer(TErrorKind::PayloadTooLarge);
  FParser->body_limit(limit);
  // A body whose length is not known from its framing would be read as the next request.
  if (!FramingIsSound(message)) return Answer(TErrorKind::BadRequest);
  // Before any 100 Continue: a body the budget has no room for is not asked for.
  if (!FParser->is_done() && !HoldBody(FParser->content_length() ? *FParser->content_length() : kBodyStep))
    return Answer(TErrorKind::Overloaded);
  // HTTP/1.0 has no interim answers; its expectation is ignored.
  if (message.version() >= 11 && IEquals(message[http::field::expect], "100-continue") && !FParser->is_done()) {
    WithStream([&](auto& stream) {
      net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec2, std::size_t) {
                         if (ec2) return self->Close();
                         self->ReadBody();
                       });
    });
    return;
  }
  ReadBody();
}

void TSession::ReadBody() {
  if (FParser->is_done()) return OnBody({});
  FBodyStart = FBodyMark = std::chrono::steady_clock::now();
  FBodyMarkBytes = 0;
  ReadBodyPiece();
}

void TSession::ReadBodyPiece() {
  // What the socket holds already is taken without a round through the I/O loop.
  for (;;) {
    beast::error_code ec;
    const auto read = [&](beast::error_code& e) {
      WithStream([&](auto& stream) { http::read_some(stream, FBuffer, *FParser, e); });
    };
    if (!ReadNow(read, ec)) break;
    if (ec || FParser->is_done()) return OnBody(ec);
    if (!BodyProgress()) return Answer(TErrorKind::Overloaded);
  }
  StartTimer(std::min(FBodyStart + FListener.Settings().BodyTimeout, FBodyMark + kBodyRateWindow));
  WithStream([&](auto& stream) {
    http::async_read_some(stream, FBuffer, *FParser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->StopTimer();
      if (ec || self->FParser->is_done()) return self->OnBody(ec);
      if (!self->BodyProgress()) return self->Answer(TErrorKind::Overloaded);
      self->ReadBodyPiece();
    });
  });
}

bool TSession::BodyProgress() {
  const std::uint64_t received = FParser->get().body().size();
  const auto& settings = FListener.Settings();
  const std::uint64_t windowBytes =
      std::max<std::uint64_t>(1, settings.MinBodyRate * static_cast<std::uint64_t>(kBodyRateWindow.count()));
  if (received - FBodyMarkBytes >= windowBytes) {
    FBodyMark = std::chrono::steady_clock::now();
    FBodyMarkBytes = received;
  }
  if (FParser->content_length()) return true;
  return HoldBody((received / kBodyStep + 1) * kBodyStep);
}

bool TSession::HoldBody(std::uint64_t bytes) {
  const std::uint64_t budget = FListener.Settings().BodyMemoryBudget;
  return FBodyHeld.GrowTo(bytes, bytes > kSmallBody ? budget / 4 * 3 : budget);
}

void TSession::ReleaseBody() {
  std::string().swap(FRequest.Body);
  FBodyHeld.Release();
}

void TSession::OnBody(beast::error_code ec) {
  StopTimer();
  if (ec) return FailRead(ec);
  auto& message = FParser->get();
  FRequest.Method = std::string(message.method_string());
  FRequest.Version = message.version() == 10 ? 10 : 11;
  FRequest.Headers.Clear();
  for (const auto& field : message) FRequest.Headers.Add(field.name_string(), field.value());
  FRequest.Body = std::move(message.body());
  FRequest.RemoteAddress = FRemoteAddress;
  const TTrustedProxies& proxies = *FListener.Settings().TrustedProxies;
  FRequest.ClientAddress = proxies.ClientAddress(FRemoteAddress, ForwardedFor(FRequest.Headers));
  // On a TLS port the scheme is known; a proxy's word only counts for what came in clear text.
  FRequest.Scheme = FTls ? "https" : proxies.Scheme(FRemoteAddress, FRequest.Header("X-Forwarded-Proto"));
  if (FRequest.Host.empty()) FRequest.Host = std::string(message[http::field::host]);
  FParser.reset();
  // A server stopped while the body was coming in no longer serves it.
  if (FTarget && !FTarget->TryEnter()) FTarget.reset();
  FEntered = FTarget != nullptr;
  {
    std::lock_guard<std::mutex> lock(FRunningLock);
    // The path only: a query may carry a login code, which never reaches the log.
    FRunning = FRequest.Method + " " + FRequest.Path;
  }
  // What needs no blocking work is answered right here; the rest goes to a worker.
  if (!FTarget || FTarget->RunsInline(FRoute, FRequest)) {
    FInline = true;
    const bool keepAlive = Handle(FTurn);
    FInline = false;
    return FinishAnswer(keepAlive);
  }
  // The worker's task must be copyable and the turn it carries is not, so the task holds the
  // turn through a shared hand-off; the answer's way back to this thread takes it from there.
  struct THandOff {
    std::shared_ptr<TSession> Session;
    TWriteTurn Turn;
  };
  auto handOff = std::make_shared<THandOff>(THandOff{shared_from_this(), std::move(FTurn)});
  if (!FListener.PostToWorkers([handOff] {
        TSession& session = *handOff->Session;
        const bool keepAlive = session.Handle(handOff->Turn);
        net::post(session.FStream.get_executor(), [handOff, keepAlive] {
          TSession& session = *handOff->Session;
          session.FTurn = std::move(handOff->Turn);
          session.FinishAnswer(keepAlive);
        });
      })) {
    FTurn = std::move(handOff->Turn);
    ReleaseTarget();
    Close();
  }
}

bool TSession::FramingIsSound(const http::request<http::string_body>& message) {
  std::string_view last;
  bool any = false;
  const auto [first, end] = message.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != end; ++it) {
    any = true;
    ForEachListElement(it->value(), [&](std::string_view element) { last = element; });
  }
  if (!any) return true;
  return IEquals(TrimControls(last.substr(0, last.find(';'))), "chunked");
}

bool TSession::SplitTarget(std::string_view target) {
  FRequest.Target.assign(target);
  FRequest.Host.clear();
  std::string_view path = target;
  std::string_view query;
  if (target.empty()) return false;
  if (target.front() != '/') {
    if (target == "*") {
      path = target;
    } else {
      auto parsed = boost::urls::parse_absolute_uri(target);
      if (!parsed) return false;
      FRequest.Host = std::string(parsed->encoded_host_and_port());
      FRequest.Path = parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
      FRequest.Query = parsed->has_query() ? "?" + std::string(parsed->encoded_query()) : std::string();
      return true;
    }
  }
  const auto q = path.find('?');
  if (q != std::string_view::npos) {
    query = path.substr(q);
    path = path.substr(0, q);
  }
  FRequest.Path.assign(path);
  FRequest.Query.assign(query.substr(0, query.find('#')));
  return true;
}

bool TSession::HostIsSound(const http::request<http::string_body>& message) const {
  if (!FRequest.Host.empty()) return true;
  const auto [first, end] = message.equal_range(http::field::host);
  if (first == end) return message.version() < 11;
  if (std::next(first) != end) return false;
  return IsSoundHostValue(first->value());
}

bool TSession::ServeAsHttp11() {
  auto bytes = FBuffer.data();
  char* const begin = static_cast<char*>(bytes.data());
  const std::string_view line(begin, bytes.size());
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view version = line.substr(second + 1, 8);
  if (version.size() < 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '2' || version[7] > '9') return false;
  begin[second + 8] = '1';
  return true;
}

bool TSession::RequestLineTooLong() const {
  if (!FParser || !FParser->get().target().empty()) return false;
  const auto bytes = FBuffer.data();
  const std::string_view held(static_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t end = held.find('\n');
  return end == std::string_view::npos || end >= FListener.Settings().MaxHeaderBytes;
}

void TSession::FailRead(beast::error_code ec) {
  ReleaseTarget();
  FBodyHeld.Release();
  if (ec == net::error::operation_aborted && FTimedOut) {
    // Only a client that started a request is told; a silent one is just dropped.
    if (FBuffer.size() > 0 || (FParser && FParser->got_some())) return Answer(TErrorKind::RequestTimeout);
    return Close();
  }
  if (ec == http::error::header_limit)
    return Answer(RequestLineTooLong() ? TErrorKind::UriTooLong : TErrorKind::HeaderFieldsTooLarge);
  if (ec == http::error::body_limit) return Answer(TErrorKind::PayloadTooLarge);
  if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
      ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
    return Close();
  // A broken or cut TLS stream carries no answer any more.
  if (ec == net::ssl::error::stream_truncated || ec.category() == net::error::get_ssl_category()) return Close();
  Answer(TErrorKind::BadRequest);
}

void TSession::LingerClose() {
  beast::error_code ec;
  FStream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  FStream.expires_after(std::chrono::seconds(2));
  Drain();
}

void TSession::Drain() {
  FBuffer.clear();
  FStream.async_read_some(FBuffer.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->Drain();
  });
}

void TSession::EndConnection() {
  if (!FTls) return Close();
  StartTimer(std::chrono::seconds(2));
  FTls->AsyncShutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
}

void TSession::Close() {
  CancelTimer();
  CloseSocket();
}

void TSession::CloseSocket() {
  std::lock_guard<std::mutex> lock(FSocketLock);
  beast::error_code ec;
  FStream.socket().shutdown(tcp::socket::shutdown_both, ec);
  FStream.close();
}

void TSession::ReleaseTarget() {
  THttpDispatchTarget* const entered = FEntered ? FTarget.get() : nullptr;
  FEntered = false;
  FTarget.reset();
  if (entered) entered->Leave();
}

bool TSession::Handle(TWriteTurn& ATurn) {
  bool close = false;
  ATurn->Bytes = 0;
  ATurn->Started = false;
  TAnswerWriter writer(*this, ATurn);
  FResponse.Begin(FRequest, &writer);
  // Registered first, so it runs last: a drain that began meanwhile still says "close".
  FResponse.OnBeforeSendHeaders([&listener = FListener, https = FRequest.Scheme == "https"](THttpResponse& r) {
    if (listener.Draining()) r.ForbidKeepAlive();
    const std::string& hsts = listener.Settings().StrictTransportSecurity;
    if (https && !hsts.empty()) r.SetHeader("Strict-Transport-Security", hsts);
  });
  {
    THttpContext context(FRequest, FResponse, FRoute);
    context.OnIoThread = FInline;
    try {
      if (!FTarget) {
        SendErrorAnswer(FResponse, {.Kind = TErrorKind::NotFound});
      } else {
        context.BasePath = FTarget->BasePath();
        FTarget->Chain().Run(context);
        FResponse.End();
      }
    } catch (const std::exception& e) {
      WriteListenerError(ErrorKindOf(e), e.what(), close);
    } catch (...) {
      WriteListenerError(TErrorKind::Unknown, std::string(), close);
    }
    // A response cut short by an error is never completed: the client must see it fail.
    if (!FResponse.Ended() || FResponse.Aborted()) close = true;
  }
  FResponse.Detach();
  ReleaseBody();
  return !close && FResponse.KeepAlive();
}
