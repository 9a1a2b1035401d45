#include "http/Http.Listener.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>

#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include "http/Http.IoThreads.h"
#include "http/Http.Tls.h"
#include "http/Http.WorkerPool.h"
#include "logging/Common.Logging.h"
#include "ops/Ops.Metrics.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// ---- THttpDispatchTarget ---------------------------------------------------------------------

THttpDispatchTarget::THttpDispatchTarget(const TBaseUrl& AUrl, THttpChain AChain, std::uint64_t AMaxBodyBytes,
                                         THttpInlineTest AInline, THttpRouter ARouter)
    : FBasePath(AUrl.Path),
      FChain(std::move(AChain)),
      FMaxBodyBytes(AMaxBodyBytes),
      FInline(std::move(AInline)),
      FRouter(std::move(ARouter)) {
  for (const auto& segment : AUrl.Segments) FSegments.push_back(AsciiLower(segment));
  while (FBasePath.size() > 1 && FBasePath.back() == '/') FBasePath.pop_back();
  if (FBasePath == "/") FBasePath.clear();
}

bool THttpDispatchTarget::Matches(const std::vector<std::string>& APathSegments) const {
  if (APathSegments.size() < FSegments.size()) return false;
  for (std::size_t i = 0; i < FSegments.size(); ++i)
    if (!IEquals(APathSegments[i], FSegments[i])) return false;
  return true;
}

void THttpDispatchTarget::Route(std::string_view AMethod, THttpRoute& ARoute) const {
  ARoute.BaseSegments = FSegments.size();
  ARoute.MaxBodyBytes = FMaxBodyBytes;
  ARoute.Inline = ARoute.Anonymous = false;
  ARoute.Endpoint = THttpRoute::kNoEndpoint;
  if (FRouter) {
    FRouter(AMethod, ARoute);
    // A router narrows the server's limit, never widens it.
    ARoute.MaxBodyBytes = std::min(ARoute.MaxBodyBytes, FMaxBodyBytes);
  }
}

// The count goes up before the stop flag is read, the stop sets its flag before it adds the
// counts up (both in one total order): a request either sees the stop or is counted by it.
bool THttpDispatchTarget::TryEnter() {
  FRunning[ThreadShard()].Count.fetch_add(1);
  if (!FStopped) return true;
  Leave();
  return false;
}

void THttpDispatchTarget::Leave() {
  FRunning[ThreadShard()].Count.fetch_sub(1);
  if (FStopped) {
    // Under the lock, so the stop cannot miss it between its check and its wait.
    std::lock_guard<std::mutex> lock(FLock);
    FIdle.notify_all();
  }
}

void THttpDispatchTarget::WaitIdle() {
  std::unique_lock<std::mutex> lock(FLock);
  FStopped = true;
  FIdle.wait(lock, [&] {
    std::ptrdiff_t running = 0;
    for (const auto& shard : FRunning) running += shard.Count.load();
    return running == 0;
  });
}

// ---- THttpListener ---------------------------------------------------------------------------

class TSession;

class THttpListener {
public:
  // ATls, when given, makes every connection of the port speak TLS with its current pair.
  THttpListener(std::uint16_t APort, const THttpServerSettings& ASettings, std::shared_ptr<TTlsCredentials> ATls);
  ~THttpListener();

  std::uint16_t Port() const { return FPort; }
  const THttpServerSettings& Settings() const { return FSettings; }
  bool Tls() const { return FTls != nullptr; }

  void AddRoute(std::shared_ptr<THttpDispatchTarget> ATarget);
  // Returns true when no route is left.
  bool RemoveRoute(const std::shared_ptr<THttpDispatchTarget>& ATarget);
  bool Empty();
  // The target a path of these decoded segments belongs to, not yet entered; null for none.
  std::shared_ptr<THttpDispatchTarget> Acquire(const std::vector<std::string>& ASegments);

  void Shutdown();

  // Graceful stop, first half: no new connections, idle ones closed, every later answer
  // closes its connection. Requests already received go on.
  void BeginDrain();
  bool Draining() const { return FDraining.load(std::memory_order_acquire); }
  // Waits until every connection has ended or the deadline has passed; what still runs then.
  std::vector<std::string> WaitDrained(std::chrono::steady_clock::time_point ADeadline);

  // Hands a task to the workers; false once the stop has begun, when nothing runs any more.
  template <class Task>
  bool PostToWorkers(Task&& ATask) {
    std::lock_guard<std::mutex> lock(FStopLock);
    if (FStopping) return false;
    FWorkers.Post(std::forward<Task>(ATask));
    return true;
  }
  void SessionEnded(TSession* ASession);

  // A connection waiting for a request (its first, or the next on a kept-alive connection)
  // may be closed to make room when the connections reach their cap; the one waiting longest
  // goes first. BackFromIdle is false when it was chosen meanwhile. On the connection's thread.
  void GoneIdle(TSession* ASession);
  bool BackFromIdle(TSession* ASession);
  bool AtConnectionCap() const { return FConnections.load(std::memory_order_relaxed) >= FSettings.MaxConnections; }

private:
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket, std::size_t AContext);
  // Counts a new connection of the address; false when the address has its share already.
  bool TakeAddressSlot(const net::ip::address& AAddress);
  void GiveAddressSlot(const net::ip::address& AAddress);
  // Closes the connection waiting longest for a request; false when none waits.
  bool EvictIdle();
  void NoteAcceptFailure(const beast::error_code& ec);
  void CloseAcceptor();
  std::vector<std::shared_ptr<TSession>> LiveSessions();

  std::uint16_t FPort = 0;
  THttpServerSettings FSettings;
  std::shared_ptr<TTlsCredentials> FTls;
  // Taken by whoever adds or removes a route, which changes every copy below; a shard's own
  // lock is taken too, against the lookups in it.
  std::mutex FRoutesLock;
  // Every request looks its route up in its thread's own copy of the routes: one shared lock
  // and one shared count per target would pass their cache lines from thread to thread on
  // every request. A copy's targets are counted in holders of that copy alone.
  struct alignas(64) TRouteShard {
    std::mutex Lock;
    std::vector<std::shared_ptr<THttpDispatchTarget>> Routes;
  };
  std::array<TRouteShard, kThreadShards> FRouteShards;
  std::mutex FSessionsLock;
  std::unordered_map<TSession*, std::weak_ptr<TSession>> FSessions;
  std::condition_variable FSessionsGone;
  std::atomic<bool> FDraining{false};
  std::atomic<std::size_t> FConnections{0};
  // Open connections per peer address; trusted proxies are counted, never refused.
  std::mutex FAddressesLock;
  std::unordered_map<net::ip::address, std::size_t> FPerAddress;
  // The connections waiting for a request, one list per I/O thread (oldest first), so that a
  // connection going idle touches no lock another thread takes on every request.
  struct alignas(64) TIdleList {
    std::mutex Lock;
    TSession* Oldest = nullptr;
    TSession* Newest = nullptr;
  };
  std::vector<std::unique_ptr<TIdleList>> FIdleLists;
  std::mutex FStopLock;
  bool FStopping = false;  // no task reaches the workers any more
  bool FShutDown = false;
  std::chrono::steady_clock::time_point FLastAcceptLog{};
  std::size_t FNextContext = 0;

  // Declared last: destroying the I/O contexts frees pending handlers and with them sessions,
  // which still reach the members above.
  THttpWorkerPool FWorkers;
  // One context per I/O thread: a connection stays on one thread, so its handlers never run
  // at the same time and need no strand.
  std::vector<std::unique_ptr<net::io_context>> FIoContexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> FWork;
  std::optional<tcp::acceptor> FAcceptor;
  std::optional<net::steady_timer> FAcceptPause;
  std::vector<std::thread> FIoThreads;
};

// ---- TSession --------------------------------------------------------------------------------

namespace {

// Programs the server starts (a browser opened from the window) must not inherit its sockets
// and keep the port busy after it exits.
void CloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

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

// Answers the listener gives on its own before a request reaches any chain. Like every other
// answer they say that their (empty) body is not to be sniffed.
std::string_view PlainAnswer(int status) {
  switch (status) {
    case 400:
      return "HTTP/1.1 400 Bad Request\r\n"
             "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    case 408:
      return "HTTP/1.1 408 Request Timeout\r\n"
             "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    case 413:
      return "HTTP/1.1 413 Payload Too Large\r\n"
             "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    case 414:
      return "HTTP/1.1 414 URI Too Long\r\n"
             "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    case 431:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\n"
             "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    // By then the bodies held now have either come in or been given up.
    case 503:
      return "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n"
             "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    default:
      return "HTTP/1.1 500 Internal Server Error\r\n"
             "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  }
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// sendfile has no MSG_NOSIGNAL: writing to a peer that has gone would raise SIGPIPE, whose
// default ends the whole process. Blocked in this thread for the call, the signal stays
// pending and is taken back before the old mask returns.
class TNoBrokenPipeSignal {
public:
  TNoBrokenPipeSignal() {
    sigemptyset(&FPipe);
    sigaddset(&FPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &FPipe, &FOld);
  }
  ~TNoBrokenPipeSignal() {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec none{};
      sigtimedwait(&FPipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }
  TNoBrokenPipeSignal(const TNoBrokenPipeSignal&) = delete;
  TNoBrokenPipeSignal& operator=(const TNoBrokenPipeSignal&) = delete;

private:
  sigset_t FPipe;
  sigset_t FOld;
};

// What the kernel took of a write: true when the socket has no room left for now.
bool WouldBlock(const beast::error_code& ec) { return ec == net::error::would_block || ec == net::error::try_again; }

// A part of an answer the socket did not take at once, written when it has room.
struct TPendingPiece {
  std::string Bytes;
  int Fd = -1;  // a file range instead, on a descriptor of its own
  int Source = -1;  // the handler's descriptor it was copied from, open while the handler runs
  std::uint64_t Offset = 0;
  std::size_t Count = 0;
};

// Memory the transport holds for clients, counted across every port of the process: a few
// slow or stalled clients must not be able to take it all.
class TMemoryBudget {
public:
  // Takes bytes when the total stays within limit.
  bool TryTake(std::uint64_t bytes, std::uint64_t limit) {
    std::uint64_t used = FUsed.load(std::memory_order_relaxed);
    do {
      if (used + bytes > limit) return false;
    } while (!FUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(std::uint64_t bytes) { FUsed.fetch_sub(bytes, std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> FUsed{0};
};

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

// One connection's share of a budget; given back when released or destroyed.
class TBudgetShare {
public:
  explicit TBudgetShare(TMemoryBudget& ABudget) : FBudget(ABudget) {}
  ~TBudgetShare() { Release(); }
  TBudgetShare(const TBudgetShare&) = delete;
  TBudgetShare& operator=(const TBudgetShare&) = delete;

  // Grows the share to total bytes (never shrinks it); false when the budget has no room.
  bool GrowTo(std::uint64_t total, std::uint64_t limit) {
    if (total <= FBytes) return true;
    if (!FBudget.TryTake(total - FBytes, limit)) return false;
    FBytes = total;
    return true;
  }
  std::uint64_t Bytes() const { return FBytes; }
  void Release() {
    if (FBytes > 0) FBudget.Give(FBytes);
    FBytes = 0;
  }

private:
  TMemoryBudget& FBudget;
  std::uint64_t FBytes = 0;
};

// Bodies above this size may take only three quarters of the body budget: the rest stays for
// small ones, which is what the browser client's calls send, so that large bodies held by one
// client cannot refuse everybody's logins.
constexpr std::uint64_t kSmallBody = 64 * 1024;
// A body of unknown length (chunked) is counted in steps of this size as it grows.
constexpr std::uint64_t kBodyStep = 64 * 1024;
// A body must bring MinBodyRate bytes a second in every window of this length, or the rest of
// it: a client that stalls or trickles gives its memory back within seconds.
constexpr std::chrono::seconds kBodyRateWindow{5};
// An answer left for a slow reader by a worker is kept whole up to this size; one larger (a
// stream) is written by the worker itself whenever that much waits, at the client's pace.
constexpr std::uint64_t kMaxKeptAnswer = 16 * 1024 * 1024;

}  // namespace

class TSession final : public std::enable_shared_from_this<TSession>, public IHttpTransport {
public:
  // ATlsContext, when given, wraps the connection in TLS; the session keeps that context for
  // its whole life even when a renewed pair replaces it for new connections.
  TSession(THttpListener& AListener, tcp::socket ASocket, std::shared_ptr<net::ssl::context> ATlsContext,
           const net::ip::address& APeer, std::size_t AContext)
      : FListener(AListener),
        FPeer(APeer),
        FContext(AContext),
        FStream(std::move(ASocket)),
        FTlsContext(std::move(ATlsContext)),
        FTimer(FStream.get_executor()),
        FResponse(this) {
    FRemoteAddress = FPeer.to_string();
    if (FTlsContext) FTls.emplace(FStream.socket(), *FTlsContext);
  }

  ~TSession() override {
    DropPending();
    FListener.SessionEnded(this);
  }

  void Run() {
    // Small responses written in two pieces would otherwise wait for a delayed ACK.
    beast::error_code ec;
    FStream.socket().set_option(tcp::no_delay(true), ec);
    net::post(FStream.get_executor(), [self = shared_from_this()] {
      if (self->FTls) return self->Handshake();
      self->DoRead();
    });
  }

  // Called on the connection's thread by the listener's shutdown.
  void Abort() {
    CancelTimer();
    CloseSocket();
  }

  net::any_io_executor Executor() { return FStream.get_executor(); }
  const net::ip::address& Peer() const { return FPeer; }
  std::size_t Context() const { return FContext; }

  // The listener's idle list, under that list's lock.
  TSession* IdlePrev = nullptr;
  TSession* IdleNext = nullptr;
  bool IdleListed = false;
  bool Evicted = false;  // taken off the list to make room; closes instead of reading on
  std::chrono::steady_clock::time_point IdleSince;

  // On the connection's thread, once the listener chose it to make room.
  void CloseForRoom() { Close(); }

  // On the connection's thread, when a drain begins: a connection waiting for its next request
  // is closed; one with a request under way finishes it.
  void OnDrain() {
    if (FWaitingForRequest) Close();
  }

  // The request this connection is answering, for the log of a drain cut short.
  std::string Describe() {
    std::lock_guard<std::mutex> lock(FRunningLock);
    return FRunning.empty() ? "a request still arriving from " + FRemoteAddress : FRunning;
  }

  // IHttpTransport. What the kernel takes at once is written right here, on whichever thread
  // runs the handler; the rest is kept and written by the connection's thread once the handler
  // has returned, under the answer's deadline. So a client that reads slowly holds neither a
  // worker nor the I/O thread.
  void Send(std::string_view a, std::string_view b, std::string_view c) override {
    std::array<net::const_buffer, 3> buffers{net::buffer(a.data(), a.size()), net::buffer(b.data(), b.size()),
                                             net::buffer(c.data(), c.size())};
    FAnswerBytes += net::buffer_size(buffers);
    // TLS records are made on the connection's thread only: header and body leave in one
    // record where they fit.
    if (!FTls && FPending.empty() && WriteAtOnce(buffers)) return;
    std::string& rest = PendingBytes();
    for (const auto& buffer : buffers) rest.append(static_cast<const char*>(buffer.data()), buffer.size());
    FKeptBytes += net::buffer_size(buffers);
    // The connection's own thread never waits. A stream larger than what one answer may keep
    // goes out at the client's pace; any other answer is kept for the connection's thread, or
    // given up when slow readers hold the whole budget already: waiting for this one would let
    // enough slow readers hold every worker.
    if (FInline) return;
    if (FKeptBytes > kMaxKeptAnswer) return WriteKeptAndWait();
    if (!FAnswerHeld.GrowTo(FKeptBytes, FListener.Settings().AnswerMemoryBudget))
      throw std::runtime_error("No room left for answers waiting for slow clients");
  }

  // The kernel copies file bytes to the socket itself; what it cannot take now waits like the
  // rest of an answer, on a descriptor of its own, since the caller closes the file afterwards.
  void SendFile(int fd, std::uint64_t offset, std::size_t count) override {
    // The kernel would put the file's bytes on the wire unencrypted: TLS reads them through.
    if (FTls) return IHttpTransport::SendFile(fd, offset, count);
    FAnswerBytes += count;
    if (FPending.empty() && SendFileAtOnce(fd, offset, count)) return;
    // A file sent piece by piece stays one range on one descriptor.
    if (!FPending.empty() && FPending.back().Fd >= 0 && FPending.back().Source == fd &&
        FPending.back().Offset + FPending.back().Count == offset) {
      FPending.back().Count += count;
      return;
    }
    TPendingPiece piece;
    piece.Source = fd;
    piece.Fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (piece.Fd < 0) throw std::system_error(errno, std::generic_category(), "Keeping the file open failed");
    piece.Offset = offset;
    piece.Count = count;
    FPending.push_back(std::move(piece));
  }

private:
  using TParser = http::request_parser<http::string_body>;

  // On a worker: has the connection's thread write everything kept so far, under the answer's
  // deadline; throws when that fails.
  void WriteKeptAndWait() {
    std::promise<beast::error_code> written;
    net::post(FStream.get_executor(), [this, &written] {
      WriteKept([&written](beast::error_code ec) { written.set_value(ec); });
    });
    const beast::error_code ec = written.get_future().get();
    if (ec) throw boost::system::system_error(ec, "Writing the response failed");
  }

  // Runs an operation on the connection's byte stream: TLS when the port speaks it.
  template <class Operation>
  void WithStream(Operation&& AOperation) {
    if (FTls)
      AOperation(*FTls);
    else
      AOperation(FStream);
  }

  // Under the header timeout, so a stalled handshake cannot hold the connection. A failed one
  // (a plain-HTTP request among them) is closed here, before any worker is involved.
  void Handshake() {
    StartTimer(FListener.Settings().HeaderTimeout);
    FListener.GoneIdle(this);
    FTls->AsyncHandshake([self = shared_from_this()](beast::error_code ec) {
      self->StopTimer();
      if (!self->FListener.BackFromIdle(self.get()) || ec) return self->Close();
      self->DoRead();
    });
  }

  // On the connection's thread. A client that stops reading must not hold a connection for
  // ever, nor one that reads just enough to keep each write alive: the whole answer must keep
  // a minimum rate.
  std::chrono::steady_clock::time_point AnswerDeadline() {
    const auto now = std::chrono::steady_clock::now();
    if (!FAnswerStarted) {
      FAnswerStarted = true;
      FAnswerStart = now;
    }
    const auto& settings = FListener.Settings();
    const auto budget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(FAnswerBytes) /
                                      static_cast<double>(std::max<std::uint64_t>(1, settings.MinSendRate))));
    return std::min(now + settings.WriteTimeout, FAnswerStart + settings.WriteTimeout + budget);
  }

  // On the connection's thread: puts the bytes through TLS, waiting for room as needed until the
  // deadline (without one, the answer's, worked out anew at each wait); done(error) once all are
  // out. The bytes stay valid until then.
  template <class Done>
  void WriteTls(std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline, Done done) {
    beast::error_code ec;
    bytes.remove_prefix(FTls->WriteNow(bytes, ec));
    if (!WouldBlock(ec)) return done(ec);
    StartTimer(deadline ? *deadline : AnswerDeadline());
    FStream.socket().async_wait(FTls->Waiting(), [self = shared_from_this(), bytes, deadline,
                                                  done = std::move(done)](beast::error_code waitError) mutable {
      const bool timedOut = self->FTimedOut;
      self->StopTimer();
      if (waitError) return done(timedOut ? beast::error_code(net::error::timed_out) : waitError);
      self->WriteTls(bytes, deadline, std::move(done));
    });
  }

  // Writes what the kernel takes now; true when nothing is left.
  bool WriteAtOnce(std::array<net::const_buffer, 3>& buffers) {
    std::lock_guard<std::mutex> lock(FSocketLock);
    auto& socket = FStream.socket();
    beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    for (;;) {
      std::size_t written = socket.write_some(buffers, ec);
      if (ec == net::error::interrupted) continue;
      if (ec && !WouldBlock(ec)) throw boost::system::system_error(ec, "Writing the response failed");
      for (auto& buffer : buffers) {
        const std::size_t step = std::min(written, buffer.size());
        buffer += step;
        written -= step;
      }
      if (net::buffer_size(buffers) == 0) return true;
      if (ec) return false;
    }
  }

  // sendfile until done or the socket is full; true when the whole range is out, else offset
  // and count hold what is still to go.
  bool SendFileAtOnce(int fd, std::uint64_t& offset, std::size_t& count) {
    std::lock_guard<std::mutex> lock(FSocketLock);
    const TNoBrokenPipeSignal noSignal;
    auto& socket = FStream.socket();
    if (!socket.is_open()) throw boost::system::system_error(net::error::bad_descriptor, "Writing the response failed");
    beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    while (count > 0) {
      off_t at = static_cast<off_t>(offset);
      const ssize_t n = ::sendfile(socket.native_handle(), fd, &at, std::min<std::size_t>(count, 1 << 30));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "Writing the response failed");
      if (n == 0) throw std::runtime_error("The file ended before its size was sent");
      offset += static_cast<std::uint64_t>(n);
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string& PendingBytes() {
    if (FPending.empty() || FPending.back().Fd >= 0) FPending.emplace_back();
    return FPending.back().Bytes;
  }

  void DropPending() {
    for (auto& piece : FPending)
      if (piece.Fd >= 0) ::close(piece.Fd);
    FPending.clear();
    FKeptBytes = 0;
    FAnswerHeld.Release();
  }

  void StartTimer(std::chrono::milliseconds timeout) { StartTimer(std::chrono::steady_clock::now() + timeout); }

  // A connection has one deadline at a time. A later deadline leaves the armed timer as it is;
  // firing early, it only waits on for the deadline. So a request, which sets and clears a few
  // deadlines, usually costs no timer work in the kernel.
  void StartTimer(std::chrono::steady_clock::time_point deadline) {
    FTimedOut = false;
    FDeadline = deadline;
    if (!FTimerArmed || FTimerExpiry > deadline) ArmTimer(deadline);
  }

  void StopTimer() { FDeadline = kNoDeadline; }

  // Cancels the armed timer too, whose handler would keep a closed connection alive.
  void CancelTimer() {
    StopTimer();
    FTimerArmed = false;
    ++FTimerGeneration;
    FTimer.cancel();
  }

  void ArmTimer(std::chrono::steady_clock::time_point at) {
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

  void DoRead() {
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

  // Runs a read of what the socket (or OpenSSL) holds already; false when it would have to wait
  // for more.
  template <class Read>
  bool ReadNow(Read&& ARead, beast::error_code& ec) {
    auto& socket = FStream.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return true;
    ARead(ec);
    return !WouldBlock(ec);
  }

  void GoIdle() {
    FBuffer = beast::flat_buffer();
    FRequest = THttpRequest();
    FResponse.Release();
  }

  void ReadHeader(bool startTimer) {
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

  void OnHeader(beast::error_code ec) {
    StopTimer();
    FFirst = false;
    // A later HTTP/1.x is served as the highest minor version this server speaks.
    if (ec == http::error::bad_version && ServeAsHttp11()) return ReadHeader(true);
    if (ec) return FailRead(ec);
    auto& message = FParser->get();
    if (!SplitTarget(message.target()) || !HostIsSound(message)) return Answer(400);
    // Which of two bodies' types or two credentials counts would depend on who reads them, as
    // with two lengths (which the parser refuses itself).
    if (message.count(http::field::content_type) > 1 || message.count(http::field::authorization) > 1)
      return Answer(400);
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
    if (FParser->content_length() && *FParser->content_length() > limit) return Answer(413);
    FParser->body_limit(limit);
    // A body whose length is not known from its framing would be read as the next request.
    if (!FramingIsSound(message)) return Answer(400);
    // Before any 100 Continue: a body the budget has no room for is not asked for.
    if (!FParser->is_done() && !HoldBody(FParser->content_length() ? *FParser->content_length() : kBodyStep))
      return Answer(503);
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

  // The body is parsed piece by piece as it arrives, so that its memory is counted as it grows
  // and a client that stalls or trickles is ended by the deadline.
  void ReadBody() {
    if (FParser->is_done()) return OnBody({});
    FBodyStart = FBodyMark = std::chrono::steady_clock::now();
    FBodyMarkBytes = 0;
    ReadBodyPiece();
  }

  void ReadBodyPiece() {
    // What the socket holds already is taken without a round through the I/O loop.
    for (;;) {
      beast::error_code ec;
      const auto read = [&](beast::error_code& e) {
        WithStream([&](auto& stream) { http::read_some(stream, FBuffer, *FParser, e); });
      };
      if (!ReadNow(read, ec)) break;
      if (ec || FParser->is_done()) return OnBody(ec);
      if (!BodyProgress()) return Answer(503);
    }
    StartTimer(std::min(FBodyStart + FListener.Settings().BodyTimeout, FBodyMark + kBodyRateWindow));
    WithStream([&](auto& stream) {
      http::async_read_some(stream, FBuffer, *FParser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->StopTimer();
        if (ec || self->FParser->is_done()) return self->OnBody(ec);
        if (!self->BodyProgress()) return self->Answer(503);
        self->ReadBodyPiece();
      });
    });
  }

  // After a piece of the body: a window passed at the minimum rate starts the next one; a body
  // of unknown length takes more of the budget as it grows. False when the budget is out.
  bool BodyProgress() {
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

  // Grows what this request's body holds of the process's budget to bytes.
  bool HoldBody(std::uint64_t bytes) {
    const std::uint64_t budget = FListener.Settings().BodyMemoryBudget;
    return FBodyHeld.GrowTo(bytes, bytes > kSmallBody ? budget / 4 * 3 : budget);
  }

  // The body has been handled or given up: its memory goes back to the budget.
  void ReleaseBody() {
    std::string().swap(FRequest.Body);
    FBodyHeld.Release();
  }

  void OnBody(beast::error_code ec) {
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
      const bool keepAlive = Handle();
      FInline = false;
      return FinishAnswer(keepAlive);
    }
    if (!FListener.PostToWorkers([self = shared_from_this()] {
          const bool keepAlive = self->Handle();
          net::post(self->FStream.get_executor(), [self, keepAlive] { self->FinishAnswer(keepAlive); });
        })) {
      ReleaseTarget();
      Close();
    }
  }

  // On the connection's thread once the handler is done: writes what the socket did not take,
  // then lets a stop go on and reads the next request.
  void FinishAnswer(bool keepAlive) {
    if (!FPending.empty()) {
      return WriteKept([self = shared_from_this(), keepAlive](beast::error_code ec) {
        if (!ec) return self->FinishAnswer(keepAlive);
        self->DropPending();
        self->ReleaseTarget();
        self->Close();
      });
    }
    ReleaseTarget();
    {
      std::lock_guard<std::mutex> lock(FRunningLock);
      FRunning.clear();
    }
    if (keepAlive)
      DoRead();
    else
      EndConnection();
  }

  // On the connection's thread: writes the kept pieces in order under the answer's deadline,
  // then done(error); the pieces that failed stay for the caller to drop.
  void WriteKept(std::function<void(beast::error_code)> done) {
    if (FPending.empty()) {
      FKeptBytes = 0;
      FAnswerHeld.Release();
      return done({});
    }
    auto self = shared_from_this();
    TPendingPiece& piece = FPending.front();
    // After the front piece: the next one, or done with the error.
    auto next = [self, done = std::move(done)](beast::error_code ec) mutable {
      self->FStream.expires_never();
      if (ec) return done(ec);
      self->FPending.erase(self->FPending.begin());
      self->WriteKept(std::move(done));
    };
    if (piece.Fd < 0 && FTls) return WriteTls(piece.Bytes, std::nullopt, std::move(next));
    if (piece.Fd < 0) {
      FStream.expires_at(AnswerDeadline());
      net::async_write(FStream, net::buffer(piece.Bytes),
                       [next = std::move(next)](beast::error_code ec, std::size_t) mutable { next(ec); });
      return;
    }
    WriteKeptFile(std::move(next));
  }

  // The front piece, a file range: sendfile whenever the socket has room, under the answer's
  // deadline, which the stream's own does not cover for a wait; the timer does.
  template <class Next>
  void WriteKeptFile(Next next) {
    TPendingPiece& piece = FPending.front();
    bool sent = false;
    try {
      sent = SendFileAtOnce(piece.Fd, piece.Offset, piece.Count);
    } catch (const std::exception&) {
      return next(net::error::broken_pipe);
    }
    if (sent) {
      ::close(piece.Fd);
      piece.Fd = -1;
      return next({});
    }
    StartTimer(AnswerDeadline());
    FStream.socket().async_wait(tcp::socket::wait_write,
                                [self = shared_from_this(), next = std::move(next)](beast::error_code ec) mutable {
                                  const bool timedOut = self->FTimedOut;
                                  self->StopTimer();
                                  if (ec) return next(timedOut ? beast::error_code(net::error::timed_out) : ec);
                                  self->WriteKeptFile(std::move(next));
                                });
  }

  // Any transfer coding on a request must end in chunked.
  static bool FramingIsSound(const http::request<http::string_body>& message) {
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

  // Fills target, path, query and host; false for a target no server could serve.
  bool SplitTarget(std::string_view target) {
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

  // HTTP/1.1 needs exactly one Host, and any Host must be a host with an optional port: its
  // value goes into redirects and the OpenAPI document. An absolute-form target's authority
  // stands in for it.
  bool HostIsSound(const http::request<http::string_body>& message) const {
    if (!FRequest.Host.empty()) return true;
    const auto [first, end] = message.equal_range(http::field::host);
    if (first == end) return message.version() < 11;
    if (std::next(first) != end) return false;
    const auto authority = boost::urls::parse_authority(first->value());
    return authority && !authority->has_userinfo() && !authority->encoded_host().empty();
  }

  // Rewrites the minor version digit of a request line "method SP target SP HTTP/1.d" with d
  // above 1 to 1 in the buffered bytes, so the parser can read it again; false when the line
  // is not of that form.
  bool ServeAsHttp11() {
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

  // Whether the request line alone is over the header limit. The parser takes the request line
  // as soon as it is in, but once it had to wait for more it waits for the whole header: a line
  // not taken yet is still at the start of the buffer.
  bool RequestLineTooLong() const {
    if (!FParser || !FParser->get().target().empty()) return false;
    const auto bytes = FBuffer.data();
    const std::string_view held(static_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t end = held.find('\n');
    return end == std::string_view::npos || end >= FListener.Settings().MaxHeaderBytes;
  }

  void FailRead(beast::error_code ec) {
    ReleaseTarget();
    FBodyHeld.Release();
    if (ec == net::error::operation_aborted && FTimedOut) {
      // Only a client that started a request is told; a silent one is just dropped.
      if (FBuffer.size() > 0 || (FParser && FParser->got_some())) return Answer(408);
      return Close();
    }
    if (ec == http::error::header_limit) return Answer(RequestLineTooLong() ? 414 : 431);
    if (ec == http::error::body_limit) return Answer(413);
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
      return Close();
    // A broken or cut TLS stream carries no answer any more.
    if (ec == net::ssl::error::stream_truncated || ec.category() == net::error::get_ssl_category()) return Close();
    Answer(400);
  }

  void Answer(int status) {
    ReleaseTarget();
    FParser.reset();
    FBodyHeld.Release();
    const std::string_view text = PlainAnswer(status);
    if (FTls)
      return WriteTls(text, std::chrono::steady_clock::now() + FListener.Settings().WriteTimeout,
                      [self = shared_from_this()](beast::error_code) { self->LingerClose(); });
    FStream.expires_after(FListener.Settings().WriteTimeout);
    WithStream([&](auto& stream) {
      net::async_write(stream, net::buffer(text.data(), text.size()),
                       [self = shared_from_this()](beast::error_code, std::size_t) { self->LingerClose(); });
    });
  }

  // Stops sending, then drains what the client still sends for a moment, so that it reads the
  // answer instead of a reset.
  void LingerClose() {
    beast::error_code ec;
    FStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    FStream.expires_after(std::chrono::seconds(2));
    Drain();
  }

  void Drain() {
    FBuffer.clear();
    FStream.async_read_some(FBuffer.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

  // A TLS client learns that the answer is complete (close_notify) rather than cut off; one that
  // never answers the alert is dropped after a moment.
  void EndConnection() {
    if (!FTls) return Close();
    StartTimer(std::chrono::seconds(2));
    FTls->AsyncShutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
  }

  void Close() {
    CancelTimer();
    CloseSocket();
  }

  // A worker may be writing to the socket right now; closing under the same lock keeps its
  // descriptor from being reused under it.
  void CloseSocket() {
    std::lock_guard<std::mutex> lock(FSocketLock);
    beast::error_code ec;
    FStream.socket().shutdown(tcp::socket::shutdown_both, ec);
    FStream.close();
  }

  // The reference goes before the count: a stop that sees the count fall may free the server
  // at once, and holds the target itself until then.
  void ReleaseTarget() {
    THttpDispatchTarget* const entered = FEntered ? FTarget.get() : nullptr;
    FEntered = false;
    FTarget.reset();
    if (entered) entered->Leave();
  }

  void WriteListenerError(const std::string& className, const std::string& message, bool& close) {
    if (FResponse.HeadersSent()) {
      close = true;
      return;
    }
    try {
      FResponse.Reset();
      FResponse.SetStatus(500);
      FResponse.Send("text/plain", "Exception Class: " + className + " \r\nMessage: " + message);
    } catch (...) {
      close = true;
    }
  }

  // Runs the chain; true when the connection can carry another request.
  bool Handle() {
    bool close = false;
    FAnswerBytes = 0;
    FAnswerStarted = false;
    FResponse.Begin(FRequest, this);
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
          FResponse.SetStatus(404);
          FResponse.End();
        } else {
          context.BasePath = FTarget->BasePath();
          FTarget->Chain().Run(context);
          FResponse.End();
        }
      } catch (const std::exception& e) {
        WriteListenerError(ExceptionClassName(e), e.what(), close);
      } catch (...) {
        WriteListenerError(CurrentExceptionClassName(), std::string(), close);
      }
      // A response cut short by an error is never completed: the client must see it fail.
      if (!FResponse.Ended() || FResponse.Aborted()) close = true;
    }
    ReleaseBody();
    return !close && FResponse.KeepAlive();
  }

  THttpListener& FListener;
  const net::ip::address FPeer;
  const std::size_t FContext;  // index of the I/O thread the connection runs on
  beast::tcp_stream FStream;
  std::shared_ptr<net::ssl::context> FTlsContext;
  std::optional<TTlsStream> FTls;  // on FStream's socket on a TLS port
  static constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
  net::steady_timer FTimer;
  unsigned FTimerGeneration = 0;
  bool FTimerArmed = false;
  std::chrono::steady_clock::time_point FTimerExpiry{};  // of the armed timer
  std::chrono::steady_clock::time_point FDeadline = kNoDeadline;
  bool FTimedOut = false;
  beast::flat_buffer FBuffer;
  std::array<char, 512> FIdleBytes;  // where the next request's first bytes arrive; clear text only
  std::unique_ptr<TParser> FParser;  // only while a request is read
  TBudgetShare FBodyHeld{BodyBudget()};  // the current request's body, from its header to its answer
  std::chrono::steady_clock::time_point FBodyStart;
  std::chrono::steady_clock::time_point FBodyMark;  // start of the body's current rate window
  std::uint64_t FBodyMarkBytes = 0;  // body bytes received by then
  bool FFirst = true;
  std::string FRemoteAddress;
  std::shared_ptr<THttpDispatchTarget> FTarget;
  bool FEntered = false;  // FTarget counts this request as running
  THttpRequest FRequest;
  THttpRoute FRoute;  // the request's, from its header on
  THttpResponse FResponse;

  bool FWaitingForRequest = false;  // idle between requests, holding nothing
  std::mutex FRunningLock;
  std::string FRunning;  // method and path of the request being answered, else empty
  bool FInline = false;  // the handler runs on the connection's own thread
  std::vector<TPendingPiece> FPending;  // short: an answer is a few pieces
  std::uint64_t FKeptBytes = 0;  // in FPending's byte pieces
  TBudgetShare FAnswerHeld{AnswerBudget()};  // what a worker left in FPending
  std::mutex FSocketLock;  // a worker's direct write against a close on the connection's thread
  std::uint64_t FAnswerBytes = 0;  // handed to the connection for the current answer
  bool FAnswerStarted = false;
  std::chrono::steady_clock::time_point FAnswerStart;
};

// ---- THttpListener ---------------------------------------------------------------------------

namespace {

// Connections are capped by a setting, not by the soft descriptor limit, which is often far
// below what the hard limit allows.
void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

}  // namespace

THttpListener::THttpListener(std::uint16_t APort, const THttpServerSettings& ASettings,
                             std::shared_ptr<TTlsCredentials> ATls)
    : FSettings(ASettings), FTls(std::move(ATls)), FWorkers(std::max(1u, ASettings.WorkerThreads)) {
  RaiseOpenFileLimit();
  const TIoThreads threads = ProcessIoThreads(ASettings.IoThreads);
  for (unsigned i = 0; i < threads.Count; ++i) {
    FIdleLists.push_back(std::make_unique<TIdleList>());
    FIoContexts.push_back(std::make_unique<net::io_context>(1));
    FWork.push_back(net::make_work_guard(*FIoContexts.back()));
    // A context opens its epoll descriptors with its first socket or timer. Made now, so that
    // a connection accepted for it once descriptors have run out fails like any refused accept
    // instead of throwing out of the accept loop.
    net::steady_timer{*FIoContexts.back()};
  }
  FAcceptor.emplace(*FIoContexts.front());
  FAcceptPause.emplace(*FIoContexts.front());
  beast::error_code ec;
  const tcp::endpoint endpoint(ASettings.BindAddress.empty() ? net::ip::address(net::ip::address_v4::any())
                                                             : net::ip::make_address(ASettings.BindAddress, ec),
                               APort);
  if (ec) throw THttpListenerError("Cannot listen on \"" + ASettings.BindAddress + "\": " + ec.message());
  FAcceptor->open(endpoint.protocol(), ec);
  if (!ec) CloseOnExec(FAcceptor->native_handle());
  if (!ec) FAcceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) FAcceptor->bind(endpoint, ec);
  if (ec == net::error::address_in_use)
    throw THttpListenerError("Port " + std::to_string(APort) + " is already in use by another process");
  if (ec == net::error::access_denied)
    throw THttpListenerError("No permission to listen on port " + std::to_string(APort));
  if (!ec) FAcceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw THttpListenerError("Cannot listen on port " + std::to_string(APort) + ": " + ec.message());
  FPort = FAcceptor->local_endpoint().port();
  Logger()->Log(1, "Port " + std::to_string(FPort) + " I/O threads: " + std::to_string(threads.Count) + ": " +
                       threads.Reason);
  DoAccept();
  for (auto& context : FIoContexts) {
    FIoThreads.emplace_back([&context] { context->run(); });
    // Named here, not in the thread, so the name is there once the listener is.
    pthread_setname_np(FIoThreads.back().native_handle(), "http-io");  // for top -H and /proc
  }
}

THttpListener::~THttpListener() { Shutdown(); }

void THttpListener::DoAccept() {
  // Connections are spread over the I/O threads in turn.
  const std::size_t index = FNextContext++ % FIoContexts.size();
  FAcceptor->async_accept(*FIoContexts[index], [this, index](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), index);
  });
}

void THttpListener::NoteAcceptFailure(const beast::error_code& ec) {
  // Out of descriptors, every attempt fails alike: once a second is enough to tell.
  const auto now = std::chrono::steady_clock::now();
  if (now - FLastAcceptLog < std::chrono::seconds(1)) return;
  FLastAcceptLog = now;
  Logger()->Log(2, "Port " + std::to_string(FPort) + ": accepting a connection failed: " + ec.message());
}

void THttpListener::OnAccept(beast::error_code ec, tcp::socket socket, std::size_t AContext) {
  if (ec == net::error::operation_aborted || !FAcceptor->is_open()) return;
  if (ec) {
    NoteAcceptFailure(ec);
    // Out of descriptors or memory: retrying at once would only spin.
    FAcceptPause->expires_after(std::chrono::milliseconds(100));
    FAcceptPause->async_wait([this](beast::error_code waitError) {
      if (!waitError && FAcceptor->is_open()) DoAccept();
    });
    return;
  }
  beast::error_code peerError;
  const net::ip::address peer = socket.remote_endpoint(peerError).address();
  // One address may not take every connection; at the cap, a connection that waits for a
  // request makes room, so a client is refused only when every connection is busy.
  bool accepted = false;
  if (!peerError && TakeAddressSlot(peer)) {
    accepted = !AtConnectionCap() || EvictIdle();
    if (!accepted) GiveAddressSlot(peer);
  }
  if (!accepted) {
    beast::error_code ignored;
    socket.close(ignored);
    return DoAccept();
  }
  CloseOnExec(socket.native_handle());
  ++FConnections;
  TProcessMetrics::Instance().OpenConnections.fetch_add(1, std::memory_order_relaxed);
  auto session =
      std::make_shared<TSession>(*this, std::move(socket), FTls ? FTls->Context() : nullptr, peer, AContext);
  {
    std::lock_guard<std::mutex> lock(FSessionsLock);
    FSessions.emplace(session.get(), session);
  }
  session->Run();
  DoAccept();
}

bool THttpListener::TakeAddressSlot(const net::ip::address& AAddress) {
  const bool capped = !FSettings.TrustedProxies->Contains(AAddress);
  std::lock_guard<std::mutex> lock(FAddressesLock);
  std::size_t& open = FPerAddress[AAddress];
  if (capped && open >= FSettings.MaxConnectionsPerAddress) {
    if (open == 0) FPerAddress.erase(AAddress);
    return false;
  }
  ++open;
  return true;
}

void THttpListener::GiveAddressSlot(const net::ip::address& AAddress) {
  std::lock_guard<std::mutex> lock(FAddressesLock);
  auto it = FPerAddress.find(AAddress);
  if (it != FPerAddress.end() && --it->second == 0) FPerAddress.erase(it);
}

void THttpListener::SessionEnded(TSession* ASession) {
  BackFromIdle(ASession);
  GiveAddressSlot(ASession->Peer());
  std::lock_guard<std::mutex> lock(FSessionsLock);
  FSessions.erase(ASession);
  if (FSessions.empty()) FSessionsGone.notify_all();
  --FConnections;
  TProcessMetrics::Instance().OpenConnections.fetch_sub(1, std::memory_order_relaxed);
}

void THttpListener::GoneIdle(TSession* ASession) {
  TIdleList& list = *FIdleLists[ASession->Context()];
  std::lock_guard<std::mutex> lock(list.Lock);
  ASession->IdleSince = std::chrono::steady_clock::now();
  ASession->IdlePrev = list.Newest;
  ASession->IdleNext = nullptr;
  (list.Newest ? list.Newest->IdleNext : list.Oldest) = ASession;
  list.Newest = ASession;
  ASession->IdleListed = true;
}

bool THttpListener::BackFromIdle(TSession* ASession) {
  TIdleList& list = *FIdleLists[ASession->Context()];
  std::lock_guard<std::mutex> lock(list.Lock);
  if (ASession->Evicted) return false;
  if (!ASession->IdleListed) return true;
  (ASession->IdlePrev ? ASession->IdlePrev->IdleNext : list.Oldest) = ASession->IdleNext;
  (ASession->IdleNext ? ASession->IdleNext->IdlePrev : list.Newest) = ASession->IdlePrev;
  ASession->IdlePrev = ASession->IdleNext = nullptr;
  ASession->IdleListed = false;
  return true;
}

bool THttpListener::EvictIdle() {
  // The oldest of each list's oldest; it may leave its list meanwhile, then the next is tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    TIdleList* chosen = nullptr;
    auto since = std::chrono::steady_clock::time_point::max();
    for (auto& list : FIdleLists) {
      std::lock_guard<std::mutex> lock(list->Lock);
      if (list->Oldest && list->Oldest->IdleSince < since) {
        since = list->Oldest->IdleSince;
        chosen = list.get();
      }
    }
    if (!chosen) return false;
    std::shared_ptr<TSession> victim;
    {
      std::lock_guard<std::mutex> lock(chosen->Lock);
      TSession* oldest = chosen->Oldest;
      if (!oldest || oldest->IdleSince != since) continue;
      // Null while the connection is being destroyed; it leaves the list then anyway.
      victim = oldest->weak_from_this().lock();
      if (!victim) continue;
      chosen->Oldest = oldest->IdleNext;
      (oldest->IdleNext ? oldest->IdleNext->IdlePrev : chosen->Newest) = nullptr;
      oldest->IdlePrev = oldest->IdleNext = nullptr;
      oldest->IdleListed = false;
      oldest->Evicted = true;
    }
    net::post(victim->Executor(), [victim] { victim->CloseForRoom(); });
    return true;
  }
  return false;
}

void THttpListener::AddRoute(std::shared_ptr<THttpDispatchTarget> ATarget) {
  std::lock_guard<std::mutex> lock(FRoutesLock);
  // Only route changes write the copies, and they hold FRoutesLock: any copy can be read here.
  for (const auto& route : FRouteShards.front().Routes) {
    if (route->Segments() == ATarget->Segments())
      throw THttpListenerError("The URL prefix \"" + ATarget->BasePath() + "/\" on port " + std::to_string(FPort) +
                               " is already registered");
  }
  // Each copy's holder on cache lines of its own, or the counts would share lines after all.
  struct alignas(64) THolder {
    std::shared_ptr<THttpDispatchTarget> Target;
  };
  std::array<std::shared_ptr<THttpDispatchTarget>, kThreadShards> copies;
  for (auto& copy : copies)
    copy = std::shared_ptr<THttpDispatchTarget>(std::make_shared<THolder>(THolder{ATarget}), ATarget.get());
  for (std::size_t i = 0; i < kThreadShards; ++i) {
    std::lock_guard<std::mutex> shardLock(FRouteShards[i].Lock);
    FRouteShards[i].Routes.push_back(std::move(copies[i]));
  }
}

bool THttpListener::RemoveRoute(const std::shared_ptr<THttpDispatchTarget>& ATarget) {
  std::lock_guard<std::mutex> lock(FRoutesLock);
  for (auto& shard : FRouteShards) {
    std::lock_guard<std::mutex> shardLock(shard.Lock);
    std::erase_if(shard.Routes, [&](const auto& route) { return route.get() == ATarget.get(); });
  }
  return FRouteShards.front().Routes.empty();
}

bool THttpListener::Empty() {
  std::lock_guard<std::mutex> lock(FRoutesLock);
  return FRouteShards.front().Routes.empty();
}

std::shared_ptr<THttpDispatchTarget> THttpListener::Acquire(const std::vector<std::string>& ASegments) {
  TRouteShard& shard = FRouteShards[ThreadShard()];
  std::lock_guard<std::mutex> lock(shard.Lock);
  std::shared_ptr<THttpDispatchTarget> best;
  for (const auto& route : shard.Routes) {
    if (route->Matches(ASegments) && (!best || route->Segments().size() > best->Segments().size())) best = route;
  }
  return best;
}

void THttpListener::CloseAcceptor() {
  std::promise<void> closed;
  net::post(FAcceptor->get_executor(), [&] {
    beast::error_code ec;
    FAcceptPause->cancel();
    FAcceptor->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

std::vector<std::shared_ptr<TSession>> THttpListener::LiveSessions() {
  std::vector<std::shared_ptr<TSession>> sessions;
  std::lock_guard<std::mutex> lock(FSessionsLock);
  for (auto& [raw, weak] : FSessions)
    if (auto session = weak.lock()) sessions.push_back(std::move(session));
  return sessions;
}

void THttpListener::BeginDrain() {
  if (FDraining.exchange(true)) return;
  CloseAcceptor();
  // Posted after the flag is set: a connection that turns idle later sees the flag itself.
  for (auto& session : LiveSessions()) net::post(session->Executor(), [session] { session->OnDrain(); });
}

std::vector<std::string> THttpListener::WaitDrained(std::chrono::steady_clock::time_point ADeadline) {
  {
    std::unique_lock<std::mutex> lock(FSessionsLock);
    if (FSessionsGone.wait_until(lock, ADeadline, [&] { return FSessions.empty(); })) return {};
  }
  std::vector<std::string> running;
  for (auto& session : LiveSessions()) running.push_back(session->Describe());
  return running;
}

void THttpListener::Shutdown() {
  if (FShutDown) return;
  FShutDown = true;
  CloseAcceptor();
  {
    // From here a request parsed from a connection's buffer is dropped, not queued for workers
    // that are about to be joined.
    std::lock_guard<std::mutex> lock(FStopLock);
    FStopping = true;
  }
  for (auto& session : LiveSessions()) net::post(session->Executor(), [session] { session->Abort(); });
  // Workers still writing see their sockets closed and return.
  FWorkers.Join();
  FWork.clear();
  for (auto& context : FIoContexts) context->stop();
  for (auto& thread : FIoThreads) thread.join();
  FIoThreads.clear();
}

// ---- THttpListenerRegistry -------------------------------------------------------------------

namespace {

// A base URL as an operator wrote it, for messages.
std::string UrlText(const TBaseUrl& AUrl) {
  return AUrl.Scheme + "://" + AUrl.Host + ":" + std::to_string(AUrl.Port) + AUrl.Path;
}

}  // namespace

THttpListenerRegistry& THttpListenerRegistry::Instance() {
  static THttpListenerRegistry registry;
  return registry;
}

std::uint16_t THttpListenerRegistry::Register(const TBaseUrl& AUrl, std::shared_ptr<THttpDispatchTarget> ATarget,
                                              const THttpServerSettings& ASettings) {
  const bool tls = AUrl.Scheme == "https";
  std::lock_guard<std::mutex> lock(FLock);
  if (AUrl.Port != 0) {
    auto it = FListeners.find(AUrl.Port);
    if (it != FListeners.end()) {
      THttpListener& listener = *it->second.Listener;
      if (listener.Tls() != tls)
        throw THttpListenerError("Port " + std::to_string(AUrl.Port) + " already serves " +
                                 (tls ? "http" : "https") + "; base URLs on one port must use the same scheme");
      // One listener serves the port, so a second server cannot have limits of its own there:
      // taking the first one's in silence would leave the second's settings unapplied.
      const auto differing = DifferingListenerSettings(listener.Settings(), ASettings);
      if (!differing.empty()) {
        std::string names;
        for (const auto& name : differing) names += (names.empty() ? "" : ", ") + name;
        throw THttpListenerError("Port " + std::to_string(AUrl.Port) + " is opened by " + it->second.OpenedBy +
                                 " with other listener settings than " + UrlText(AUrl) + " asks for (" + names +
                                 "); servers sharing a port must have the same listener settings");
      }
      listener.AddRoute(std::move(ATarget));
      return AUrl.Port;
    }
  }
  std::shared_ptr<TTlsCredentials> credentials;
  if (tls) {
    credentials = ASettings.TlsCredentials;
    if (!credentials)
      throw THttpListenerError("An https base URL needs a TLS certificate: set tlsCertificateFile and tlsKeyFile");
  }
  auto listener = std::make_shared<THttpListener>(AUrl.Port, ASettings, std::move(credentials));
  listener->AddRoute(std::move(ATarget));
  TBaseUrl opened = AUrl;
  opened.Port = listener->Port();
  FListeners[opened.Port] = {std::move(listener), UrlText(opened)};
  return opened.Port;
}

bool THttpListenerRegistry::AtConnectionCap(std::uint16_t APort) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FListeners.find(APort);
  return it != FListeners.end() && it->second.Listener->AtConnectionCap();
}

void THttpListenerRegistry::Unregister(std::uint16_t APort, const std::shared_ptr<THttpDispatchTarget>& ATarget) {
  std::shared_ptr<THttpListener> listener;
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FListeners.find(APort);
    if (it == FListeners.end()) return;
    listener = it->second.Listener;
    listener->RemoveRoute(ATarget);
  }
  ATarget->WaitIdle();
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FListeners.find(APort);
  if (it != FListeners.end() && it->second.Listener == listener && listener->Empty()) {
    FListeners.erase(it);
    listener->Shutdown();
  }
}

std::vector<std::string> THttpListenerRegistry::Drain(std::chrono::steady_clock::time_point ADeadline) {
  std::vector<std::shared_ptr<THttpListener>> listeners;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& [port, open] : FListeners) listeners.push_back(open.Listener);
  }
  // Every port stops taking connections before any wait, so no port keeps serving new ones.
  for (auto& listener : listeners) listener->BeginDrain();
  std::vector<std::string> running;
  for (auto& listener : listeners) {
    auto left = listener->WaitDrained(ADeadline);
    running.insert(running.end(), left.begin(), left.end());
  }
  return running;
}
