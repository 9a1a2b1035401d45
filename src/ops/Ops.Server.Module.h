// What an operator needs beside the three servers: the opt-in admin listener (GET /live,
// /ready, /metrics) and the readiness report to the service manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/Http.Dispatcher.h"
#include "http/Http.Server.h"

struct TDbShared;

// One of the program's servers as the readiness check sees it.
struct TServedServer {
  std::string Name;                   // "auth"
  std::string Url;                    // its full URL
  std::function<bool()> Listening;
  std::function<bool()> AtConnectionCap;  // its port takes no more connections but by closing idle ones
};

class TOpsServerModule {
public:
  TOpsServerModule() = default;
  ~TOpsServerModule();
  TOpsServerModule(const TOpsServerModule&) = delete;
  TOpsServerModule& operator=(const TOpsServerModule&) = delete;

  // Starts the admin listener on AAdminUrl unless it is empty, then tells the service manager
  // that every server listens. Throws THttpListenerError when the admin URL cannot be used;
  // nothing is reported as ready then. AServers must stay valid until this module is freed.
  // ATls is the pair an https admin URL presents; the database check goes through ADatabase.
  void StartOpsServer(const std::string& AAdminUrl, const std::string& ABaseUrl,
                      std::vector<TServedServer> AServers, std::shared_ptr<TTlsCredentials> ATls,
                      std::shared_ptr<TDbShared> ADatabase);

  bool DispatcherActive() const { return HttpDispatcher.Active(); }

  THttpDispatcher HttpDispatcher;

  // The answer of GET /ready: empty when ready, else the one-line reason.
  std::string NotReadyReason() const;

private:
  void Handle(THttpContext& context) const;

  std::vector<TServedServer> FServers;
  std::shared_ptr<TDbShared> FDatabase;
};

// Whether the database of the settings file answers within the limit, tried in the order
// ADatabase's servers' health gives; empty when it does, else why not (one line).
std::string DatabaseNotAnswering(unsigned ALimitSeconds, std::shared_ptr<TDbShared> ADatabase);
