// Header fields a server puts on each of its answers, whatever the handler
// sends.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "http/Http.Server.h"

class TFixedHeadersMiddleware final : public IHttpServerMiddleware {
 public:
  explicit TFixedHeadersMiddleware(THttpHeaders AHeaders) : FHeaders(std::move(AHeaders)) {}
  void ProcessRequest(THttpContext& context, const TNext& next) override;

 private:
  THttpHeaders FHeaders;
};

// The policy of the browser client's pages: its own scripts, styles and calls
// only, and no page of another site may frame it.
inline constexpr std::string_view kWebClientContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' "
    "data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors "
    "'none'";
