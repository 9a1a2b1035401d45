/*
 * Parses a log format once into pieces and turns them into a line of text for each request. With a
 * sink, the middleware registers a callback that writes this line as the response headers go out.
 * An exception from the inner stages is logged under a new reference code, then answered with that
 * code, or the response is aborted if its headers are already out.
 */
#include "http/Http.RequestLog.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "common/Common.Ascii.h"
#include "http/Http.ErrorAnswer.h"
#include "http/Http.Jws.h"
#include "http/Http.Util.h"

namespace {

std::string RawHeaders(const THttpHeaders& headers) {
  std::string out;
  for (const auto& [name, value] : headers.Fields()) out.append(name).append(": ").append(value).append("\r\n");
  return out;
}

}  // namespace

// Splits the format into literals and tokens, so Format only walks the pieces. Text that is not a
// known token stays literal: in "10:30" no letter follows the colon, and an unknown ":name" is
// copied character by character.
TRequestLogFormat::TRequestLogFormat(const std::string& AFormat) {
  static const std::vector<std::pair<std::string_view, TKind>> names = {
      {"method", TKind::Method},         {"url", TKind::Url},
      {"protocol", TKind::Protocol},     {"reqheaders", TKind::ReqHeaders},
      {"resheaders", TKind::ResHeaders}, {"req", TKind::Req},
      {"res", TKind::Res},               {"remoteaddr", TKind::RemoteAddr},
      {"responsetime", TKind::ResponseTime}, {"statuscode", TKind::StatusCode}};
  std::string literal;
  std::size_t i = 0;
  while (i < AFormat.size()) {
    if (AFormat[i] == ':' && i + 1 < AFormat.size() && AsciiIsAlpha(AFormat[i + 1])) {
      std::size_t end = i + 1;
      while (end < AFormat.size() && AsciiIsAlpha(AFormat[end])) ++end;
      const std::string name = AsciiLower(std::string_view(AFormat).substr(i + 1, end - i - 1));
      const TKind* kind = nullptr;
      for (const auto& entry : names)
        if (entry.first == name) kind = &entry.second;
      if (kind) {
        std::string argument;
        // The argument is optional: ":req[Host]" yields "Host". Without a closing bracket the
        // argument is empty and the "[" becomes literal text.
        if (end < AFormat.size() && AFormat[end] == '[') {
          const std::size_t close = AFormat.find(']', end);
          if (close != std::string::npos) {
            argument = AFormat.substr(end + 1, close - end - 1);
            end = close + 1;
          }
        }
        if (!literal.empty()) FPieces.push_back({TKind::Literal, std::move(literal)});
        // A moved-from string has an unspecified value, so it is cleared before the next literal
        // is collected.
        literal.clear();
        FPieces.push_back({*kind, std::move(argument)});
        i = end;
        continue;
      }
    }
    literal.push_back(AFormat[i]);
    ++i;
  }
  if (!literal.empty()) FPieces.push_back({TKind::Literal, std::move(literal)});
}

std::string TRequestLogFormat::Format(const THttpContext& context, std::chrono::steady_clock::duration elapsed) const {
  const THttpRequest& request = context.Request();
  // The response is reached through the non-const context but only read here.
  const THttpResponse& response = const_cast<THttpContext&>(context).Response();
  std::string out;
  for (const auto& piece : FPieces) {
    switch (piece.kind) {
      case TKind::Literal: out += piece.text; break;
      case TKind::Method: out += request.Method; break;
      case TKind::Url: out += request.Target; break;
      case TKind::Protocol: out += request.Version == 10 ? "HTTP/1.0" : "HTTP/1.1"; break;
      case TKind::Req: out += request.Header(piece.text); break;
      case TKind::Res: out += response.Header(piece.text); break;
      case TKind::ReqHeaders: out += RawHeaders(request.Headers); break;
      case TKind::ResHeaders: out += RawHeaders(response.Headers()); break;
      case TKind::RemoteAddr: out += request.RemoteAddress; break;
      case TKind::StatusCode: out += std::to_string(response.Status()); break;
      case TKind::ResponseTime: {
        int decimals = 2;
        if (!piece.text.empty()) {
          try {
            decimals = std::stoi(piece.text);
          } catch (const std::exception&) {
          }
        }
        // A missing, unreadable or out-of-range argument gives two decimals, so 1.5 ms prints as
        // "1.50", and as "1.500" with "[3]". The limit of nine also keeps the text well inside the
        // buffer.
        if (decimals < 0 || decimals > 9) decimals = 2;
        const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, ms);
        out += text;
        break;
      }
    }
  }
  return out;
}

std::string NewErrorReference() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random bytes for an error reference");
  return Jws::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// FLine is parsed from FSettings, as ASettings has been moved from by then. This relies on
// FSettings being declared before FLine.
TFrameworkLogMiddleware::TFrameworkLogMiddleware(TFrameworkLogSettings ASettings, TSink ASink)
    : FSettings(std::move(ASettings)), FLine(FSettings.LineFormat), FSink(std::move(ASink)) {}

void TFrameworkLogMiddleware::ProcessRequest(THttpContext& context, const TNext& next) {
  // Only a log line shows the time taken.
  const auto start = FSink ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  if (FSink) {
    // Runs when the headers are sent, so the line shows the status and headers set by then, and
    // its time leaves out whatever follows. Callbacks run in reverse order of registration, so
    // those of inner stages have already made their changes.
    context.Response().OnBeforeSendHeaders([this, start, &context](THttpResponse&) {
      FSink(FLine.Format(context, std::chrono::steady_clock::now() - start));
    });
  }
  // Exceptions end here and are not rethrown, so outer stages see a normal return and must read
  // the outcome from the response.
  try {
    next(context);
  } catch (const std::exception& e) {
    HandleError(context, start, ErrorKindOf(e), e.what());
  } catch (...) {
    HandleError(context, start, TErrorKind::Unknown, std::string());
  }
}

void TFrameworkLogMiddleware::HandleError(THttpContext& context, std::chrono::steady_clock::time_point start,
                                          TErrorKind raised, const std::string& message) const {
  THttpResponse& response = context.Response();
  const std::string className(ErrorKindInfo(raised).TypeName);
  // Needed even without a sink, because the error answer carries it too.
  const std::string reference = NewErrorReference();
  const bool sent = response.HeadersSent();
  if (FSink) {
    // Formatted before the error answer is built, so a status in this line is the one the response
    // held when the error escaped.
    const std::string line = FLine.Format(context, std::chrono::steady_clock::now() - start);
    // Arguments: message, type name, request line, stack trace (none here), reference code.
    FSink(FormatIndexed(FSettings.ErrorLineFormat, {message, className, line, std::string(), reference}));
  }
  if (sent) {
    // Part of the answer is out: the client must see it cut off, not completed.
    response.Abort();
    return;
  }
  // The arguments keep the positions used for the log line, with the request line left empty. The
  // default format uses only %4, so the client sees just the reference, which leads to the full
  // message in the log.
  SendErrorAnswer(response, {.Kind = TErrorKind::ServerError,
                             .Message = FormatIndexed(FSettings.ErrorMessageFormat,
                                                      {message, className, std::string(), std::string(), reference})});
}
