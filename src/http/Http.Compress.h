// Response compression: gzip or zlib-format deflate, chosen from Accept-Encoding and decided
// when the headers go out, streamed through a fixed buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/Http.Server.h"

// The encoding to use for a request's Accept-Encoding ("gzip", "deflate" or "identity"), or ""
// when the header refuses every one. No header at all means "identity".
std::string NegotiateEncoding(std::string_view acceptEncoding, bool present = true);

// Whether a media type is worth compressing (text, JSON, XML, JavaScript, wasm).
bool IsCompressibleType(std::string_view contentType);

// Whether a response with these headers is compressed, judged when its headers are sent.
bool ShouldCompress(const THttpHeaders& headers, std::size_t threshold);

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
