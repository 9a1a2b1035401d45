/*
 * Ties a chain to a base URL for as long as the dispatcher is started. Start parses the URL, wraps
 * chain, inline test and router in a dispatch target and registers it; Stop takes that target out
 * again, as does the destructor. FTarget doubles as the started flag, so Start sets it last and
 * Stop does nothing without it.
 */
#include "http/Http.Dispatcher.h"

#include <stdexcept>

#include "common/Common.Metrics.h"
#include "http/Http.DispatchTarget.h"
#include "http/Http.Listener.h"
#include "http/Http.Metrics.h"
#include "http/Http.Util.h"

THttpDispatcher::THttpDispatcher() : FListeners(std::make_shared<THttpListenerRegistry>()) {}

THttpDispatcher::THttpDispatcher(std::string ABaseUrl, THttpChain AChain)
    : FBaseUrl(std::move(ABaseUrl)), FChain(std::move(AChain)), FListeners(std::make_shared<THttpListenerRegistry>()) {}

THttpDispatcher::~THttpDispatcher() { Stop(); }

void THttpDispatcher::Start() {
  if (FTarget) throw THttpListenerError("The dispatcher for \"" + FBaseUrl + "\" is already started");
  TBaseUrl url;
  try {
    url = ParseBaseUrl(FBaseUrl);
  } catch (const std::invalid_argument& e) {
    throw THttpListenerError(e.what());
  }
  THttpChain chain = FSettings.CountRequests
                         ? CountedChain(TProcessMetrics::Instance().Server(MetricsServerName(url)), FChain)
                         : FChain;
  auto target = std::make_shared<THttpDispatchTarget>(url, std::move(chain), FSettings.MaxBodyBytes, FInline,
                                                      FRouter);
  // If this throws, FTarget is still empty, so the dispatcher counts as stopped and Start can be
  // called again.
  FPort = FListeners->Register(url, target, FSettings);
  FTarget = std::move(target);
}

bool THttpDispatcher::AtConnectionCap() const {
  return FTarget && FListeners->AtConnectionCap(FPort);
}

void THttpDispatcher::Stop() {
  if (!FTarget) return;
  auto target = std::move(FTarget);
  FTarget.reset();
  FListeners->Unregister(FPort, target);
}
