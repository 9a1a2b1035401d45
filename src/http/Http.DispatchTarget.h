// A dispatcher's chain as the listener and its connections see it while it is registered: the
// base URL it serves, its limits, and the count of its running requests that a stop waits for.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/Common.ThreadShard.h"
#include "http/Http.Server.h"
#include "http/Http.Util.h"

// A base URL's path as the servers keep it: without trailing "/", so empty for the root.
std::string_view TrimBasePath(std::string_view APath);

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
