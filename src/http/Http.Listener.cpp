#include "http/Http.Listener.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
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
#include <boost/beast/core/tcp_stream.hpp>

#include "common/Common.Metrics.h"
#include "http/Http.IoThreads.h"
#include "http/Http.Session.h"
#include "http/Http.Tls.h"
#include "http/Http.WorkerPool.h"
#include "logging/Common.Logging.h"

// ---- THttpListener ---------------------------------------------------------------------------

class THttpListener final : public ISessionHost {
public:
  // ATls, when given, makes every connection of the port speak TLS with its current pair.
  THttpListener(std::uint16_t APort, const THttpServerSettings& ASettings, std::shared_ptr<TTlsCredentials> ATls);
  ~THttpListener();

  std::uint16_t Port() const { return FPort; }
  const THttpServerSettings& Settings() const override { return FSettings; }
  bool Tls() const { return FTls != nullptr; }

  void AddRoute(std::shared_ptr<THttpDispatchTarget> ATarget);
  // Returns true when no route is left.
  bool RemoveRoute(const std::shared_ptr<THttpDispatchTarget>& ATarget);
  bool Empty();
  std::shared_ptr<THttpDispatchTarget> Acquire(const std::vector<std::string>& ASegments) override;

  void Shutdown();

  // Graceful stop, first half: no new connections, idle ones closed, every later answer
  // closes its connection. Requests already received go on.
  void BeginDrain();
  bool Draining() const override { return FDraining.load(std::memory_order_acquire); }
  // Waits until every connection has ended or the deadline has passed; what still runs then.
  std::vector<std::string> WaitDrained(std::chrono::steady_clock::time_point ADeadline);

  bool PostToWorkers(std::function<void()> ATask) override {
    std::lock_guard<std::mutex> lock(FStopLock);
    if (FStopping) return false;
    FWorkers.Post(std::move(ATask));
    return true;
  }
  void SessionEnded(TSession* ASession) override;

  // A connection waiting for a request (its first, or the next on a kept-alive connection)
  // may be closed to make room when the connections reach their cap; the one waiting longest
  // goes first. BackFromIdle is false when it was chosen meanwhile. On the connection's thread.
  void GoneIdle(TSession* ASession) override;
  bool BackFromIdle(TSession* ASession) override;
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

  THttpWorkerPool FWorkers;
  // One context per I/O thread: a connection stays on one thread, so its handlers never run
  // at the same time and need no strand.
  std::vector<std::unique_ptr<net::io_context>> FIoContexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> FWork;
  std::optional<tcp::acceptor> FAcceptor;
  std::optional<net::steady_timer> FAcceptPause;
  std::vector<std::thread> FIoThreads;
};

namespace {

// Programs the server starts (a browser opened from the window) must not inherit its sockets
// and keep the port busy after it exits.
void CloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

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

// The I/O objects go first, while every other member is still there: destroying a context
// frees its pending handlers and with them the last connections, which tell this listener they
// ended.
THttpListener::~THttpListener() {
  Shutdown();
  FAcceptPause.reset();
  FAcceptor.reset();
  FIoContexts.clear();
}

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
