/*
 * Tests how an Accept-Encoding value becomes a choice of coding, and when a response is then
 * compressed. Tables feed the choice to NegotiateEncoding and AcceptsEncoding directly. The
 * middleware tests put TCompressMiddleware in front of a small handler, run that chain through a
 * TMemoryExchange and compare the resulting headers and inflated body with what the handler wrote.
 * The last test drives TDeflateBodyWriter alone, into a sink that records the size of its pieces.
 */
#include <gtest/gtest.h>

#include "HttpTestUtil.h"
#include "http/Http.Compress.h"

namespace {

struct TNegotiation {
  // A missing header and an empty one are separate cases, though both end in "identity".
  const char* header;  // nullptr: no header
  // Empty when nothing at all is acceptable, which takes an explicit refusal of identity.
  const char* expected;
};

class HttpNegotiation : public ::testing::TestWithParam<TNegotiation> {};

}  // namespace

TEST_P(HttpNegotiation, ChoosesEncoding) {
  const auto& c = GetParam();
  // The null is replaced by "" because the second argument already says whether the header was
  // there.
  EXPECT_EQ(NegotiateEncoding(c.header ? c.header : "", c.header != nullptr), c.expected)
      << (c.header ? c.header : "<none>");
}

// A name without q weighs 1, so "gzip;q=0.5, deflate" gives deflate, 1 against 0.5. Equal weights
// go to gzip whatever the order, as "deflate, gzip" shows. In "gzip;q=0, *" the star gives its
// weight to deflate but cannot bring back the gzip that was refused by name.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpNegotiation,
    ::testing::Values(TNegotiation{nullptr, "identity"}, TNegotiation{"", "identity"},
                      TNegotiation{"gzip", "gzip"}, TNegotiation{"deflate", "deflate"},
                      TNegotiation{"gzip;q=0.5, deflate", "deflate"}, TNegotiation{"*", "gzip"},
                      TNegotiation{"identity", "identity"}, TNegotiation{"gzip, deflate, br", "gzip"},
                      TNegotiation{"deflate, gzip", "gzip"}, TNegotiation{"GZIP", "gzip"},
                      TNegotiation{"gzip;q=0.8, deflate;q=0.9", "deflate"},
                      TNegotiation{"gzip ; q=0.2 , deflate ; Q=0.1", "gzip"},
                      // An exact name beats "*" for the same candidate.
                      TNegotiation{"*;q=0.1, deflate", "deflate"},
                      TNegotiation{"gzip;q=0, *", "deflate"},
                      // Weights outside 0..1 (or unreadable) count as 1.
                      TNegotiation{"gzip;q=5, deflate;q=0.9", "gzip"},
                      TNegotiation{"gzip;q=abc, deflate;q=0.9", "gzip"},
                      // Nothing acceptable: identity, unless identity itself was named.
                      TNegotiation{"gzip;q=0", "identity"}, TNegotiation{"br", "identity"},
                      TNegotiation{"gzip;q=0, identity;q=0", ""}, TNegotiation{"*;q=0", "identity"}));

// Asks about one coding rather than for the best one, so a low weight is enough. The refusal by
// name holds on either side of the star: "gzip;q=0, *" and "*, gzip;q=0" are both false. The table
// above is registered as Table/HttpNegotiation, so sharing the suite name here does not mix the
// two fixtures.
TEST(HttpNegotiation, AcceptsEncodingByNameOrStarWithAWeightAboveZero) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false},         {"", false},        {"gzip", true},           {"GZip;q=0.001", true},
      {"gzip;q=0", false},      {"deflate", false}, {"*", true},              {"*;q=0", false},
      {"gzip;q=0, *", false},   {"*, gzip;q=0", false}, {"deflate, *;q=0.5", true}, {"identity", false},
      // Preferred less than others, still taken.
      {"br, deflate;q=0.9, gzip;q=0.1", true},
  };
  for (const auto& [header, expected] : cases) {
    THttpRequest request;
    if (header) request.Headers.Add("Accept-Encoding", header);
    EXPECT_EQ(AcceptsEncoding(request, "gzip"), expected) << (header ? header : "<none>");
  }
}

namespace {

// One response of the handler and what the middleware should make of it; the expectation is the
// same for gzip and deflate.
struct TDecision {
  const char* name;
  const char* method;
  const char* contentType;
  std::size_t size;
  // Set by the handler before it writes any body, since the decision depends on them.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  bool streamed;  // written without a Content-Length
  bool compressed;
  const char* vary;  // expected Vary ("" = absent)
};

class HttpCompressDecision : public ::testing::TestWithParam<TDecision> {};

}  // namespace

TEST_P(HttpCompressDecision, Decides) {
  const auto& c = GetParam();
  for (const char* encoding : {"gzip", "deflate"}) {
    TMemoryExchange exchange(c.method);
    exchange.Request.Headers.Add("Accept-Encoding", encoding);
    const std::string body(c.size, 'a');
    THttpChain chain({std::make_shared<TCompressMiddleware>()}, [&](THttpContext& ctx) {
      ctx.Response().SetStatus(200);
      ctx.Response().SetContentType(c.contentType);
      for (const auto& [n, v] : c.extraHeaders) ctx.Response().SetHeader(n, v);
      if (c.streamed) {
        // Two writes and no declared length. The row of 10 bytes goes out as 5 and 5 and is still
        // compressed: the 1024-byte threshold needs a known length.
        ctx.Response().Write(body.substr(0, c.size / 2));
        ctx.Response().Write(body.substr(c.size / 2));
      } else {
        ctx.Response().Send(body);
      }
    });
    auto wire = exchange.Run(chain);
    EXPECT_EQ(wire.Status, 200);
    EXPECT_EQ(wire.Header("Vary"), c.vary) << c.name;
    if (c.compressed) {
      EXPECT_EQ(wire.Header("Content-Encoding"), encoding) << c.name;
      // The compressed size is not known when the headers go out, so the handler's Content-Length
      // must be gone and the body chunked. A length left over from the plain body would make a
      // client wait for bytes that never come.
      EXPECT_FALSE(wire.Has("Content-Length")) << c.name;
      EXPECT_TRUE(wire.Chunked) << c.name;
      // Both wrappers are real: gzip starts 1f 8b, zlib with 78.
      ASSERT_GE(wire.Body.size(), 2u);
      if (std::string(encoding) == "gzip") {
        EXPECT_EQ(wire.Body.substr(0, 2), "\x1f\x8b") << c.name;
      } else {
        EXPECT_EQ(wire.Body[0], '\x78') << c.name;
      }
      EXPECT_EQ(Inflate(wire.Body), body) << c.name;
    } else {
      // Not a check for absence: the rows that set "br" or another coding themselves keep it.
      EXPECT_NE(wire.Header("Content-Encoding"), encoding) << c.name;
      // A HEAD answer carries no body, but its Content-Length of 2000 is still checked below.
      if (std::string(c.method) != "HEAD") {
        EXPECT_EQ(wire.Body, body) << c.name;
      }
      if (!c.streamed) {
        EXPECT_EQ(wire.Header("Content-Length"), std::to_string(c.size)) << c.name;
      }
    }
  }
}

// 1023 bytes stay plain and 1024 are compressed. Content types match without regard to case or
// parameters, and a Vary that is present is extended rather than replaced, unless it is "*". The
// last argument turns each row's name into the test's name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpCompressDecision,
    ::testing::Values(
        // The bytes on both sides of the 1024-byte threshold.
        TDecision{"JustBelowThreshold", "GET", "application/json", 1023, {}, false, false, ""},
        TDecision{"Json2000", "GET", "application/json", 2000, {}, false, true, "Accept-Encoding"},
        TDecision{"ExactlyThreshold", "POST", "application/json; charset=utf-8", 1024, {}, false, true, "Accept-Encoding"},
        TDecision{"StreamedSmallUnknownLength", "GET", "text/html", 10, {}, true, true, "Accept-Encoding"},
        TDecision{"Head", "HEAD", "application/json", 2000, {}, false, false, ""},
        TDecision{"Image", "GET", "image/png", 5000, {}, false, false, ""},
        TDecision{"Wasm", "GET", "application/wasm", 5000, {}, false, true, "Accept-Encoding"},
        TDecision{"SuffixJson", "GET", "Application/Problem+JSON", 5000, {}, false, true, "Accept-Encoding"},
        TDecision{"NoTransform", "GET", "text/plain", 5000, {{"Cache-Control", "no-transform"}}, false, false, ""},
        TDecision{"NoTransformAmongOthers", "GET", "text/plain", 5000, {{"Cache-Control", "max-age=0, No-Transform"}},
                  false, false, ""},
        TDecision{"ContentRange", "GET", "text/plain", 5000, {{"Content-Range", "bytes 0-4999/9000"}}, false, false, ""},
        TDecision{"AlreadyEncoded", "GET", "text/plain", 5000, {{"Content-Encoding", "br"}}, false, false, ""},
        TDecision{"IdentityEncoding", "GET", "text/plain", 5000, {{"Content-Encoding", "identity"}}, false, true,
                  "Accept-Encoding"},
        TDecision{"VaryKept", "GET", "text/plain", 5000, {{"Vary", "Origin"}}, false, true, "Origin,Accept-Encoding"},
        TDecision{"VaryStar", "GET", "text/plain", 5000, {{"Vary", "*"}}, false, true, "*"},
        // Its maker chose the form already.
        TDecision{"VaryNamesItAlready", "GET", "text/plain", 5000, {{"Vary", "Origin, accept-encoding"}}, false, false,
                  "Origin, accept-encoding"}),
    [](const auto& info) { return std::string(info.param.name); });

// On a connection's I/O thread only a body of a declared length up to the bound is compressed:
// every other connection of that thread would wait for the rest.
TEST(HttpCompress, OnTheIoThreadOnlyShortDeclaredBodiesAreCompressed) {
  // The bound itself still counts as short; one byte more does not. The 4000 streamed bytes are
  // refused inline although they are few, because nothing declares their number in advance.
  struct TCase {
    const char* name;
    bool onIoThread;
    std::size_t size;
    bool streamed;
    bool compressed;
  } cases[] = {
      {"inline at the bound", true, kInlineCompressMaxBytes, false, true},
      {"inline a byte above", true, kInlineCompressMaxBytes + 1, false, false},
      {"inline streamed", true, 4000, true, false},
      {"worker above the bound", false, 4 * kInlineCompressMaxBytes, false, true},
      {"worker streamed", false, 4000, true, true},
  };
  for (const auto& c : cases) {
    TMemoryExchange exchange;
    exchange.OnIoThread = c.onIoThread;
    exchange.Request.Headers.Add("Accept-Encoding", "gzip");
    const std::string body(c.size, 'j');
    THttpChain chain({std::make_shared<TCompressMiddleware>()}, [&](THttpContext& ctx) {
      ctx.Response().SetStatus(200);
      ctx.Response().SetContentType("application/javascript");
      if (c.streamed) {
        ctx.Response().Write(body);
      } else {
        ctx.Response().Send(body);
      }
    });
    const auto wire = exchange.Run(chain);
    // Expecting "" also rules out a fallback to some other coding.
    EXPECT_EQ(wire.Header("Content-Encoding"), c.compressed ? "gzip" : "") << c.name;
    EXPECT_EQ(c.compressed ? Inflate(wire.Body) : wire.Body, body) << c.name;
  }
}

// The type and the 4000 bytes would qualify for compression, so the header alone decides here.
TEST(HttpCompress, IdentityOrNoHeaderLeavesTheResponseAlone) {
  for (const char* header : {"identity", "br", ""}) {
    TMemoryExchange exchange;
    // The empty string stands for no header at all.
    if (*header) exchange.Request.Headers.Add("Accept-Encoding", header);
    THttpChain chain({std::make_shared<TCompressMiddleware>()}, [](THttpContext& ctx) {
      ctx.Response().SetStatus(200);
      ctx.Response().Send("text/plain", std::string(4000, 'x'));
    });
    auto wire = exchange.Run(chain);
    EXPECT_FALSE(wire.Has("Content-Encoding")) << header;
    EXPECT_EQ(wire.Header("Content-Length"), "4000") << header;
  }
}

namespace {

// Records the size of every piece handed to it.
class TPieceRecorder final : public IBodyWriter {
public:
  void Write(std::string_view data) override {
    // The sizes are kept apart from the bytes, because joining the pieces loses where one ended.
    pieces.push_back(data.size());
    bytes.append(data);
  }
  void Finish() override { finished = true; }
  std::vector<std::size_t> pieces;
  std::string bytes;
  bool finished = false;
};

}  // namespace

TEST(HttpCompress, WriterEmitsBoundedPiecesAndARoundTrip) {
  // Incompressible input makes the output as large as the input.
  std::string input(1 << 20, '\0');
  std::uint32_t state = 12345;
  for (char& c : input) {
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The top byte is taken
    // because the low bits of such a generator repeat after a short period.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  TPieceRecorder sink;
  {
    // The writer holds on to the sink, so the sink is declared outside this scope and outlives it.
    TDeflateBodyWriter writer(sink, TCompressFormat::Gzip);
    // One call with 1 MiB: at 64 KiB a piece the output needs about 16 pieces, so passing it on
    // whole would fail the bound below.
    writer.Write(input);
    for (int i = 0; i < 1000; ++i) writer.Write("tiny");
    // Must come before the checks: it flushes what the compressor still holds and finishes the
    // sink too.
    writer.Finish();
  }
  EXPECT_TRUE(sink.finished);
  // Without this the loop over the pieces would pass when there are none.
  ASSERT_FALSE(sink.pieces.empty());
  for (std::size_t piece : sink.pieces) EXPECT_LE(piece, 64u * 1024u);
  std::string expected = input;
  for (int i = 0; i < 1000; ++i) expected += "tiny";
  EXPECT_EQ(Inflate(sink.bytes), expected);
}
