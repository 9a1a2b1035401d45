/*
 * Checks base64url coding, token verification, ASCII JSON escaping, login tokens and time
 * formatting against fixed expected values. The verification tests build most tokens with a helper
 * that computes the HMAC through OpenSSL but encodes with the Base64UrlEncode under test, so they
 * rest on the base64url vectors holding. Evaluation times are passed in as plain numbers, which
 * keeps expiry results independent of the clock. Larger groups are tables run through one
 * parameterised body, while the thread and key-switching tests make several calls in a set order
 * because the verifier keeps state between calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/Http.Jws.h"

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Jws::TJwsOutcome;

// 32 bytes are 256 bits, the least that HS256 accepts here, so dropping one byte is enough to be
// refused.
const std::string kSecret32 = "0123456789abcdef0123456789abcdef";
// Each longer secret extends the one above it. Dynamic initialisation follows the order of
// definition within a file, so these lines must keep their order.
const std::string kSecret48 = kSecret32 + "0123456789abcdef";
const std::string kSecret64 = kSecret48 + "0123456789abcdef";
constexpr std::int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z

// Signs independently of the code under test, with OpenSSL's one-shot HMAC.
std::string MakeToken(const std::string& header, const std::string& payload,
                      const EVP_MD* md = EVP_sha256(), const std::string& key = kSecret32) {
  // The signature covers the encoded text, not the JSON. The digest is chosen apart from the alg
  // in the header, so a caller must match the two, or mismatch them on purpose.
  const std::string input = Jws::Base64UrlEncode(header) + "." + Jws::Base64UrlEncode(payload);
  // EVP_MAX_MD_SIZE has room for the largest digest, and HMAC reports the length really written in
  // len, for example 32 bytes for SHA-256.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  // The MAC is binary and may contain zero bytes, so the string is built from pointer and length.
  return input + "." + Jws::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

// The payload is signed as it stands without being parsed, which lets the table sign text that is
// not JSON at all.
std::string Hs256(const std::string& payload) {
  return MakeToken(R"({"typ":"JWT","alg":"HS256"})", payload);
}

// Takes what follows the last dot. Without a dot, npos + 1 wraps to 0 and the whole text comes
// back.
std::string SignaturePart(const std::string& token) {
  return token.substr(token.rfind('.') + 1);
}

// --- base64url -------------------------------------------------------------------------------

struct Base64Case {
  std::string bytes;
  std::string text;
};

class Base64UrlRoundTrip : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64UrlRoundTrip, EncodesAndDecodes) {
  EXPECT_EQ(Jws::Base64UrlEncode(GetParam().bytes), GetParam().text);
  // The decoder returns an optional, so a refusal fails this comparison as a wrong value would.
  EXPECT_EQ(Jws::Base64UrlDecode(GetParam().text), GetParam().bytes);
}

// Groups of six bits pick the characters and no padding is written. "f" is 01100110, which splits
// into 011001 and 10 filled up to 100000, giving Z and g. The bytes fb ff split into 62, 63 and
// 60, giving -, _ and 8.
INSTANTIATE_TEST_SUITE_P(Vectors, Base64UrlRoundTrip,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg"},
                                           Base64Case{"fo", "Zm8"}, Base64Case{"foo", "Zm9v"},
                                           Base64Case{"foob", "Zm9vYg"},
                                           Base64Case{"fooba", "Zm9vYmE"},
                                           Base64Case{"foobar", "Zm9vYmFy"},
                                           // the two characters that differ from base64
                                           Base64Case{"\xfb\xff", "-_8"}));

class Base64UrlRejects : public ::testing::TestWithParam<std::string> {};

TEST_P(Base64UrlRejects, Refused) { EXPECT_EQ(Jws::Base64UrlDecode(GetParam()), std::nullopt); }

// Unused low bits must be zero so that one byte string has exactly one text. "Zg" and "Zh" would
// both yield "f", but h is 33, 100001, and its last four bits are left over and not zero. In "Zm9"
// the 9 is 61, 111101, with two bits left over, where "Zm8" would be right.
INSTANTIATE_TEST_SUITE_P(Texts, Base64UrlRejects,
                         ::testing::Values("Zg==",     // padding
                                           "Z",        // no length leaves one character over
                                           "Zm9v!",    // outside the alphabet
                                           "Zm+v",     // plain base64 characters
                                           "Zm/v", " Zg", "Zg\n",
                                           "Zh",       // leftover bits not zero
                                           "Zm9"));    // same, three characters

// --- verification ----------------------------------------------------------------------------

struct VerifyCase {
  // Also becomes the test's name, so it must be unique in the table and made of letters and
  // digits.
  std::string name;
  std::string token;
  std::string secret;
  // Evaluation time in Unix seconds, handed to JwsVerify in place of the clock.
  std::int64_t now;
  TJwsOutcome outcome;
  std::string failure;  // exact text; empty when valid
};

// GoogleTest prints parameters through this operator; otherwise a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const VerifyCase& c) { return os << c.name; }

// Failure texts are compared byte for byte, including each \r\n and the space before the full stop
// in the expiry line. Wherever a case is about one rule, the rest of its token is sound. The
// short-secret tokens, for instance, are signed with that same short secret, so their signature
// would match and the length check alone refuses them: 5 bytes are reported as 40bit, 31 bytes as
// 248bit.
std::vector<VerifyCase> VerifyCases() {
  // The signing secret is also 32 bytes, and verification uses kSecret32, so the key length passes
  // and the signature is what fails. The token is kept in a variable because the expected text
  // quotes its signature.
  const std::string wrongSig = MakeToken(R"({"alg":"HS256"})", R"({"a":1})", EVP_sha256(),
                                         "another secret of thirty-two b!!");
  // One second before kNow. The failure text repeats the payload as it was sent, so token and
  // expectation share this string.
  const std::string expiredPayload = R"({"sub":"x","exp":1699999999})";
  // Relative to kNow, nbf is 10 seconds past and exp 20 seconds past. The token is thus expired
  // and exp also lies before nbf, which must give two lines in that order, with none for nbf
  // itself.
  const std::string twoFailures = R"({"nbf":1699999990,"exp":1699999980})";
  // The time limits are inclusive: with now at 1700000000, an exp or nbf of 1700000000 passes,
  // while exp 1699999999 or nbf 1700000001 fails. In HeaderAlgChangedAfterSigning an HS384 header
  // is put before an HS256 payload and signature; the 48-byte secret satisfies HS384, so the
  // failure is the signature and not the key length. The RS256, ES256 and HS999 tokens carry a
  // correct HMAC-SHA256 under the configured secret, so accepting one would mean that the named
  // algorithm had been ignored.
  return {
      {"ValidHs256", Hs256(R"({"sub":"x","exp":1700000100})"), kSecret32, kNow,
       TJwsOutcome::Valid, ""},
      {"ExpEqualToNowAccepted", Hs256(R"({"exp":1700000000})"), kSecret32, kNow,
       TJwsOutcome::Valid, ""},
      {"ExpOneSecondAgoRefused", Hs256(expiredPayload), kSecret32, kNow, TJwsOutcome::Invalid,
       "JWT (claims: " + expiredPayload +
           ") rejected due to invalid claims.\r\nValidation errors:\r\n"
           "The JWT is no longer valid - the evaluation time [2023-11-14T22:13:20.000Z] is on or "
           "after the Expiration Time [exp=2023-11-14T22:13:19.000Z] claim value .\r\n"},
      {"FractionalExpCountsWholeSeconds", Hs256(R"({"exp":1700000000.9})"), kSecret32, kNow,
       TJwsOutcome::Valid, ""},
      {"NoExpNeverExpires", Hs256(R"({"sub":"x"})"), kSecret32, 4102444800, TJwsOutcome::Valid,
       ""},
      {"NbfNowAccepted", Hs256(R"({"nbf":1700000000})"), kSecret32, kNow, TJwsOutcome::Valid, ""},
      {"NbfInFuture", Hs256(R"({"nbf":1700000001})"), kSecret32, kNow, TJwsOutcome::Invalid,
       "JWT (claims: {\"nbf\":1700000001}) rejected due to invalid claims.\r\n"
       "Validation errors:\r\n"
       "The JWT is not yet valid - the evaluation time [2023-11-14T22:13:20.000Z] is before the "
       "Not Before [nbf=2023-11-14T22:13:21.000Z] claim time.\r\n"},
      {"ExpBeforeIat", Hs256(R"({"iat":1700000200,"exp":1700000100})"), kSecret32, kNow,
       TJwsOutcome::Invalid,
       "JWT (claims: {\"iat\":1700000200,\"exp\":1700000100}) rejected due to invalid claims.\r\n"
       "Validation errors:\r\n"
       "The Expiration Time [exp=2023-11-14T22:15:00.000Z] claim value is before the Issued At "
       "[iat=2023-11-14T22:16:40.000Z] claim value.\r\n"},
      {"EveryFailureGetsItsLine", Hs256(twoFailures), kSecret32, kNow, TJwsOutcome::Invalid,
       "JWT (claims: " + twoFailures +
           ") rejected due to invalid claims.\r\nValidation errors:\r\n"
           "The JWT is no longer valid - the evaluation time [2023-11-14T22:13:20.000Z] is on or "
           "after the Expiration Time [exp=2023-11-14T22:13:00.000Z] claim value .\r\n"
           "The Expiration Time [exp=2023-11-14T22:13:00.000Z] claim value is before the Not "
           "Before [nbf=2023-11-14T22:13:10.000Z] claim value.\r\n"},
      {"ExpNotANumber", Hs256(R"({"exp":"1700000100"})"), kSecret32, kNow, TJwsOutcome::Invalid,
       "JWT (claims: {\"exp\":\"1700000100\"}) rejected due to invalid claims.\r\n"
       "Validation errors:\r\n"
       "The Expiration Time (exp) claim value is not a number of seconds.\r\n"},
      {"Hs384WithLongSecret", MakeToken(R"({"alg":"HS384"})", R"({"a":1})", EVP_sha384(), kSecret48),
       kSecret48, kNow, TJwsOutcome::Valid, ""},
      {"Hs512WithLongSecret", MakeToken(R"({"alg":"HS512"})", R"({"a":1})", EVP_sha512(), kSecret64),
       kSecret64, kNow, TJwsOutcome::Valid, ""},
      {"Hs256ShortSecret", MakeToken(R"({"alg":"HS256"})", R"({"a":1})", EVP_sha256(), "short"),
       "short", kNow, TJwsOutcome::Invalid, "Key is too short (40bit), expected (256bit)"},
      {"Hs256OneByteShort",
       MakeToken(R"({"alg":"HS256"})", R"({"a":1})", EVP_sha256(), kSecret32.substr(1)),
       kSecret32.substr(1), kNow, TJwsOutcome::Invalid,
       "Key is too short (248bit), expected (256bit)"},
      {"Hs384SecretOfHs256Size",
       MakeToken(R"({"alg":"HS384"})", R"({"a":1})", EVP_sha384(), kSecret32), kSecret32, kNow,
       TJwsOutcome::Invalid, "Key is too short (256bit), expected (384bit)"},
      {"WrongSignature", wrongSig, kSecret32, kNow, TJwsOutcome::Invalid,
       "JWS signature is invalid: " + SignaturePart(wrongSig)},
      {"HeaderAlgChangedAfterSigning",
       Jws::Base64UrlEncode(R"({"alg":"HS384"})") + Hs256(R"({"a":1})").substr(
                                                        Hs256(R"({"a":1})").find('.')),
       kSecret48, kNow, TJwsOutcome::Invalid,
       "JWS signature is invalid: " + SignaturePart(Hs256(R"({"a":1})"))},
      {"AlgNone", Jws::Base64UrlEncode(R"({"alg":"none"})") + "." +
                      Jws::Base64UrlEncode(R"({"a":1})") + ".",
       kSecret32, kNow, TJwsOutcome::Invalid,
       "Unsigned tokens (JWS algorithm \"none\") are not accepted"},
      {"Rs256", MakeToken(R"({"alg":"RS256"})", R"({"a":1})"), kSecret32, kNow,
       TJwsOutcome::Invalid,
       "The JWS algorithm \"RS256\" needs a public key; the configured secret is not one"},
      {"Es256", MakeToken(R"({"alg":"ES256"})", R"({"a":1})"), kSecret32, kNow,
       TJwsOutcome::Invalid,
       "The JWS algorithm \"ES256\" needs a public key; the configured secret is not one"},
      {"UnknownAlg", MakeToken(R"({"alg":"HS999"})", R"({"a":1})"), kSecret32, kNow,
       TJwsOutcome::Invalid, "The JWS algorithm \"HS999\" is not supported"},
      {"CriticalExtension", MakeToken(R"({"alg":"HS256","crit":["b64"],"b64":false})", "{}"),
       kSecret32, kNow, TJwsOutcome::Invalid,
       "The JWS header lists critical extensions (\"crit\") that are not supported"},
      {"TwoParts", "eyJhbGciOiJIUzI1NiJ9.eyJhIjoxfQ", kSecret32, kNow, TJwsOutcome::Invalid,
       "Malformed Compact Serialization"},
      {"FourParts", Hs256("{}") + ".x", kSecret32, kNow, TJwsOutcome::Invalid,
       "Malformed Compact Serialization"},
      {"Empty", "", kSecret32, kNow, TJwsOutcome::Invalid, "Malformed Compact Serialization"},
      {"BadBase64InPayload", "eyJhbGciOiJIUzI1NiJ9.eyJh*IjoxfQ.AAAA", kSecret32, kNow,
       TJwsOutcome::Invalid, "Malformed Compact Serialization"},
      {"PaddedSignature", Hs256("{}") + "=", kSecret32, kNow, TJwsOutcome::Invalid,
       "Malformed Compact Serialization"},
      {"HeaderNotJson", MakeToken("alg=HS256", "{}"), kSecret32, kNow, TJwsOutcome::Invalid,
       "The JWS header is not a JSON object"},
      {"HeaderArray", MakeToken(R"(["HS256"])", "{}"), kSecret32, kNow, TJwsOutcome::Invalid,
       "The JWS header is not a JSON object"},
      {"HeaderWithoutAlg", MakeToken(R"({"typ":"JWT"})", "{}"), kSecret32, kNow,
       TJwsOutcome::Invalid, "The JWS header names no signature algorithm (\"alg\")"},
      {"AlgNotAString", MakeToken(R"({"alg":256})", "{}"), kSecret32, kNow, TJwsOutcome::Invalid,
       "The JWS header names no signature algorithm (\"alg\")"},
      {"SignedPayloadNotJson", Hs256("not json"), kSecret32, kNow, TJwsOutcome::Invalid,
       "The JWT payload is not a JSON object"},
      {"SignedPayloadArray", Hs256("[1,2]"), kSecret32, kNow, TJwsOutcome::Invalid,
       "The JWT payload is not a JSON object"},
  };
}

class JwsVerifyTable : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(JwsVerifyTable, OutcomeAndText) {
  const auto& c = GetParam();
  const auto r = Jws::JwsVerify(c.token, c.secret, c.now);
  EXPECT_EQ(r.Outcome, c.outcome);
  EXPECT_EQ(r.Failure, c.failure);
  // A refused token must hand out no claims, even where its payload was parsed and quoted in the
  // failure text.
  if (c.outcome != TJwsOutcome::Valid) {
    EXPECT_TRUE(r.Claims.empty());
  }
}

// The generator names each test after its case, so that one can be run by filter instead of by
// index.
INSTANTIATE_TEST_SUITE_P(Cases, JwsVerifyTable, ::testing::ValuesIn(VerifyCases()),
                         [](const auto& info) { return info.param.name; });

// The keys are deliberately not alphabetical: a container that sorts them would return a, m, z.
// The serialised form also shows that "1" stays a string and 2 a number.
TEST(JwsVerify, ClaimsKeepPayloadOrderAndValues) {
  const auto r = Jws::JwsVerify(Hs256(R"({"z":"1","a":2,"m":{"n":[true]}})"), kSecret32, kNow);
  ASSERT_TRUE(r.IsValid()) << r.Failure;
  std::vector<std::string> keys;
  for (const auto& m : r.Claims) keys.emplace_back(m.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("z", "a", "m"));
  EXPECT_EQ(boost::json::serialize(r.Claims), R"({"z":"1","a":2,"m":{"n":[true]}})");
}

// Per-thread contexts remember the last key: a new secret must not be verified with the old.
TEST(JwsVerify, SwitchingSecretsOnOneThread) {
  // Exactly 32 bytes like kSecret32, so remembering a key by its length would not tell the two
  // apart.
  const std::string other = "a different secret, also 32 byte";
  const std::string byDefault = Hs256("{}");
  const std::string byOther = MakeToken(R"({"alg":"HS256"})", "{}", EVP_sha256(), other);
  // The order of these calls is the test. The first loads one key, the second replaces it, the
  // third must still refuse the first token under the new key, and the fourth has to switch back.
  EXPECT_TRUE(Jws::JwsVerify(byDefault, kSecret32, kNow).IsValid());
  EXPECT_TRUE(Jws::JwsVerify(byOther, other, kNow).IsValid());
  EXPECT_FALSE(Jws::JwsVerify(byDefault, other, kNow).IsValid());
  EXPECT_TRUE(Jws::JwsVerify(byDefault, kSecret32, kNow).IsValid());
  // A longer secret sharing the cached one as a prefix is a different key.
  EXPECT_FALSE(Jws::JwsVerify(byDefault, kSecret32 + "x", kNow).IsValid());
}

// Workers check tokens of different secrets at once; no thread may see another's key.
TEST(JwsVerify, ThreadsWithTheirOwnSecrets) {
  constexpr int kThreads = 8;
  std::vector<std::string> secrets, tokens;
  for (int t = 0; t < kThreads; ++t) {
    // The secrets are 33 bytes long and differ in the last one alone, so a key comparison that
    // stops early would mix them up.
    secrets.push_back(kSecret32 + std::to_string(t));
    tokens.push_back(MakeToken(R"({"alg":"HS256"})", "{}", EVP_sha256(), secrets.back()));
  }
  // Workers count errors here instead of asserting, and the main thread checks the total after
  // joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The vectors and the counter are
    // captured by reference, and stay alive because the threads are joined before the function
    // ends.
    workers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Each round checks both directions: the thread's own token must pass, its neighbour's
        // must fail. The modulo wraps the last thread, 7, to token 0. A key leaking between
        // threads would upset one of the two.
        if (!Jws::JwsVerify(tokens[t], secrets[t], kNow).IsValid()) ++wrong;
        if (Jws::JwsVerify(tokens[(t + 1) % kThreads], secrets[t], kNow).IsValid()) ++wrong;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Outsized tokens use the same path; their text must survive the scratch buffers being freed.
TEST(JwsVerify, LargeTokenTwice) {
  const std::string big(40000, 'x');
  const std::string payload = R"({"exp":1699999999,"big":")" + big + R"("})";
  // The second round verifies the same text again after the first result is gone, so buffers left
  // in a bad state by the first call would show.
  for (int i = 0; i < 2; ++i) {
    const auto r = Jws::JwsVerify(Hs256(payload), kSecret32, kNow);
    EXPECT_EQ(r.Outcome, TJwsOutcome::Invalid);
    EXPECT_NE(r.Failure.find(big), std::string::npos);
  }
  // At kNow - 1 the time equals exp, so the same large token is valid and the successful path is
  // covered as well.
  EXPECT_TRUE(Jws::JwsVerify(Hs256(payload), kSecret32, kNow - 1).IsValid());
}

// --- ASCII JSON strings ----------------------------------------------------------------------

struct EscapeCase {
  std::string name;
  std::string input;
  std::string json;
};

std::ostream& operator<<(std::ostream& os, const EscapeCase& c) { return os << c.name; }

class AsciiJsonString : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(AsciiJsonString, Writes) {
  std::string out;
  // The function appends to out and writes the surrounding quotes itself, which is why the
  // expected texts include them.
  Jws::AppendAsciiJsonString(out, GetParam().input);
  EXPECT_EQ(out, GetParam().json);
  // The unsigned type keeps bytes from 0x80 up positive for the comparison. DEL, 0x7f, is within
  // the range and is passed through unescaped.
  for (unsigned char ch : out) EXPECT_TRUE(ch >= 0x20 && ch < 0x80);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsciiJsonString,
    ::testing::Values(
        EscapeCase{"Plain", "Ann Smith/42~\x7f", "\"Ann Smith/42~\x7f\""},
        EscapeCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        EscapeCase{"ControlCharacters", std::string("\x01\n\t\x1f\0", 5),
                   R"("\u0001\u000a\u0009\u001f\u0000")"},
        EscapeCase{"TwoByte", "Zo\xc3\xab", R"("Zo\u00eb")"},
        EscapeCase{"ThreeByte", "\xe2\x82\xac\xef\xbf\xbf", R"("\u20ac\uffff")"},
        EscapeCase{"EmojiAsSurrogatePair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        EscapeCase{"HighestCodePoint", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
        EscapeCase{"StrayContinuation", "a\x80z", R"("a\ufffdz")"},
        EscapeCase{"InvalidLead", "\xff\xc0", R"("\ufffd\ufffd")"},
        EscapeCase{"TruncatedAtEnd", "a\xe2\x82", R"("a\ufffd")"},
        EscapeCase{"TruncatedBeforeAscii", "\xf0\x9f\x98z", R"("\ufffdz")"},
        EscapeCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"AboveUnicode", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}),
    [](const auto& info) { return info.param.name; });

// Whatever valid UTF-8 goes in comes back out of a JSON parser unchanged.
TEST(AsciiJsonString, ValidUtf8RoundTripsThroughJsonParser) {
  // Mixes two-, three- and four-byte characters. f0 90 80 80 is U+10000, the lowest code point
  // that needs a surrogate pair.
  const std::string text =
      "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x90\x80\x80 \xf0\x9f\x98\x80\r\n\"\\ \x7f";
  std::string out;
  Jws::AppendAsciiJsonString(out, text);
  EXPECT_EQ(boost::json::parse(out).as_string(), text);
}

// --- login token -----------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kUserClaims = {
    {"user_id", "U000001"},       {"user_name", "zoe"},
    {"user_fullname", "Zo\xc3\xab \xf0\x9f\x98\x80"},
    {"user_status", "ACTIVE"},    {"user_email", "zoe@example.org"},
    {"user_access_level", "3"},   {"task_rights", "-1"},
    {"user_perspective_id", ""},  {"first_name", "Zo\xc3\xab"},
    {"last_name", "Line\nBreak"},
};

// Index 0 is the header, 1 the payload and 2 the signature. The index must stay below 3: past the
// last dot, npos + 1 wraps to 0 and the header would be returned again.
std::string DecodedPart(const std::string& token, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  // For the last part find returns npos, and substr cuts the huge length down to what is left.
  const std::size_t end = token.find('.', start);
  // value() throws when the part is not base64url, which fails the calling test.
  return Jws::Base64UrlDecode(token.substr(start, end - start)).value();
}

TEST(LoginToken, HeaderAndPayloadAreExactAscii) {
  const std::string token = Jws::BuildLoginToken(kUserClaims, kNow, kSecret32);
  EXPECT_EQ(DecodedPart(token, 0), R"({"typ":"JWT","alg":"HS256"})");
  const std::string payload = DecodedPart(token, 1);
  // The jti differs in each token, so it is read from the payload and spliced into the expected
  // text. Everything else is fixed: exp is kNow + 86400, the user claims follow in the order
  // given, and numbers such as "3" and "-1" stay strings.
  const std::string jti = boost::json::parse(payload).at("jti").as_string().c_str();
  EXPECT_EQ(payload,
            R"({"jti":")" + jti +
                R"(","iat":1700000000,"exp":1700086400,"user_id":"U000001","user_name":"zoe",)"
                R"("user_fullname":"Zo\u00eb \ud83d\ude00","user_status":"ACTIVE",)"
                R"("user_email":"zoe@example.org","user_access_level":"3","task_rights":"-1",)"
                R"("user_perspective_id":"","first_name":"Zo\u00eb","last_name":"Line\u000aBreak"})");
}

TEST(LoginToken, VerifiesUntilExpiryWithClaimsIntact) {
  const std::string token = Jws::BuildLoginToken(kUserClaims, kNow, kSecret32);
  // The latest second at which the token is still valid, since now may equal exp. One second more
  // is refused at the end of the test.
  const auto r = Jws::JwsVerify(token, kSecret32, kNow + Jws::LoginTokenLifetimeSeconds);
  ASSERT_TRUE(r.IsValid()) << r.Failure;
  EXPECT_EQ(r.Claims.at("exp").as_int64() - r.Claims.at("iat").as_int64(), 86400);
  // The three extra members are jti, iat and exp. This must be an ASSERT, because the loop below
  // advances an iterator in step with kUserClaims and would run past the end of a shorter object.
  ASSERT_EQ(r.Claims.size(), 3 + kUserClaims.size());
  // Skips the three members that precede the user's claims; the claims are then compared by
  // position as well as by value.
  auto it = r.Claims.begin() + 3;
  for (const auto& [name, value] : kUserClaims) {
    EXPECT_EQ(it->key(), name);
    EXPECT_EQ(it->value().as_string(), value);
    ++it;
  }
  EXPECT_FALSE(Jws::JwsVerify(token, kSecret32, kNow + Jws::LoginTokenLifetimeSeconds + 1)
                   .IsValid());
}

// The issuing side has no minimum key length; only the check refuses short keys.
TEST(LoginToken, ShortAndEmptySecretsStillSign) {
  for (const std::string secret : {"", "short"}) {
    const std::string token = Jws::BuildLoginToken(kUserClaims, kNow, secret);
    // All before the last dot is the signed input. The HMAC is recomputed here because JwsVerify
    // refuses a secret this short and could not confirm the signature.
    const std::string input = token.substr(0, token.rfind('.'));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    EXPECT_EQ(SignaturePart(token),
              Jws::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len)));
  }
}

TEST(LoginToken, JtiIsFreshVersion4Uuid) {
  // The fixed 4 is the UUID version, and 8, 9, a or b are the digits whose top two bits are 10,
  // the standard variant.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // Claims, time and secret are the same in each round, so nothing but fresh randomness can make
    // the identifiers differ.
    const std::string token = Jws::BuildLoginToken(kUserClaims, kNow, kSecret32);
    const std::string jti =
        boost::json::parse(DecodedPart(token, 1)).at("jti").as_string().c_str();
    EXPECT_TRUE(std::regex_match(jti, uuid)) << jti;
    seen.insert(jti);
  }
  // The set drops duplicates, so a single repeated jti would leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

// --- ISO 8601 ----------------------------------------------------------------------------------

TEST(UnixSecondsToIso8601, Table) {
  // -1 must fall back to the last second of 1969 and not round towards zero. 2000 is a leap year
  // although it is divisible by 100, hence its 29 February. 253402300799 is the last second with a
  // four-digit year; one more is returned as the plain number.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.000Z"},
      {kNow, "2023-11-14T22:13:20.000Z"},
      {951782400, "2000-02-29T00:00:00.000Z"},
      {-62135596800, "0001-01-01T00:00:00.000Z"},
      {253402300799, "9999-12-31T23:59:59.000Z"},
      {253402300800, "253402300800"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(Jws::UnixSecondsToIso8601(seconds), text);
}

}  // namespace
