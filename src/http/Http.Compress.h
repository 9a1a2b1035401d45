// Response compression: gzip or zlib-format deflate, chosen from Accept-Encoding and decided
// when the headers go out, streamed through a fixed buffer; and the pieces for answers kept in
// a stored gzip form.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/Http.Server.h"

// The encoding to use for a request's Accept-Encoding ("gzip", "deflate" or "identity"), or ""
// when the header refuses every one. No header at all means "identity".
std::string NegotiateEncoding(std::string_view acceptEncoding, bool present = true);

// Whether the request's Accept-Encoding takes the coding, by its name or "*", with a weight
// above 0. A request without the header takes none: such clients are sent identity.
bool AcceptsEncoding(const THttpRequest& ARequest, std::string_view ACoding);

// Whether a media type is worth compressing (text, JSON, XML, JavaScript, wasm).
bool IsCompressibleType(std::string_view contentType);

// Whether a response with these headers is compressed, judged when its headers are sent: not
// one that says it varies by Accept-Encoding already. With a largest length, only a body of a
// declared length up to it is.
bool ShouldCompress(const THttpHeaders& headers, std::size_t threshold,
                    std::optional<std::size_t> maxLength = std::nullopt);

// An answer made on a connection's I/O thread is compressed only up to this length (about a
// millisecond of zlib): every other connection of that thread waits while it runs. Larger ones
// go as they are, unless their maker keeps a compressed form.
constexpr std::size_t kInlineCompressMaxBytes = 32 * 1024;

// Says that the answer depends on Accept-Encoding; on every form of an answer that has two.
// The compression stage then takes the form as chosen and leaves it alone.
void VaryByEncoding(THttpResponse& AResponse);

enum class TCompressFormat { Gzip, Zlib };

// Compresses everything written into the next writer, in pieces of at most 64 KiB.
class TDeflateBodyWriter final : public IBodyWriter {
public:
  TDeflateBodyWriter(IBodyWriter& AInner, TCompressFormat AFormat);
  ~TDeflateBodyWriter() override;
  void Write(std::string_view data) override;
  void Finish() override;

private:
  void Run(std::string_view data, int flush);

  IBodyWriter& FInner;
  struct TState;
  std::unique_ptr<TState> FState;
};

class TCompressMiddleware final : public IHttpServerMiddleware {
public:
  explicit TCompressMiddleware(std::size_t AThreshold = 1024) : FThreshold(AThreshold) {}
  void ProcessRequest(THttpContext& context, const TNext& next) override;

private:
  std::size_t FThreshold;
};
