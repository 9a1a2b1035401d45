/*
 * Adds the allow-any-origin header to the response, then either passes the request on or, for
 * OPTIONS, completes the answer here without calling the later stages.
 */
#include "http/Http.Cors.h"

#include "http/Http.Util.h"

void TCorsMiddleware::ProcessRequest(THttpContext& context, const TNext& next) {
  const THttpRequest& request = context.Request();
  THttpResponse& response = context.Response();
  response.SetHeader("Access-Control-Allow-Origin", "*");
  // The method alone decides: an OPTIONS request without the preflight headers also ends here.
  if (request.Method != "OPTIONS") {
    next(context);
    return;
  }
  // A preflight: echo what the browser asks for; no fixed method list and no max-age.
  if (const std::string* method = request.Headers.Find("Access-Control-Request-Method"))
    response.SetHeader("Access-Control-Allow-Methods", *method);
  if (const std::string* headers = request.Headers.Find("Access-Control-Request-Headers")) {
    response.SetHeader("Access-Control-Allow-Headers", *headers);
    response.SetHeader("Vary", AppendVary(response.Header("Vary"), "Access-Control-Request-Headers"));
  }
  response.SetStatus(200);
  response.End();
}
