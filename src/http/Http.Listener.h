// A listener registry: one listening socket per port, shared by every dispatcher that registers
// a URL prefix on it through this registry. The first registration binds, the last release
// closes. A host has one, so its drain reaches its own ports and no other host's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/Http.DispatchTarget.h"
#include "http/Http.Server.h"
#include "http/Http.Util.h"

class THttpListener;

class THttpListenerRegistry {
public:
  THttpListenerRegistry() = default;
  THttpListenerRegistry(const THttpListenerRegistry&) = delete;
  THttpListenerRegistry& operator=(const THttpListenerRegistry&) = delete;

  // Returns the port listened on. Throws THttpListenerError, also when the port is open already
  // with other listener settings.
  std::uint16_t Register(const TBaseUrl& AUrl, std::shared_ptr<THttpDispatchTarget> ATarget,
                         const THttpServerSettings& ASettings);
  // Graceful stop of every port of this registry: no new connections, idle ones closed at once, requests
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
