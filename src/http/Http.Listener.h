// The shared listener registry: one listening socket per port, shared by every dispatcher
// that registers a URL prefix on it. The first registration binds, the last release closes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/Common.ThreadShard.h"
#include "http/Http.Server.h"
#include "http/Http.Util.h"

// A dispatcher's chain as the listener sees it while it is registered.
class THttpDispatchTarget {
public:
  THttpDispatchTarget(const TBaseUrl& AUrl, THttpChain AChain, std::uint64_t AMaxBodyBytes,
                      THttpInlineTest AInline = {}, THttpRouter ARouter = {});

  const std::vector<std::string>& Segments() const { return FSegments; }
  const std::string& BasePath() const { return FBasePath; }
  const THttpChain& Chain() const { return FChain; }
  // Fills in the route of a request matched to this target, whose Segments are set.
  void Route(std::string_view AMethod, THttpRoute& ARoute) const;
  bool RunsInline(const THttpRoute& ARoute, const THttpRequest& ARequest) const {
    return ARoute.Inline || (FInline && FInline(ARequest));
  }
  // Whether the request path's segments start with this target's, case-insensitively.
  bool Matches(const std::vector<std::string>& APathSegments) const;

  // Counts running requests so that a stop can wait for them. A request enters once its body
  // is in, so a client still sending cannot hold a stop; after the stop nothing enters.
  bool TryEnter();
  void Leave();
  void WaitIdle();

private:
  std::vector<std::string> FSegments;  // decoded, lower case
  std::string FBasePath;
  THttpChain FChain;
  std::uint64_t FMaxBodyBytes;
  THttpInlineTest FInline;
  THttpRouter FRouter;
  // Entering and leaving stay off the lock, which only a stop waits on. Every thread counts
  // in its own shard; one that leaves on another thread than it entered makes a shard negative.
  struct alignas(64) TRunningShard {
    std::atomic<std::ptrdiff_t> Count{0};
  };
  std::array<TRunningShard, kThreadShards> FRunning{};
  std::atomic<bool> FStopped{false};
  std::mutex FLock;
  std::condition_variable FIdle;
};

class THttpListener;

class THttpListenerRegistry {
public:
  static THttpListenerRegistry& Instance();

  // Returns the port listened on. Throws THttpListenerError, also when the port is open already
  // with other listener settings.
  std::uint16_t Register(const TBaseUrl& AUrl, std::shared_ptr<THttpDispatchTarget> ATarget,
                         const THttpServerSettings& ASettings);
  // Graceful stop of every port: no new connections, idle ones closed at once, requests
  // already received answered, each with "Connection: close". Returns when every connection
  // has ended, or at the deadline with the requests still running (method and path).
  std::vector<std::string> Drain(std::chrono::steady_clock::time_point ADeadline);
  bool AtConnectionCap(std::uint16_t APort);
  // Waits for the target's running requests; closes the port after its last prefix.
  void Unregister(std::uint16_t APort, const std::shared_ptr<THttpDispatchTarget>& ATarget);

private:
  struct TOpenPort {
    std::shared_ptr<THttpListener> Listener;
    std::string OpenedBy;  // the base URL whose settings the listener took
  };
  std::mutex FLock;
  std::map<std::uint16_t, TOpenPort> FListeners;
};
