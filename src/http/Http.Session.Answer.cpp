/*
 * Gets a session's answers onto its socket: what a handler produces is offered to the kernel at
 * once when the connection is clear text, and what does not go out then queues in Pending. Send
 * and SendFile run on the handler's thread with the turn passed in; after the handler returns,
 * FinishAnswer has WriteKept empty the queue on the connection's thread, front piece first. While
 * Pending holds anything, later output must join it, or bytes would overtake each other. Answer
 * stands apart: it writes a bare error without the turn and then closes.
 */
#include "http/Http.Session.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <future>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "http/Http.ErrorAnswer.h"

namespace {

// sendfile has no MSG_NOSIGNAL: writing to a peer that has gone would raise SIGPIPE, whose
// default ends the whole process. Blocked in this thread for the call, the signal stays
// pending and is taken back before the old mask returns.
class TNoBrokenPipeSignal {
public:
  TNoBrokenPipeSignal() {
    sigemptyset(&FPipe);
    sigaddset(&FPipe, SIGPIPE);
    // FOld keeps the thread's previous mask, so a SIGPIPE that was blocked before stays blocked
    // afterwards.
    pthread_sigmask(SIG_BLOCK, &FPipe, &FOld);
  }
  ~TNoBrokenPipeSignal() {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      // A zero timeout makes sigtimedwait poll, so the destructor cannot hang if the signal is no
      // longer there to take.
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

// An answer left for a slow reader by a worker is kept whole up to this size; one larger (a
// stream) is written by the worker itself whenever that much waits, at the client's pace.
constexpr std::uint64_t kMaxKeptAnswer = 16 * 1024 * 1024;

}  // namespace

// Bytes that follow a file range need a new piece: added to an earlier one, they would go out
// before the file. The reference holds only until Pending next changes.
std::string& TAnswerState::LastBytes() {
  if (Pending.empty() || Pending.back().Fd >= 0) Pending.emplace_back();
  return Pending.back().Bytes;
}

// Can run repeatedly, as the destructor calls it too. Bytes and Started stay as they are; Handle
// resets them for the next request.
void TAnswerState::Drop() {
  for (auto& piece : Pending)
    if (piece.Fd >= 0) ::close(piece.Fd);
  Pending.clear();
  KeptBytes = 0;
  Held.Release();
}

void TSession::Send(TWriteTurn& ATurn, std::string_view a, std::string_view b, std::string_view c) {
  std::array<net::const_buffer, 3> buffers{net::buffer(a.data(), a.size()), net::buffer(b.data(), b.size()),
                                           net::buffer(c.data(), c.size())};
  TAnswerState& answer = *ATurn;
  // Counted in full before WriteAtOnce shrinks the buffers: the deadline is based on the whole
  // answer, while KeptBytes below grows only by the unsent rest.
  answer.Bytes += net::buffer_size(buffers);
  // TLS records are made on the connection's thread only: header and body leave in one
  // record where they fit.
  if (!FTls && answer.Pending.empty() && WriteAtOnce(ATurn, buffers)) return;
  std::string& rest = answer.LastBytes();
  for (const auto& buffer : buffers) rest.append(static_cast<const char*>(buffer.data()), buffer.size());
  answer.KeptBytes += net::buffer_size(buffers);
  // The connection's own thread never waits. A stream larger than what one answer may keep
  // goes out at the client's pace; any other answer is kept for the connection's thread, or
  // given up when slow readers hold the whole budget already: waiting for this one would let
  // enough slow readers hold every worker.
  if (FInline) return;
  // With 10 MiB kept, a further 7 MiB makes 17 and the worker waits until all of it is out;
  // WriteKept then sets KeptBytes to 0 and releases Held. Exactly 16 MiB is still kept.
  if (answer.KeptBytes > kMaxKeptAnswer) return WriteKeptAndWait(ATurn);
  if (!answer.Held.GrowTo(answer.KeptBytes, FListener.Settings().AnswerMemoryBudget)) {
    // Nothing of it stays: kept bytes left here would be held, and sent, outside the budget.
    answer.Drop();
    throw std::runtime_error("No room left for answers waiting for slow clients");
  }
}

// File ranges add nothing to KeptBytes or the memory budget, as only a descriptor is held.
// SendFileAtOnce moves offset and count forward, so a queued piece covers just the unsent part.
void TSession::SendFile(TWriteTurn& ATurn, int fd, std::uint64_t offset, std::size_t count) {
  TAnswerState& answer = *ATurn;
  answer.Bytes += count;
  if (answer.Pending.empty() && SendFileAtOnce(ATurn, fd, offset, count)) return;
  // A file sent piece by piece stays one range on one descriptor.
  if (!answer.Pending.empty() && answer.Pending.back().Fd >= 0 && answer.Pending.back().Source == fd &&
      answer.Pending.back().Offset + answer.Pending.back().Count == offset) {
    answer.Pending.back().Count += count;
    return;
  }
  TPendingPiece piece;
  piece.Source = fd;
  piece.Fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (piece.Fd < 0) throw std::system_error(errno, std::generic_category(), "Keeping the file open failed");
  piece.Offset = offset;
  piece.Count = count;
  answer.Pending.push_back(std::move(piece));
}

// The posted work refers to this call's locals, which stay valid because the worker blocks on the
// future. It must run on a worker: on the connection's thread it would wait for itself.
void TSession::WriteKeptAndWait(TWriteTurn& ATurn) {
  std::promise<beast::error_code> written;
  net::post(FStream.get_executor(), [this, &written, &ATurn, turn = std::move(ATurn)]() mutable {
    FTurn = std::move(turn);
    WriteKept([this, &written, &ATurn](beast::error_code ec) {
      // The turn has to be back before set_value wakes the worker, which goes on writing with it.
      ATurn = std::move(FTurn);
      written.set_value(ec);
    });
  });
  const beast::error_code ec = written.get_future().get();
  if (ec) throw boost::system::system_error(ec, "Writing the response failed");
}

// Gives the earlier of two limits: one wait's timeout, and the time the whole answer may take.
// With a 30 s timeout, a rate of 1,000 bytes/s and 60,000 bytes, the answer must end 90 s after
// Start; a wait beginning at 70 s gets 20 s, not 30. Bytes grows while a stream is produced, which
// moves the second limit on.
std::chrono::steady_clock::time_point TSession::AnswerDeadline() {
  const auto now = std::chrono::steady_clock::now();
  TAnswerState& answer = *FTurn;
  if (!answer.Started) {
    answer.Started = true;
    answer.Start = now;
  }
  const auto& settings = FListener.Settings();
  const auto budget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(answer.Bytes) /
                                    static_cast<double>(std::max<std::uint64_t>(1, settings.MinSendRate))));
  return std::min(now + settings.WriteTimeout, answer.Start + settings.WriteTimeout + budget);
}

template <class Done>
void TSession::WriteTls(std::string_view bytes, std::optional<std::chrono::steady_clock::time_point> deadline, Done done) {
  beast::error_code ec;
  // What WriteNow took is cut off, so the next round resumes with the rest.
  bytes.remove_prefix(FTls->WriteNow(bytes, ec));
  if (!WouldBlock(ec)) return done(ec);
  StartTimer(deadline ? *deadline : AnswerDeadline());
  FStream.socket().async_wait(FTls->Waiting(), [self = shared_from_this(), bytes, deadline,
                                                done = std::move(done)](beast::error_code waitError) mutable {
    // The timer ends a wait by cancelling the socket's operations, so the wait reports an abort;
    // this flag tells a timeout from another cancellation.
    const bool timedOut = self->FTimedOut;
    self->StopTimer();
    if (waitError) return done(timedOut ? beast::error_code(net::error::timed_out) : waitError);
    self->WriteTls(bytes, deadline, std::move(done));
  });
}

bool TSession::WriteAtOnce(const TWriteTurn&, std::array<net::const_buffer, 3>& buffers) {
  std::lock_guard<std::mutex> lock(FSocketLock);
  auto& socket = FStream.socket();
  beast::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  for (;;) {
    std::size_t written = socket.write_some(buffers, ec);
    if (ec == net::error::interrupted) continue;
    if (ec && !WouldBlock(ec)) throw boost::system::system_error(ec, "Writing the response failed");
    // Spreads the written count over the buffers in order: 120 bytes written of 100 and 50 leave 0
    // and 30. Send then keeps exactly what remains.
    for (auto& buffer : buffers) {
      const std::size_t step = std::min(written, buffer.size());
      buffer += step;
      written -= step;
    }
    if (net::buffer_size(buffers) == 0) return true;
    if (ec) return false;
  }
}

bool TSession::SendFileAtOnce(const TWriteTurn&, int fd, std::uint64_t& offset, std::size_t& count) {
  std::lock_guard<std::mutex> lock(FSocketLock);
  const TNoBrokenPipeSignal noSignal;
  auto& socket = FStream.socket();
  // A stop may have closed the socket before the lock was taken; from here to the return the lock
  // keeps the descriptor open.
  if (!socket.is_open()) throw boost::system::system_error(net::error::bad_descriptor, "Writing the response failed");
  beast::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  while (count > 0) {
    // With an explicit position sendfile leaves the descriptor's own file offset alone, which a
    // duplicated descriptor shares with the handler's.
    off_t at = static_cast<off_t>(offset);
    // One call moves at most 1 GiB, so a 3 GiB range takes at least three rounds.
    const ssize_t n = ::sendfile(socket.native_handle(), fd, &at, std::min<std::size_t>(count, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "Writing the response failed");
    // The file became shorter than the promised range; without this the loop would never end, as
    // count would stop falling.
    if (n == 0) throw std::runtime_error("The file ended before its size was sent");
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Runs twice when something is kept: the second call, from WriteKept's completion, finds Pending
// empty. The target is released only after the writing, so a stop waits for the answer to go out
// or fail.
void TSession::FinishAnswer(bool keepAlive) {
  if (!FTurn->Pending.empty()) {
    return WriteKept([self = shared_from_this(), keepAlive](beast::error_code ec) {
      if (!ec) return self->FinishAnswer(keepAlive);
      self->FTurn->Drop();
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

void TSession::WriteKept(std::function<void(beast::error_code)> done) {
  TAnswerState& answer = *FTurn;
  // The budget share is returned in one go after the last piece, not piece by piece.
  if (answer.Pending.empty()) {
    answer.KeptBytes = 0;
    answer.Held.Release();
    return done({});
  }
  auto self = shared_from_this();
  // The pending write points into this piece, so Pending must not change until next runs.
  TPendingPiece& piece = answer.Pending.front();
  // After the front piece: the next one, or done with the error.
  auto next = [self, done = std::move(done)](beast::error_code ec) mutable {
    self->FStream.expires_never();
    if (ec) return done(ec);
    auto& pending = self->FTurn->Pending;
    pending.erase(pending.begin());
    self->WriteKept(std::move(done));
  };
  if (piece.Fd < 0 && FTls) return WriteTls(piece.Bytes, std::nullopt, std::move(next));
  if (piece.Fd < 0) {
    // Set once for the whole byte piece, whereas TLS and file pieces work out their deadline anew
    // at each wait.
    FStream.expires_at(AnswerDeadline());
    net::async_write(FStream, net::buffer(piece.Bytes),
                     [next = std::move(next)](beast::error_code ec, std::size_t) mutable { next(ec); });
    return;
  }
  WriteKeptFile(std::move(next));
}

template <class Next>
void TSession::WriteKeptFile(Next next) {
  TPendingPiece& piece = FTurn->Pending.front();
  bool sent = false;
  try {
    // Offset and Count are the piece's own fields, so a partial send is resumed where it stopped.
    // An exception becomes an error code here because this also runs from I/O completions, where
    // no handler code would catch it.
    sent = SendFileAtOnce(FTurn, piece.Fd, piece.Offset, piece.Count);
  } catch (const std::exception&) {
    return next(net::error::broken_pipe);
  }
  if (sent) {
    ::close(piece.Fd);
    // A piece does not close its descriptor when erased, hence the close here; -1 keeps Drop from
    // closing that number again.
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

void TSession::Answer(TErrorKind AKind) {
  ReleaseTarget();
  FParser.reset();
  FBodyHeld.Release();
  // Only a view is kept during the asynchronous write, so the text must outlive this call. The
  // deadline is a plain WriteTimeout, since the counters AnswerDeadline uses are reset in Handle,
  // which has not run for this request.
  const std::string_view text = BareErrorAnswer(AKind);
  if (FTls)
    return WriteTls(text, std::chrono::steady_clock::now() + FListener.Settings().WriteTimeout,
                    [self = shared_from_this()](beast::error_code) { self->LingerClose(); });
  FStream.expires_after(FListener.Settings().WriteTimeout);
  WithStream([&](auto& stream) {
    net::async_write(stream, net::buffer(text.data(), text.size()),
                     [self = shared_from_this()](beast::error_code, std::size_t) { self->LingerClose(); });
  });
}

void TSession::WriteListenerError(TErrorKind raised, const std::string& message, bool& close) {
  // Once headers are out the status cannot change, so closing is the only way left to show the
  // failure. close is only ever raised here, never cleared.
  if (FResponse.HeadersSent()) {
    close = true;
    return;
  }
  try {
    FResponse.Reset();
    SendErrorAnswer(FResponse, {.Kind = TErrorKind::Unhandled, .Message = message, .Raised = raised});
  } catch (...) {
    close = true;
  }
}
