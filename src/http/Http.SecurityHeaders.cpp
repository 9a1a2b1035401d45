/*
 * Sets the fixed fields before calling next, since the inner stages may send the headers.
 */
#include "http/Http.SecurityHeaders.h"

void TFixedHeadersMiddleware::ProcessRequest(THttpContext& context, const TNext& next) {
  THttpResponse& response = context.Response();
  for (const auto& [name, value] : FHeaders.Fields()) response.SetHeader(name, value);
  next(context);
}
