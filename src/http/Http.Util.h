// Small text helpers shared by the HTTP stages and the server modules.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Common.Ascii.h"

// The base URL of a server module: "/" appended when it does not end with one, then the segment.
std::string JoinServerUrl(const std::string& ABaseUrl, const std::string& ASegment);

// Calls fn with each element of a comma-separated header list, blanks around it removed and
// empty elements skipped.
template <class Fn>
void ForEachListElement(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    std::string_view element = list.substr(0, comma);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    if (!element.empty()) fn(element);
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
}

// The UTF-8 sequence at the start of a non-empty text. An invalid one (stray continuation byte,
// overlong form, surrogate, above U+10FFFF, cut short) is its maximal invalid subsequence,
// which stands for one U+FFFD.
struct TUtf8Sequence {
  std::size_t Length;
  bool Valid;
  std::uint32_t CodePoint;
};
TUtf8Sequence NextUtf8Sequence(std::string_view text);

// Quoted and escaped for JSON: \" \\ \b \t \n \f \r, other controls as \u00XX, the rest as is,
// except that invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence.
void AppendJsonString(std::string& out, std::string_view AValue);
// The same written at d, which has room for AValue.size() * 6 + 2 bytes; returns the end.
char* WriteJsonString(char* d, std::string_view AValue);

// A base URL split into what the listener needs. The port is 80 for http and 443 for https
// when none is given; 0 asks for any free port.
struct TBaseUrl {
  std::string Scheme;
  std::string Host;
  std::uint16_t Port = 0;
  std::string Path;                       // as written, percent-encoded
  std::vector<std::string> Segments;      // decoded, empty ones dropped
};
// Throws std::invalid_argument with a readable message for a malformed URL.
TBaseUrl ParseBaseUrl(std::string_view AUrl);

// Decoded path segments of a raw (percent-encoded) path, empty segments dropped. A segment
// that does not decode cleanly is kept as written.
std::vector<std::string> DecodedPathSegments(std::string_view ARawPath);

// Decodes a percent-encoded path or query; malformed escapes are kept as written.
std::string PercentDecode(std::string_view AEncoded);

// Whether a Host header's value is a host with an optional port and nothing else (no user
// name, no path), as RFC 3986's authority without userinfo; an empty host is not.
bool IsSoundHostValue(std::string_view AValue);

// Whether a "Vary" header names the token, in any letter case.
bool VaryNames(std::string_view vary, std::string_view token);
// The value of a "Vary" header after adding a token: unchanged when it is "*" or already names
// the token; otherwise comma-joined without space.
std::string AppendVary(std::string_view current, std::string_view token);

// An HTTP-date in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"); English names whatever
// the process's locale.
std::string HttpDate(std::int64_t AUnixSeconds);

// Fills "%s" (next argument) and "%N:s" (argument N) placeholders; "%%" is a percent sign.
// Placeholders naming a missing argument become empty.
std::string FormatIndexed(std::string_view format, const std::vector<std::string>& args);
