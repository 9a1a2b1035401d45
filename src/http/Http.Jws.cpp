/*
 * Builds and checks compact JSON Web Tokens signed with HMAC. Signing encodes the header and
 * payload as unpadded base64url, computes the MAC over that text and appends it as a third part.
 * Verification goes the other way: it splits and decodes the text, picks the digest from the
 * header, compares the MAC, and only then parses the payload and tests its time claims. Both
 * directions share ComputeHmac, whose keyed contexts live per thread, so no lock guards them. A
 * refused token comes back as a result with a failure text, while a failure while signing is
 * thrown.
 */
#include "http/Http.Jws.h"

#include "common/Common.DateTime.h"
#include "http/Http.Util.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace Jws {
namespace {

// The position of a character is its six-bit value, so '-' stands for 62 and '_' for 63. The
// encoder indexes this string directly and the decode tables are derived from it, which keeps both
// in step.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Per position in a group of four characters: the character's six bits already shifted into
// place, or kBadChar for a character outside the alphabet. One OR per character then builds
// the group and collects errors at the same time.
constexpr std::uint32_t kBadChar = 1u << 24;
struct TDecodeTables {
  std::uint32_t Shifted[4][256];
};
// Marks each entry bad first and then overwrites the 64 alphabet characters. 'B' has value 1,
// giving 1 << 18 at position 0 and plain 1 at position 3. The largest valid entry is 63 << 18,
// below kBadChar, so a good character can't set the error bit.
constexpr TDecodeTables MakeDecodeTables() {
  TDecodeTables t{};
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c) t.Shifted[pos][c] = kBadChar;
  for (std::uint32_t i = 0; i < 64; ++i)
    for (int pos = 0; pos < 4; ++pos)
      t.Shifted[pos][static_cast<unsigned char>(kAlphabet[i])] = i << (18 - 6 * pos);
  return t;
}
constexpr TDecodeTables kDecode = MakeDecodeTables();

// Appends without '=' padding. The source must not lie inside out, because the resize may move its
// buffer.
void AppendBase64Url(std::string& out, const unsigned char* p, std::size_t n) {
  const std::size_t start = out.size();
  // The exact unpadded length, rounded up: 1 byte gives 6 / 3 = 2 characters, 2 bytes give 10 / 3
  // = 3, and 3 bytes give 14 / 3 = 4.
  out.resize(start + (n * 4 + 2) / 3);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes become one 24-bit number that is cut into four six-bit indexes: 4D 61 6E yields
    // 19, 22, 5, 46, which is "TWFu".
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // A tail of one or two bytes is filled up with zero bits on the right. DecodeBase64Url insists
  // on those zeros.
  if (n - i == 1) {
    const unsigned v = p[i] << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
}

// Decodes into out (replacing its contents); false on any character outside the alphabet, an
// impossible length or non-zero leftover bits.
bool DecodeBase64Url(std::string_view text, std::string& out) {
  const std::size_t n = text.size();
  // One leftover character carries six bits, too few for a byte.
  if (n % 4 == 1) return false;
  // Two leftover characters add one byte and three add two, so 6 characters decode to 3 + 1 = 4
  // bytes.
  out.resize(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const auto& t = kDecode.Shifted;
  char* o = out.data();
  // Gathers the bits of every group and is tested once at the end, which keeps the loop free of
  // branches. When the result is false, out therefore holds meaningless bytes and must not be
  // used.
  std::uint32_t errors = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint32_t v = t[0][s[i]] | t[1][s[i + 1]] | t[2][s[i + 2]] | t[3][s[i + 3]];
    errors |= v;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  const std::size_t rest = n - i;
  if (rest == 2) {
    const std::uint32_t v = t[0][s[i]] | t[1][s[i + 1]];
    // Two characters carry 12 bits for one byte, so the last four must be zero. "TQ" gives
    // 0x4D0000 and passes; "TR" gives 0x4D1000 and is refused. Without this test several texts
    // would decode to the same bytes.
    errors |= v | (v & 0xFFFF ? kBadChar : 0);  // leftover bits must be zero
    o[0] = static_cast<char>(v >> 16);
  } else if (rest == 3) {
    const std::uint32_t v = t[0][s[i]] | t[1][s[i + 1]] | t[2][s[i + 2]];
    // Three characters carry 18 bits for two bytes; the two spare ones sit in the lowest byte of
    // v.
    errors |= v | (v & 0xFF ? kBadChar : 0);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
  }
  return (errors & kBadChar) == 0;
}

std::string OpenSslErrorText() {
  // Takes the oldest queued error and drops the rest, since OpenSSL's queue is per thread and a
  // leftover entry would show up in the text of a later, unrelated failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The values double as indexes into the context array in ComputeHmac, so they must stay
// consecutive from 0 and kHmacCount must match their number.
enum class THmac { Sha256, Sha384, Sha512 };
constexpr std::size_t kHmacCount = 3;

const char* DigestName(THmac h) {
  switch (h) {
    case THmac::Sha256: return "SHA256";
    case THmac::Sha384: return "SHA384";
    case THmac::Sha512: return "SHA512";
  }
  return "SHA256";
}
// JwsVerify uses this as the minimum secret length: the key must have at least as many bits as the
// digest.
int DigestBits(THmac h) {
  switch (h) {
    case THmac::Sha256: return 256;
    case THmac::Sha384: return 384;
    case THmac::Sha512: return 512;
  }
  return 256;
}

// Fetching the HMAC implementation is a provider lookup under a lock: do it once.
EVP_MAC* HmacAlgorithm() {
  struct TFetched {
    EVP_MAC* Mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ~TFetched() { EVP_MAC_free(Mac); }
  };
  // Initialised once even when several threads arrive together. A failed fetch stays null, which
  // Compute reports as an error.
  static const TFetched fetched;
  return fetched.Mac;
}

// One keyed HMAC context per thread and digest. Requests with the same secret (the normal
// case: one secret per server) only reset the context, which skips the key schedule.
class THmacContext {
 public:
  ~THmacContext() {
    EVP_MAC_CTX_free(FCtx);
    // Freeing a string doesn't overwrite its bytes, so the key copy is wiped first.
    OPENSSL_cleanse(FKey.data(), FKey.size());
  }

  // Writes the MAC of data into out; false with OpenSSL's error text in error.
  bool Compute(THmac h, std::string_view key, std::string_view data, unsigned char* out,
               std::size_t& outLen, std::string& error) {
    // Created on first use. If creation fails FCtx stays null, and the next call tries again.
    if (FCtx == nullptr) {
      EVP_MAC* mac = HmacAlgorithm();
      if (mac == nullptr || (FCtx = EVP_MAC_CTX_new(mac)) == nullptr) {
        error = "HMAC is not available: " + OpenSslErrorText();
        return false;
      }
    }
    bool ok;
    if (FKeyed && key == FKey) {
      // A null key without parameters restarts the MAC under the key already loaded. The digest
      // isn't compared here because ComputeHmac gives each THmac its own context; sharing one
      // between digests would break this shortcut.
      ok = EVP_MAC_init(FCtx, nullptr, 0, nullptr) == 1;
    } else {
      OSSL_PARAM params[2];
      params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                   const_cast<char*>(DigestName(h)), 0);
      params[1] = OSSL_PARAM_construct_end();
      // An empty key must still be a key, not "keep the old one".
      static const unsigned char kEmpty = 0;
      const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
      ok = EVP_MAC_init(FCtx, k, key.size(), params) == 1;
      // The old key is wiped before assign, which may release the buffer that holds it. The new
      // key is remembered only if OpenSSL accepted it.
      OPENSSL_cleanse(FKey.data(), FKey.size());
      FKeyed = ok;
      if (ok) FKey.assign(key);
    }
    // Stops at the first failing step. The caller's out buffer must hold EVP_MAX_MD_SIZE bytes.
    ok = ok &&
         EVP_MAC_update(FCtx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
             1 &&
         EVP_MAC_final(FCtx, out, &outLen, EVP_MAX_MD_SIZE) == 1;
    if (!ok) {
      // After a failure the context's state can't be relied on, so the next call has to load the
      // key again even if it is the same one.
      FKeyed = false;
      error = "HMAC computation failed: " + OpenSslErrorText();
    }
    return ok;
  }

 private:
  EVP_MAC_CTX* FCtx = nullptr;
  bool FKeyed = false;
  std::string FKey;
};

bool ComputeHmac(THmac h, std::string_view key, std::string_view data, unsigned char* out,
                 std::size_t& outLen, std::string& error) {
  thread_local std::array<THmacContext, kHmacCount> contexts;
  return contexts[static_cast<std::size_t>(h)].Compute(h, key, data, out, outLen, error);
}

// For faults of the token or of the key's fit to it; Internal is for failures of the crypto
// library that say nothing about the token.
TJwsResult Refused(std::string text) {
  TJwsResult r;
  r.Outcome = TJwsOutcome::Invalid;
  r.Failure = std::move(text);
  return r;
}

TJwsResult Internal(std::string text) {
  TJwsResult r;
  r.Outcome = TJwsOutcome::InternalError;
  r.Failure = std::move(text);
  return r;
}

const char kMalformed[] = "Malformed Compact Serialization";

// Whole seconds of a NumericDate; fractions are cut towards the past, huge values clamped.
std::optional<std::int64_t> WholeSeconds(const boost::json::value& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return v.get_uint64() > static_cast<std::uint64_t>(kMax)
                                ? kMax
                                : static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) {
    const double d = v.get_double();
    if (!std::isfinite(d)) return std::nullopt;
    // Floor rather than a plain cast, which would cut towards zero: 1.9 becomes 1 and -1.5 becomes
    // -2.
    const double f = std::floor(d);
    // The limits lie just inside the 64-bit range (about 9.223e18), because casting a double
    // outside that range is undefined behaviour.
    if (f >= 9.2e18) return kMax;
    if (f <= -9.2e18) return kMin;
    return static_cast<std::int64_t>(f);
  }
  return std::nullopt;
}

struct TTimeClaim {
  const char* Key;
  const char* Title;
  // Stays empty both for an absent claim and for one that isn't a number, so the comparisons in
  // ClaimFailures skip it.
  std::optional<std::int64_t> Seconds;
  bool Present = false;
};

void AddLine(std::string& out, std::string_view line) {
  out.append(line);
  out.append("\r\n");
}

// The claim checks; empty when all hold.
std::string ClaimFailures(const boost::json::object& claims, std::int64_t now) {
  // All three claims are optional. Problems are collected instead of stopping at the first, so one
  // refusal can list several lines.
  TTimeClaim exp{"exp", "Expiration Time (exp)", std::nullopt};
  TTimeClaim nbf{"nbf", "Not Before (nbf)", std::nullopt};
  TTimeClaim iat{"iat", "Issued At (iat)", std::nullopt};
  std::string lines;
  for (TTimeClaim* c : {&exp, &nbf, &iat}) {
    if (const auto* v = claims.if_contains(c->Key)) {
      c->Present = true;
      c->Seconds = WholeSeconds(*v);
      if (!c->Seconds)
        AddLine(lines, std::string("The ") + c->Title + " claim value is not a number of seconds.");
    }
  }
  const auto iso = [](std::int64_t s) { return UnixSecondsToIso8601(s); };
  if (exp.Seconds && now > *exp.Seconds)
    AddLine(lines, "The JWT is no longer valid - the evaluation time [" + iso(now) +
                       "] is on or after the Expiration Time [exp=" + iso(*exp.Seconds) +
                       "] claim value .");
  // The token counts from the nbf second itself: now equal to nbf passes. No allowance is made for
  // clocks that differ.
  if (nbf.Seconds && now < *nbf.Seconds)
    AddLine(lines, "The JWT is not yet valid - the evaluation time [" + iso(now) +
                       "] is before the Not Before [nbf=" + iso(*nbf.Seconds) + "] claim time.");
  // This check and the next compare claims with each other, independent of the current time; equal
  // values pass.
  if (exp.Seconds && iat.Seconds && *exp.Seconds < *iat.Seconds)
    AddLine(lines, "The Expiration Time [exp=" + iso(*exp.Seconds) +
                       "] claim value is before the Issued At [iat=" + iso(*iat.Seconds) +
                       "] claim value.");
  if (exp.Seconds && nbf.Seconds && *exp.Seconds < *nbf.Seconds)
    AddLine(lines, "The Expiration Time [exp=" + iso(*exp.Seconds) +
                       "] claim value is before the Not Before [nbf=" + iso(*nbf.Seconds) +
                       "] claim value.");
  return lines;
}

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char buf[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15],
                       kHex[v & 15]};
  out.append(buf, 6);
}

void AppendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x10000) {
    AppendHex4(out, cp);
  } else {
    cp -= 0x10000;
    AppendHex4(out, 0xD800 + (cp >> 10));
    AppendHex4(out, 0xDC00 + (cp & 0x3FF));
  }
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// BuildLoginToken signs exactly these bytes and JwsVerify compares against them to skip parsing.
// The shortcut assumes HS256, so the algorithm named here and the one set there must change
// together.
constexpr std::string_view kLoginHeader = R"({"typ":"JWT","alg":"HS256"})";

// Reads the header's "alg"; false with the refusal filled in when it is unusable.
bool AlgorithmOfHeader(std::string_view header, THmac& hmac, TJwsResult& refused) {
  unsigned char buf[1024];
  // Small headers are parsed within the stack buffer. The resource is declared before the value
  // because the value's memory belongs to it, and name below is in turn a view into that value.
  boost::json::monotonic_resource mr(buf, sizeof buf);
  boost::json::error_code ec;
  const boost::json::value h = boost::json::parse(header, ec, &mr);
  if (ec || !h.is_object()) return refused = Refused("The JWS header is not a JSON object"), false;
  const auto* alg = h.get_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string() || alg->get_string().empty())
    return refused = Refused("The JWS header names no signature algorithm (\"alg\")"), false;
  const std::string_view name = alg->get_string();
  // The mere presence of "crit" refuses the token, whatever it lists: a signer uses it for
  // extensions a verifier must understand, and none are handled here.
  if (h.get_object().contains("crit"))
    return refused = Refused(
               "The JWS header lists critical extensions (\"crit\") that are not supported"),
           false;
  // Names are matched exactly, including case. The token only chooses among the three HMAC
  // digests; everything else ends in a refusal.
  if (name == "HS256") {
    hmac = THmac::Sha256;
  } else if (name == "HS384") {
    hmac = THmac::Sha384;
  } else if (name == "HS512") {
    hmac = THmac::Sha512;
  } else if (name == "none") {
    return refused = Refused("Unsigned tokens (JWS algorithm \"none\") are not accepted"), false;
  } else if (name.size() == 5 &&
             (name.starts_with("RS") || name.starts_with("PS") || name.starts_with("ES"))) {
    return refused = Refused("The JWS algorithm \"" + std::string(name) +
                             "\" needs a public key; the configured secret is not one"),
           false;
  } else {
    return refused = Refused("The JWS algorithm \"" + std::string(name) + "\" is not supported"),
           false;
  }
  return true;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  AppendBase64Url(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  if (!DecodeBase64Url(text, out)) return std::nullopt;
  return out;
}

TJwsResult JwsVerify(std::string_view token, std::string_view secret, std::int64_t now) {
  const std::size_t dot1 = token.find('.');
  const std::size_t dot2 = dot1 == token.npos ? token.npos : token.find('.', dot1 + 1);
  // Exactly two dots are required. Empty parts get past this test and fail in a later step, for
  // example an empty header when it is parsed as JSON.
  if (dot2 == token.npos || token.find('.', dot2 + 1) != token.npos) return Refused(kMalformed);
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view payloadPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signaturePart = token.substr(dot2 + 1);

  // Scratch buffers keep their capacity between checks on the same thread, up to a size that
  // ordinary tokens never reach; an outsized one is not kept alive per worker thread.
  thread_local std::string header, payload, signature;
  // The destructor runs on every return path below. Swapping with a fresh string really gives the
  // memory back, whereas clearing would keep the capacity.
  struct TTrim {
    ~TTrim() {
      for (std::string* s : {&header, &payload, &signature})
        if (s->capacity() > 16 * 1024) std::string().swap(*s);
    }
  } trim;
  if (!DecodeBase64Url(headerPart, header) || !DecodeBase64Url(payloadPart, payload) ||
      !DecodeBase64Url(signaturePart, signature))
    return Refused(kMalformed);

  THmac hmac;
  if (header == kLoginHeader) {
    hmac = THmac::Sha256;  // our own tokens: no need to parse the header
  } else {
    TJwsResult refused;
    if (!AlgorithmOfHeader(header, hmac, refused)) return refused;
  }

  const int expectedBits = DigestBits(hmac);
  // Checked before any MAC is computed. A 16-byte secret with HS256 reports 128 bits against an
  // expected 256.
  if (secret.size() * 8 < static_cast<std::size_t>(expectedBits)) {
    char text[96];
    std::snprintf(text, sizeof text, "Key is too short (%dbit), expected (%dbit)",
                  static_cast<int>(secret.size() * 8), expectedBits);
    return Refused(text);
  }

  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t macLen = 0;
  std::string error;
  // The MAC covers the encoded text as received, up to but not including the second dot: "h.p" of
  // "h.p.s".
  if (!ComputeHmac(hmac, secret, token.substr(0, dot2), mac, macLen, error))
    return Internal(std::move(error));
  // The length comes first because CRYPTO_memcmp reads macLen bytes from both sides. It takes the
  // same time wherever the bytes differ, so timing doesn't reveal how much of a signature was
  // right.
  if (signature.size() != macLen || CRYPTO_memcmp(signature.data(), mac, macLen) != 0) {
    TJwsResult mismatch = Refused("JWS signature is invalid: " + std::string(signaturePart));
    // Set on this path alone, which lets a caller tell a wrong signature from other refusals.
    mismatch.SignatureMismatch = true;
    return mismatch;
  }

  unsigned char temp[2048];
  boost::json::parser parser({}, {}, temp, sizeof temp);  // temp: the parser's own stack
  boost::json::error_code ec;
  // The payload is parsed only now that its signature has matched. The error must be tested before
  // release(), which needs a completely parsed value.
  parser.write(payload, ec);
  if (ec) return Refused("The JWT payload is not a JSON object");
  boost::json::value claims = parser.release();
  if (!claims.is_object()) return Refused("The JWT payload is not a JSON object");
  TJwsResult result{TJwsOutcome::Valid, std::move(claims.get_object()), {}};
  // Reads the claims from the result, since they were moved out of the parsed value. The raw
  // payload text is still intact for the message below.
  std::string failures = ClaimFailures(result.Claims, now);
  if (!failures.empty()) {
    std::string text = "JWT (claims: ";
    text.append(payload);
    text.append(") rejected due to invalid claims.\r\nValidation errors:\r\n");
    text.append(failures);
    return Refused(std::move(text));
  }
  return result;
}

// The header is signed as given, so it must itself name HS256 for JwsVerify to pick the same
// digest. JwsVerify also wants a secret of at least 32 bytes. Throws std::runtime_error if the
// HMAC fails.
std::string JwsSignHS256(std::string_view headerJson, std::string_view payloadJson,
                         std::string_view secret) {
  std::string token;
  // The extra 48 covers two dots, the 43 characters of a 32-byte MAC and rounding.
  token.reserve((headerJson.size() + payloadJson.size()) * 4 / 3 + 48);
  AppendBase64Url(token, reinterpret_cast<const unsigned char*>(headerJson.data()),
                  headerJson.size());
  token.push_back('.');
  AppendBase64Url(token, reinterpret_cast<const unsigned char*>(payloadJson.data()),
                  payloadJson.size());
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t macLen = 0;
  std::string error;
  // At this point token holds just "header.payload", the text to be signed; the second dot may
  // only be added afterwards.
  if (!ComputeHmac(THmac::Sha256, secret, token, mac, macLen, error))
    throw std::runtime_error(error);
  token.push_back('.');
  AppendBase64Url(token, mac, macLen);
  return token;
}

void AppendAsciiJsonString(std::string& out, std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    // Copy runs of characters that need no escape in one go.
    std::size_t j = i;
    while (j < n && s[j] >= 0x20 && s[j] < 0x80 && s[j] != '"' && s[j] != '\\') ++j;
    out.append(utf8.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x20) {
      AppendHex4(out, c);
      ++i;
      continue;
    }
    // A multi-byte character is consumed as a whole and written as one escape or a surrogate pair.
    // The loop relies on Length being at least 1 to move on.
    const TUtf8Sequence sequence = NextUtf8Sequence(utf8.substr(i));
    AppendCodePoint(out, sequence.CodePoint);
    i += sequence.Length;
  }
  out.push_back('"');
}

std::string NewUuidV4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1)
    throw std::runtime_error("No random bytes for a UUID: " + OpenSslErrorText());
  // The upper four bits of byte 6 hold the version, 4, and the top two bits of byte 8 the variant,
  // binary 10. A random FF becomes 4F in the first and BF in the second; the other 122 bits stay
  // random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

std::string BuildLoginToken(const std::vector<std::pair<std::string, std::string>>& userClaims,
                            std::int64_t iat, std::string_view secret) {
  std::string payload;
  payload.reserve(96 + userClaims.size() * 40);
  // The UUID consists of hex digits and dashes, so it goes between the quotes without escaping.
  // User claims follow in the order given, their values always as JSON strings.
  payload.append(R"({"jti":")").append(NewUuidV4()).append(R"(","iat":)");
  AppendInt(payload, iat);
  payload.append(R"(,"exp":)");
  AppendInt(payload, iat + LoginTokenLifetimeSeconds);
  for (const auto& [name, value] : userClaims) {
    payload.push_back(',');
    AppendAsciiJsonString(payload, name);
    payload.push_back(':');
    AppendAsciiJsonString(payload, value);
  }
  payload.push_back('}');
  return JwsSignHS256(kLoginHeader, payload, secret);
}

std::string UnixSecondsToIso8601(std::int64_t seconds) {
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // Outside years 1 to 9999 the plain number is returned, as the four-digit year form can't
  // express it.
  if (seconds < kFirst || seconds > kLast) return std::to_string(seconds);
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  // Division cuts towards zero, so times before 1970 need a step back: -1 gives day 0 and rest -1,
  // corrected to day -1 and 86399, the last second of 1969-12-31.
  if (rest < 0) rest += 86400, --days;
  const auto date = DateTimeDetail::CivilFromDays(days);
  const int y = static_cast<int>(date.Year), m = date.Month, d = date.Day;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", y, m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buf;
}

}  // namespace Jws
