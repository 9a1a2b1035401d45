// The dispatcher that places a server module's chain under a base URL on the shared listener
// of its port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/Http.Server.h"

class THttpDispatchTarget;
class THttpListenerRegistry;

// One per server module: a chain under a base URL on the shared listener of its port.
class THttpDispatcher {
public:
  THttpDispatcher();
  THttpDispatcher(std::string ABaseUrl, THttpChain AChain);
  ~THttpDispatcher();
  THttpDispatcher(const THttpDispatcher&) = delete;
  THttpDispatcher& operator=(const THttpDispatcher&) = delete;

  void SetBaseUrl(std::string ABaseUrl) { FBaseUrl = std::move(ABaseUrl); }
  const std::string& BaseUrl() const { return FBaseUrl; }
  void SetChain(THttpChain AChain) { FChain = std::move(AChain); }
  // Requests the test accepts run on the I/O thread; by default every request goes to a worker
  // (unless its route says otherwise).
  void SetInlineRequests(THttpInlineTest ATest) { FInline = std::move(ATest); }
  // Fills in each request's route when its header arrives.
  void SetRouter(THttpRouter ARouter) { FRouter = std::move(ARouter); }
  // Read by Start; changes afterwards have no effect until the next start.
  THttpServerSettings& Settings() { return FSettings; }
  // The open ports this dispatcher registers on; dispatchers given the same registry share a
  // port, and a drain of it reaches only them. A dispatcher given none has ports of its own.
  // Read by Start.
  void SetListeners(std::shared_ptr<THttpListenerRegistry> AListeners) { FListeners = std::move(AListeners); }
  const std::shared_ptr<THttpListenerRegistry>& Listeners() const { return FListeners; }

  // Registers the base URL; throws THttpListenerError when the prefix is taken, the port is
  // held by another process or the URL is malformed.
  void Start();
  // Releases the URL; requests already running finish first, so it must not be called from
  // one of this dispatcher's own requests.
  void Stop();
  bool Active() const { return FTarget != nullptr; }
  // Whether the connections of its port have reached their cap.
  bool AtConnectionCap() const;
  // The port actually listened on (useful when the URL asked for port 0).
  std::uint16_t Port() const { return FPort; }

private:
  std::string FBaseUrl;
  THttpChain FChain;
  THttpInlineTest FInline;
  THttpRouter FRouter;
  THttpServerSettings FSettings;
  // Held, not borrowed, so the registry outlives the release of this dispatcher's prefix.
  std::shared_ptr<THttpListenerRegistry> FListeners;
  std::shared_ptr<THttpDispatchTarget> FTarget;
  std::uint16_t FPort = 0;
};
