#include "http/Http.DispatchTarget.h"

std::string_view TrimBasePath(std::string_view APath) {
  while (!APath.empty() && APath.back() == '/') APath.remove_suffix(1);
  return APath;
}

THttpDispatchTarget::THttpDispatchTarget(const TBaseUrl& AUrl, THttpChain AChain, std::uint64_t AMaxBodyBytes,
                                         THttpInlineTest AInline, THttpRouter ARouter)
    : FBasePath(TrimBasePath(AUrl.Path)),
      FChain(std::move(AChain)),
      FMaxBodyBytes(AMaxBodyBytes),
      FInline(std::move(AInline)),
      FRouter(std::move(ARouter)) {
  for (const auto& segment : AUrl.Segments) FSegments.push_back(AsciiLower(segment));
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
