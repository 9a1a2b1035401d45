// One connection of a listener: it reads and parses requests, runs them through their target's
// chain on a worker or on its own thread, and writes the answers. Internal to the listener.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/Common.ErrorKind.h"
#include "http/Http.DispatchTarget.h"
#include "http/Http.Server.h"
#include "http/Http.Tls.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

class TSession;

// What a connection asks of the listener it belongs to.
class ISessionHost {
public:
  virtual ~ISessionHost() = default;
  virtual const THttpServerSettings& Settings() const = 0;
  // The registered target the request's path falls under, not yet entered; null for none.
  virtual std::shared_ptr<THttpDispatchTarget> Acquire(const std::vector<std::string>& ASegments) = 0;
  // Once true, every answer from then on closes its connection.
  virtual bool Draining() const = 0;
  // Runs the task on a worker; false once the listener stops, when it does not run at all.
  virtual bool PostToWorkers(std::function<void()> ATask) = 0;
  virtual void SessionEnded(TSession* ASession) = 0;
  // Between requests a connection may be chosen to make room; BackFromIdle then says false.
  virtual void GoneIdle(TSession* ASession) = 0;
  virtual bool BackFromIdle(TSession* ASession) = 0;
};

// What the kernel took of a write: true when the socket has no room left for now.
inline bool WouldBlock(const beast::error_code& ec) { return ec == net::error::would_block || ec == net::error::try_again; }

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
TMemoryBudget& BodyBudget();

// Answers that handlers on workers left for clients that read slowly.
TMemoryBudget& AnswerBudget();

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

// A connection's answer as it goes out: what the socket has not taken yet and how much was
// handed over.
struct TAnswerState {
  TAnswerState() = default;
  ~TAnswerState() { Drop(); }
  TAnswerState(const TAnswerState&) = delete;
  TAnswerState& operator=(const TAnswerState&) = delete;

  // The byte piece at the end; a new one after a file range.
  std::string& LastBytes();
  // Closes the kept file ranges and gives everything kept back.
  void Drop();

  std::vector<TPendingPiece> Pending;  // short: an answer is a few pieces
  std::uint64_t KeptBytes = 0;  // in Pending's byte pieces
  TBudgetShare Held{AnswerBudget()};  // what a worker left in Pending
  std::uint64_t Bytes = 0;  // handed to the connection for the current answer
  bool Started = false;  // Start is set
  std::chrono::steady_clock::time_point Start;
};

// The right to write a connection's socket, and the answer it writes. A connection has one:
// its thread holds it between requests and hands it to the worker that runs a request, which
// hands it back with the answer. Only its holder can reach the answer, so a worker and the
// connection's thread never write at the same time.
class TWriteTurn {
public:
  TWriteTurn(TWriteTurn&&) noexcept = default;
  TWriteTurn& operator=(TWriteTurn&&) noexcept = default;
  TWriteTurn(const TWriteTurn&) = delete;
  TWriteTurn& operator=(const TWriteTurn&) = delete;

  TAnswerState& operator*() const {
    assert(FState && "the answer was reached without the turn to write it");
    return *FState;
  }
  TAnswerState* operator->() const { return &**this; }

private:
  friend class TSession;
  TWriteTurn() : FState(std::make_unique<TAnswerState>()) {}
  std::unique_ptr<TAnswerState> FState;
};

class TSession final : public std::enable_shared_from_this<TSession> {
public:
  // ATlsContext, when given, wraps the connection in TLS; the session keeps that context for
  // its whole life even when a renewed pair replaces it for new connections.
  TSession(ISessionHost& AListener, tcp::socket ASocket, std::shared_ptr<net::ssl::context> ATlsContext,
           const net::ip::address& APeer, std::size_t AContext);

  ~TSession();

  void Run();

  // Called on the connection's thread by the listener's shutdown.
  void Abort();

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
  void OnDrain();

  // The request this connection is answering, for the log of a drain cut short.
  std::string Describe();

private:
  using TParser = http::request_parser<http::string_body>;
  class TAnswerWriter;

  // By the handler, holding the turn. What the kernel takes at once is written right here, on
  // whichever thread runs the handler; the rest is kept and written by the connection's thread
  // once the handler has returned, under the answer's deadline. So a client that reads slowly
  // holds neither a worker nor the I/O thread.
  void Send(TWriteTurn& ATurn, std::string_view a, std::string_view b, std::string_view c);

  // The kernel copies file bytes to the socket itself; what it cannot take now waits like the
  // rest of an answer, on a descriptor of its own, since the caller closes the file afterwards.
  void SendFile(TWriteTurn& ATurn, int fd, std::uint64_t offset, std::size_t count);

  // On a worker: hands the turn to the connection's thread to write everything kept so far,
  // under the answer's deadline, and takes it back; throws when that fails.
  void WriteKeptAndWait(TWriteTurn& ATurn);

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
  void Handshake();

  // On the connection's thread, holding the turn. A client that stops reading must not hold a
  // connection for ever, nor one that reads just enough to keep each write alive: the whole
  // answer must keep a minimum rate.
  std::chrono::steady_clock::time_point AnswerDeadline();

  // On the connection's thread: puts the bytes through TLS, waiting for room as needed until the
  // deadline (without one, the answer's, worked out anew at each wait); done(error) once all are
  // out. The bytes stay valid until then.
  template <class Done>
  void WriteTls(std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline, Done done);

  // Writes what the kernel takes now; true when nothing is left.
  bool WriteAtOnce(const TWriteTurn& ATurn, std::array<net::const_buffer, 3>& buffers);

  // sendfile until done or the socket is full; true when the whole range is out, else offset
  // and count hold what is still to go.
  bool SendFileAtOnce(const TWriteTurn& ATurn, int fd, std::uint64_t& offset, std::size_t& count);



  void StartTimer(std::chrono::milliseconds timeout) { StartTimer(std::chrono::steady_clock::now() + timeout); }

  // A connection has one deadline at a time. A later deadline leaves the armed timer as it is;
  // firing early, it only waits on for the deadline. So a request, which sets and clears a few
  // deadlines, usually costs no timer work in the kernel.
  void StartTimer(std::chrono::steady_clock::time_point deadline);

  void StopTimer() { FDeadline = kNoDeadline; }

  // Cancels the armed timer too, whose handler would keep a closed connection alive.
  void CancelTimer();

  void ArmTimer(std::chrono::steady_clock::time_point at);

  void DoRead();

  // Runs a read of what the socket (or OpenSSL) holds already; false when it would have to wait
  // for more.
  template <class Read>
  bool ReadNow(Read&& ARead, beast::error_code& ec);

  void GoIdle();

  void ReadHeader(bool startTimer);

  void OnHeader(beast::error_code ec);

  // The body is parsed piece by piece as it arrives, so that its memory is counted as it grows
  // and a client that stalls or trickles is ended by the deadline.
  void ReadBody();

  void ReadBodyPiece();

  // After a piece of the body: a window passed at the minimum rate starts the next one; a body
  // of unknown length takes more of the budget as it grows. False when the budget is out.
  bool BodyProgress();

  // Grows what this request's body holds of the process's budget to bytes.
  bool HoldBody(std::uint64_t bytes);

  // The body has been handled or given up: its memory goes back to the budget.
  void ReleaseBody();

  void OnBody(beast::error_code ec);

  // On the connection's thread once the handler is done: writes what the socket did not take,
  // then lets a stop go on and reads the next request.
  void FinishAnswer(bool keepAlive);

  // On the connection's thread: writes the kept pieces in order under the answer's deadline,
  // then done(error); the pieces that failed stay for the caller to drop.
  void WriteKept(std::function<void(beast::error_code)> done);

  // The front piece, a file range: sendfile whenever the socket has room, under the answer's
  // deadline, which the stream's own does not cover for a wait; the timer does.
  template <class Next>
  void WriteKeptFile(Next next);

  // Any transfer coding on a request must end in chunked.
  static bool FramingIsSound(const http::request<http::string_body>& message);

  // Fills target, path, query and host; false for a target no server could serve.
  bool SplitTarget(std::string_view target);

  // HTTP/1.1 needs exactly one Host, and any Host must be a host with an optional port: its
  // value goes into redirects and the OpenAPI document. An absolute-form target's authority
  // stands in for it.
  bool HostIsSound(const http::request<http::string_body>& message) const;

  // Rewrites the minor version digit of a request line "method SP target SP HTTP/1.d" with d
  // above 1 to 1 in the buffered bytes, so the parser can read it again; false when the line
  // is not of that form.
  bool ServeAsHttp11();

  // Whether the request line alone is over the header limit. The parser takes the request line
  // as soon as it is in, but once it had to wait for more it waits for the whole header: a line
  // not taken yet is still at the start of the buffer.
  bool RequestLineTooLong() const;

  void FailRead(beast::error_code ec);

  // The listener's own answer before any stage, and the connection closes.
  void Answer(TErrorKind AKind);

  // Stops sending, then drains what the client still sends for a moment, so that it reads the
  // answer instead of a reset.
  void LingerClose();

  void Drain();

  // A TLS client learns that the answer is complete (close_notify) rather than cut off; one that
  // never answers the alert is dropped after a moment.
  void EndConnection();

  void Close();

  // A worker holding the turn may be writing to the socket right now (a stop closes without
  // it); closing under the same lock keeps its descriptor from being reused under it.
  void CloseSocket();

  // The reference goes before the count: a stop that sees the count fall may free the server
  // at once, and holds the target itself until then.
  void ReleaseTarget();

  void WriteListenerError(TErrorKind raised, const std::string& message, bool& close);

  // Runs the chain, writing with the turn; true when the connection can carry another request.
  bool Handle(TWriteTurn& ATurn);

  ISessionHost& FListener;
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
  TWriteTurn FTurn;  // while the connection's thread has it; empty while a worker runs the request
  std::mutex FSocketLock;  // the turn holder's system calls on the socket against a stop's close
};

// The handler's connection while it runs: it writes with the turn the handler was given.
class TSession::TAnswerWriter final : public IHttpTransport {
public:
  TAnswerWriter(TSession& ASession, TWriteTurn& ATurn) : FSession(ASession), FTurn(ATurn) {}
  void Send(std::string_view a, std::string_view b, std::string_view c) override { FSession.Send(FTurn, a, b, c); }
  void SendFile(int fd, std::uint64_t offset, std::size_t count) override {
    // The kernel would put the file's bytes on the wire unencrypted: TLS reads them through.
    if (FSession.FTls) return IHttpTransport::SendFile(fd, offset, count);
    FSession.SendFile(FTurn, fd, offset, count);
  }

private:
  TSession& FSession;
  TWriteTurn& FTurn;
};
