// Cross-origin stage: answers preflights itself and allows every origin on other requests.
#pragma once

#include "http/Http.Server.h"

class TCorsMiddleware final : public IHttpServerMiddleware {
public:
  void ProcessRequest(THttpContext& context, const TNext& next) override;
};
