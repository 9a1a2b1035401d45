// What one running host owns and hands down to its servers, instead of process-wide variables:
// built by the start step, released at close once the servers are gone. Two can live side by
// side in one process.
#pragma once

#include <memory>

#include "app/Common.Config.h"
#include "http/Http.Tls.h"

class THostRuntime {
public:
  // Frozen once loaded. Servers keep their own reference, so a request still running at close
  // never reads a freed configuration.
  std::shared_ptr<const TServerConfig> Config;
  // The pair the https ports present; null for http. A reload replaces its context in place.
  std::shared_ptr<TTlsCredentials> Tls;
};
