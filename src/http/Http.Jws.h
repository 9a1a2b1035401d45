// JSON Web Signatures in compact serialization: the HMAC tokens the auth server issues and the
// api server checks. Pure functions over bytes; the crypto itself is OpenSSL's.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Jws {

// base64url (RFC 4648 section 5) without "=" padding.
std::string Base64UrlEncode(std::string_view bytes);
// Strict: padding, white space and characters outside the alphabet are refused, and so are
// leftover bits that are not zero, so one byte string has exactly one accepted encoding.
std::optional<std::string> Base64UrlDecode(std::string_view text);

enum class TJwsOutcome {
  Valid,          // signature and time claims hold; Claims is filled
  Invalid,        // the token is refused; Failure says why (answered as 401)
  InternalError,  // the check itself failed (crypto library); Failure says what (500)
};

struct TJwsResult {
  TJwsOutcome Outcome = TJwsOutcome::Invalid;
  boost::json::object Claims;  // the payload's members, in their order
  std::string Failure;
  // Refused only because the secret did not make the signature (another secret might have).
  bool SignatureMismatch = false;

  bool IsValid() const { return Outcome == TJwsOutcome::Valid; }
};

// Checks a compact token against an HMAC secret at the given Unix time (whole seconds, no
// clock allowance). Absent time claims are not checked; "aud", "iss", "sub", "jti" never are.
TJwsResult JwsVerify(std::string_view token, std::string_view secret, std::int64_t nowUnixSeconds);

// Signs the two JSON texts with HMAC-SHA256 and returns header.payload.signature.
// Throws std::runtime_error when the crypto library fails.
std::string JwsSignHS256(std::string_view headerJson, std::string_view payloadJson,
                         std::string_view secret);

// Appends text as a JSON string literal in plain ASCII: quote and backslash escaped, code
// points below U+0020 and above U+007F as \u escapes (surrogate pairs above U+FFFF).
// Invalid UTF-8 (stray continuation bytes, overlong forms, surrogates, truncated sequences)
// is written as U+FFFD, one per maximal invalid subsequence, so the output always stays
// valid JSON and never carries raw bytes above 0x7F.
void AppendAsciiJsonString(std::string& out, std::string_view utf8);

// A random version 4 UUID, lower-case 8-4-4-4-12. Throws std::runtime_error when no random
// bytes are available.
std::string NewUuidV4();

inline constexpr std::int64_t LoginTokenLifetimeSeconds = 86400;

// The login token: header {"typ":"JWT","alg":"HS256"}, payload "jti" (fresh UUID), "iat",
// "exp" = iat + 86400, then the user claims in the given order, all as JSON strings.
std::string BuildLoginToken(const std::vector<std::pair<std::string, std::string>>& userClaims,
                            std::int64_t iat, std::string_view secret);

// "2026-12-20T01:28:49.000Z"; seconds outside years 0001-9999 are written as plain numbers.
std::string UnixSecondsToIso8601(std::int64_t seconds);

}  // namespace Jws
