/*
 * Picks a content coding for each request and compresses the response body on the fly with zlib.
 * The middleware negotiates from Accept-Encoding first, then registers a callback that decides
 * from the final response headers, so the handler runs before anyone knows whether its body will
 * be compressed. If it will, the callback rewrites the headers and puts a deflating writer in
 * front of the existing one. That writer gathers compressed bytes in one fixed buffer and passes
 * them on when it is full or the body ends, so Finish must follow the last Write.
 */
#include "http/Http.Compress.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "http/Http.Util.h"

namespace {

constexpr std::size_t kOutputBuffer = 64 * 1024;

// Reads a q value. Text that is blank, not wholly a number or outside 0 to 1 counts as 1.0, so
// "0.5" gives 0.5 but "0.5x" and "7" give 1.0. The copy supplies the terminating null that strtod
// needs.
double ParseWeight(std::string_view text) {
  text = TrimControls(text);
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) return 1.0;
  return (value < 0.0 || value > 1.0) ? 1.0 : value;
}

// Entries point into the header text; names keep their case.
std::vector<std::pair<std::string_view, double>> ParseAcceptEncoding(std::string_view header) {
  std::vector<std::pair<std::string_view, double>> entries;
  entries.reserve(4);
  std::size_t pos = 0;
  while (pos <= header.size()) {
    std::size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view entry = header.substr(pos, comma - pos);
    pos = comma + 1;
    const std::size_t semi = entry.find(';');
    const std::string_view name = TrimControls(entry.substr(0, semi));
    if (name.empty()) continue;
    double weight = 1.0;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : entry.substr(semi);
    // Each round starts at a ';' and cuts one parameter off. For "gzip;q=0.5;x=1" the first round
    // sets 0.5 and the second ignores x; if q is repeated, the last one wins.
    while (!params.empty()) {
      params.remove_prefix(1);  // the ';'
      std::size_t semi = params.find(';');
      std::string_view param = TrimControls(params.substr(0, semi));
      params = semi == std::string_view::npos ? std::string_view() : params.substr(semi);
      const std::size_t eq = param.find('=');
      if (eq != std::string_view::npos && IEquals(TrimControls(param.substr(0, eq)), "q"))
        weight = ParseWeight(param.substr(eq + 1));
    }
    entries.emplace_back(name, weight);
  }
  return entries;
}

struct TCodingWeight {
  int match = 0;  // 0 none, 1 "*", 2 exact
  double weight = 0.0;
};

// An exact name is a better match than "*".
TCodingWeight WeightOf(const std::vector<std::pair<std::string_view, double>>& entries, std::string_view coding) {
  TCodingWeight found;
  for (const auto& [name, weight] : entries) {
    if (IEquals(name, coding)) return {2, weight};
    // Keep looking after a "*", since an exact name may still follow; of several "*" entries the
    // first counts.
    if (name == "*" && found.match == 0) found = {1, weight};
  }
  return found;
}

}  // namespace

std::string NegotiateEncoding(std::string_view acceptEncoding, bool present) {
  if (!present) return "identity";
  const auto entries = ParseAcceptEncoding(acceptEncoding);
  std::optional<std::pair<std::string_view, TCodingWeight>> choice;
  for (std::string_view candidate : {std::string_view("gzip"), std::string_view("deflate"), std::string_view("identity")}) {
    const TCodingWeight found = WeightOf(entries, candidate);
    if (found.match == 0) continue;
    // Candidates run in order of preference and a tie keeps the earlier one, so "deflate, gzip"
    // gives gzip, while "gzip;q=0.5, deflate;q=0.8" gives deflate. A choice of weight 0 is only a
    // placeholder that the next listed candidate replaces.
    if (!choice || found.match > choice->second.match || found.weight > choice->second.weight ||
        choice->second.weight == 0.0)
      choice.emplace(candidate, found);
  }
  if (choice && choice->second.weight > 0.0) return std::string(choice->first);
  // Nothing usable was chosen. Identity needs no mention to be acceptable, so "br" or "gzip;q=0"
  // still gives "identity"; "identity;q=0" names it and gives "".
  const bool listsIdentity =
      std::any_of(entries.begin(), entries.end(), [](const auto& entry) { return IEquals(entry.first, "identity"); });
  return listsIdentity ? std::string() : std::string("identity");
}

bool AcceptsEncoding(const THttpRequest& ARequest, std::string_view ACoding) {
  const std::string* header = ARequest.Headers.Find("Accept-Encoding");
  if (!header) return false;
  // An exact entry overrides the wildcard here: "gzip;q=0, *" refuses gzip although "*" has weight
  // 1.
  const TCodingWeight found = WeightOf(ParseAcceptEncoding(*header), ACoding);
  return found.match > 0 && found.weight > 0.0;
}

bool IsCompressibleType(std::string_view contentType) {
  std::string_view type = TrimControls(contentType.substr(0, contentType.find(';')));
  if (IStartsWith(type, "text/") || IEndsWith(type, "+json") || IEndsWith(type, "+xml")) return true;
  for (std::string_view known : {"application/javascript", "application/json", "application/xml", "application/wasm"})
    if (IEquals(type, known)) return true;
  return false;
}

bool ShouldCompress(const THttpHeaders& headers, std::size_t threshold, std::optional<std::size_t> maxLength) {
  if (!IsCompressibleType(headers.Get("Content-Type"))) return false;
  // A no-transform directive anywhere in Cache-Control forbids changing the body.
  const std::string_view cacheControl = headers.Get("Cache-Control");
  std::size_t pos = 0;
  while (pos <= cacheControl.size()) {
    std::size_t comma = cacheControl.find(',', pos);
    if (comma == std::string_view::npos) comma = cacheControl.size();
    if (IEquals(TrimControls(cacheControl.substr(pos, comma - pos)), "no-transform")) return false;
    pos = comma + 1;
  }
  if (headers.Has("Content-Range")) return false;
  std::optional<std::uint64_t> declared;
  if (const std::string* length = headers.Find("Content-Length")) {
    std::uint64_t value = 0;
    auto result = std::from_chars(length->data(), length->data() + length->size(), value);
    // A length that does not parse or overflows 64 bits is treated as not declared.
    if (result.ec == std::errc()) declared = value;
  }
  if (declared && *declared < threshold) return false;
  // With threshold 1024 and a largest length of 32768, a declared 1023 or 32769 is refused and
  // 1024 passes. A body of unknown length passes the threshold but fails as soon as a largest
  // length is set.
  if (maxLength && (!declared || *declared > *maxLength)) return false;
  if (const std::string* encoding = headers.Find("Content-Encoding"))
    if (!IEquals(TrimControls(*encoding), "identity")) return false;
  // Its maker chose the form for this request's Accept-Encoding already.
  if (VaryNames(headers.Get("Vary"), "Accept-Encoding")) return false;
  return true;
}

struct TDeflateBodyWriter::TState {
  z_stream stream{};
  std::array<unsigned char, kOutputBuffer> out;
  std::size_t used = 0;  // compressed bytes waiting in out
  bool finished = false;
};

TDeflateBodyWriter::TDeflateBodyWriter(IBodyWriter& AInner, TCompressFormat AFormat)
    : FInner(AInner), FState(std::make_unique<TState>()) {
  // Window bits 15 give the zlib format; 16 more ask zlib for the gzip wrapper instead.
  const int windowBits = AFormat == TCompressFormat::Gzip ? 15 + 16 : 15;
  if (deflateInit2(&FState->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("Cannot start compression");
}

// Only releases zlib's memory. Bytes still waiting in the buffer are dropped unless Finish ran
// first.
TDeflateBodyWriter::~TDeflateBodyWriter() { deflateEnd(&FState->stream); }

// Feeds data to zlib until it is consumed or, with Z_FINISH, until the stream's trailer is out. A
// full buffer is emptied at once, so deflate has output space on every call. Small writes may
// therefore send nothing on until later.
void TDeflateBodyWriter::Run(std::string_view data, int flush) {
  z_stream& z = FState->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::size_t& used = FState->used;
  for (;;) {
    z.next_out = FState->out.data() + used;
    z.avail_out = static_cast<uInt>(kOutputBuffer - used);
    const int result = deflate(&z, flush);
    // Z_BUF_ERROR is let through: it only means no progress was possible, as when a full buffer
    // was just emptied and no input remains.
    if (result == Z_STREAM_ERROR) throw std::runtime_error("Compression failed");
    used = kOutputBuffer - z.avail_out;
    if (used == kOutputBuffer) {
      FInner.Write(std::string_view(reinterpret_cast<const char*>(FState->out.data()), used));
      used = 0;
      continue;
    }
    if (flush == Z_FINISH) {
      // Ending can take several calls; only Z_STREAM_END says that the last block and checksum
      // have been written.
      if (result != Z_STREAM_END) continue;
      if (used) FInner.Write(std::string_view(reinterpret_cast<const char*>(FState->out.data()), used));
      used = 0;
      return;
    }
    // Output space is left, so zlib has taken all the input.
    if (z.avail_in == 0) return;
  }
}

void TDeflateBodyWriter::Write(std::string_view data) {
  if (FState->finished) throw std::logic_error("Write after the compressed body has ended");
  // Huge pieces are fed in slices so avail_in (32 bits) never overflows.
  constexpr std::size_t slice = std::size_t(1) << 30;
  while (!data.empty()) {
    const std::string_view part = data.substr(0, slice);
    Run(part, Z_NO_FLUSH);
    data.remove_prefix(part.size());
  }
}

void TDeflateBodyWriter::Finish() {
  if (FState->finished) return;
  // Set before the work, so a second Finish does nothing even if the first one threw.
  FState->finished = true;
  Run({}, Z_FINISH);
  FInner.Finish();
}

void VaryByEncoding(THttpResponse& AResponse) {
  AResponse.SetHeader("Vary", AppendVary(AResponse.Header("Vary"), "Accept-Encoding"));
}

void TCompressMiddleware::ProcessRequest(THttpContext& context, const TNext& next) {
  const THttpRequest& request = context.Request();
  const std::string* header = request.Headers.Find("Accept-Encoding");
  const std::string encoding = NegotiateEncoding(header ? std::string_view(*header) : std::string_view(), header != nullptr);
  if (encoding.empty() || encoding == "identity" || request.IsHead()) {
    next(context);
    return;
  }
  const TCompressFormat format = encoding == "gzip" ? TCompressFormat::Gzip : TCompressFormat::Zlib;
  const std::size_t threshold = FThreshold;
  const auto maxLength = context.OnIoThread ? std::optional<std::size_t>(kInlineCompressMaxBytes) : std::nullopt;
  // Registered before next, because the headers may go out while it runs. The values are captured
  // by copy, as the callback can run after this method's locals are gone.
  context.Response().OnBeforeSendHeaders([format, threshold, maxLength](THttpResponse& response) {
    if (!ShouldCompress(response.Headers(), threshold, maxLength)) return;
    response.SetHeader("Content-Encoding", format == TCompressFormat::Gzip ? "gzip" : "deflate");
    // The declared length is that of the uncompressed body, and the compressed one is not known
    // until the stream ends.
    response.RemoveHeader("Content-Length");
    // Must come after ShouldCompress, which refuses a response whose Vary already names
    // Accept-Encoding.
    VaryByEncoding(response);
    response.SetBodyWriter(std::make_unique<TDeflateBodyWriter>(response.BodyWriter(), format));
  });
  next(context);
}
