/*
 * Text helpers for URLs, headers, JSON, messages and dates, each working on its arguments alone
 * with no shared mutable state. ParseBaseUrl splits its path through DecodedPathSegments, which
 * decodes each piece with PercentDecode. AppendJsonString sizes the output for WriteJsonString,
 * which takes escapes from a table built at compile time and checks other bytes with
 * NextUtf8Sequence. AppendVary relies on VaryNames to avoid naming a header twice.
 */
#include "http/Http.Util.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "common/Common.DateTime.h"

namespace {

// 0: copy as is; 'u': \u00XX; otherwise the letter after the backslash.
constexpr std::array<char, 256> MakeEscapeTable() {
  std::array<char, 256> t{};
  // The general form for control characters goes in first; the assignments below overwrite those
  // that have a short escape.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = MakeEscapeTable();

}  // namespace

std::string JoinServerUrl(const std::string& ABaseUrl, const std::string& ASegment) {
  std::string url = ABaseUrl;
  if (url.empty() || url.back() != '/') url += '/';
  return url + ASegment;
}

std::string PercentDecode(std::string_view AEncoded) {
  // Nothing to decode, and nothing that could be malformed.
  if (AEncoded.find('%') == std::string_view::npos) return std::string(AEncoded);
  auto pct = boost::urls::make_pct_string_view(AEncoded);
  // A malformed escape leaves the entire text undecoded, so "%41%zz" comes back unchanged rather
  // than as "A%zz".
  if (!pct) return std::string(AEncoded);
  return pct->decode();
}

bool IsSoundHostValue(std::string_view AValue) {
  // Almost every request names a host or IPv4 address, perhaps with a port: that form needs
  // no grammar, which costs a few per cent of a small file's answer.
  const std::size_t colon = AValue.find(':');
  const std::string_view host = AValue.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : AValue.substr(colon + 1);
  const auto nameChar = [](char c) { return AsciiIsAlnum(c) || c == '.' || c == '-'; };
  // An empty port passes all_of, so "host:" is accepted here. A bracketed IPv6 address such as
  // "[::1]:8080" fails on its bracket and goes on to the grammar below.
  if (!host.empty() && std::all_of(host.begin(), host.end(), nameChar) &&
      std::all_of(port.begin(), port.end(), AsciiIsDigit))
    return true;
  const auto authority = boost::urls::parse_authority(AValue);
  return authority && !authority->has_userinfo() && !authority->encoded_host().empty();
}

std::vector<std::string> DecodedPathSegments(std::string_view ARawPath) {
  std::vector<std::string> segments;
  segments.reserve(8);
  std::size_t pos = 0;
  while (pos <= ARawPath.size()) {
    std::size_t slash = ARawPath.find('/', pos);
    if (slash == std::string_view::npos) slash = ARawPath.size();
    // Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb//c"
    // gives "a/b" and "c". Empty pieces from doubled, leading or trailing slashes are dropped.
    if (slash > pos) segments.push_back(PercentDecode(ARawPath.substr(pos, slash - pos)));
    pos = slash + 1;
  }
  return segments;
}

// Accepts only absolute http and https URLs with a host, and throws std::invalid_argument quoting
// the URL for anything else. Host and Path keep their percent-encoding; only Segments is decoded.
TBaseUrl ParseBaseUrl(std::string_view AUrl) {
  auto parsed = boost::urls::parse_absolute_uri(AUrl);
  if (!parsed) throw std::invalid_argument("Malformed URL \"" + std::string(AUrl) + "\"");
  const boost::urls::url_view& url = *parsed;
  TBaseUrl result;
  result.Scheme = AsciiLower(url.scheme());
  if (result.Scheme != "http" && result.Scheme != "https")
    throw std::invalid_argument("Unsupported scheme in URL \"" + std::string(AUrl) + "\"");
  if (!url.has_authority() || url.encoded_host().empty())
    throw std::invalid_argument("No host in URL \"" + std::string(AUrl) + "\"");
  result.Host = std::string(url.encoded_host());
  if (url.has_port()) {
    const std::string_view port = url.port();
    unsigned long value = 0;
    auto parsedPort = std::from_chars(port.data(), port.data() + port.size(), value);
    // The value is read into a wider type and checked before it is narrowed; otherwise 70000 would
    // turn into port 4464. A colon with no digits after it is an error, not a request for the
    // default port.
    if (port.empty() || parsedPort.ec != std::errc() || parsedPort.ptr != port.data() + port.size() ||
        value > 65535)
      throw std::invalid_argument("Bad port in URL \"" + std::string(AUrl) + "\"");
    result.Port = static_cast<std::uint16_t>(value);
  } else {
    result.Port = result.Scheme == "https" ? 443 : 80;
  }
  result.Path = std::string(url.encoded_path());
  result.Segments = DecodedPathSegments(result.Path);
  return result;
}

// Writes the quoted string at d and returns the position after the closing quote, with no
// terminating zero. The caller must provide s.size() * 6 + 2 bytes, as one control character grows
// to six.
char* WriteJsonString(char* d, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *d++ = '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x80) {
      // Malformed UTF-8 is replaced by U+FFFD so that the output stays valid. The sequence length
      // is at least 1 even then, which keeps the loop moving.
      const TUtf8Sequence sequence = NextUtf8Sequence(s.substr(i));
      if (sequence.Valid)
        std::memcpy(d, s.data() + i, sequence.Length);
      else
        std::memcpy(d, "\xEF\xBF\xBD", 3);
      d += sequence.Valid ? sequence.Length : 3;
      i += sequence.Length;
      continue;
    }
    const char e = kEscape[u];
    if (e == 0) {
      *d++ = s[i];
    } else if (e == 'u') {
      d[0] = '\\';
      d[1] = 'u';
      d[2] = '0';
      d[3] = '0';
      d[4] = kHex[u >> 4];
      d[5] = kHex[u & 15];
      d += 6;
    } else {
      d[0] = '\\';
      d[1] = e;
      d += 2;
    }
    ++i;
  }
  *d++ = '"';
  return d;
}

void AppendJsonString(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  // Grows to the worst case, then cuts back to what was written: "ab" plus a newline gets 20 bytes
  // and uses 6. s must not point into out, because the resize may move its storage.
  out.resize(start + s.size() * 6 + 2);
  out.resize(static_cast<std::size_t>(WriteJsonString(out.data() + start, s) - out.data()));
}

bool VaryNames(std::string_view vary, std::string_view token) {
  const std::string_view trimmed = TrimControls(vary);
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    std::size_t comma = trimmed.find(',', pos);
    if (comma == std::string_view::npos) comma = trimmed.size();
    // Whole names are compared, so "Accept" is not found in "Accept-Encoding". A "*" has no
    // special meaning here; AppendVary handles it.
    if (IEquals(TrimControls(trimmed.substr(pos, comma - pos)), token)) return true;
    pos = comma + 1;
  }
  return false;
}

std::string AppendVary(std::string_view current, std::string_view token) {
  const std::string_view trimmed = TrimControls(current);
  if (trimmed.empty()) return std::string(token);
  // "*" already covers every header, so adding a name would gain nothing.
  if (trimmed == "*" || VaryNames(trimmed, token)) return std::string(current);
  return std::string(current) + "," + std::string(token);
}

// Replaces %s and %d, both inserting the argument text as it is, and %N:s or %N:d with a
// zero-based index; %% gives one percent sign. After an explicit index, plain placeholders
// continue from the one following it: "%1:s %s %0:d" with a, b, c gives "b c a".
std::string FormatIndexed(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 64);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out.push_back(format[i]);
      continue;
    }
    if (format[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t index = next;
    std::size_t digitsEnd = j;
    while (digitsEnd < format.size() && AsciiIsDigit(format[digitsEnd])) ++digitsEnd;
    if (digitsEnd > j && digitsEnd < format.size() && format[digitsEnd] == ':') {
      index = static_cast<std::size_t>(std::stoul(std::string(format.substr(j, digitsEnd - j))));
      j = digitsEnd + 1;
    }
    if (j < format.size() && (format[j] == 's' || format[j] == 'd')) {
      // A placeholder without an argument inserts nothing, but still advances the count.
      if (index < args.size()) out += args[index];
      next = index + 1;
      i = j;
    } else {
      // Not a placeholder: only the percent sign is copied here, and the loop then copies the
      // characters after it as ordinary text.
      out.push_back('%');
    }
  }
  return out;
}

// The text must not be empty, as the first byte is read unchecked. E2 82 AC yields length 3 and
// U+20AC.
TUtf8Sequence NextUtf8Sequence(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char c = s[0];
  if (c < 0x80) return {1, true, c};
  // The lead byte decides the length and the range of the second byte, which rules out
  // overlong forms, surrogates and code points above U+10FFFF.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0xFFFD};
  }
  std::size_t k = 1;
  for (; k <= need && k < text.size(); ++k) {
    const unsigned char b = s[k];
    if (b < lo || b > hi) break;
    cp = (cp << 6) | (b & 0x3F);
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    lo = 0x80, hi = 0xBF;
  }
  // A truncated or broken sequence reports the bytes that fitted so far, without the offending
  // one: E2 82 41 gives length 2, and 41 is then read afresh as "A".
  if (k <= need) return {k, false, 0xFFFD};
  return {need + 1, true, cp};
}

std::string HttpDate(std::int64_t AUnixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every file answer carries one: plain arithmetic instead of gmtime_r and snprintf, which
  // take a lock and parse a format each time.
  std::int64_t days = AUnixSeconds / 86400;
  std::int64_t second = AUnixSeconds % 86400;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 gives day 0 and second -1,
  // corrected to day -1 and 86399, which is 23:59:59 on 31 Dec 1969.
  if (second < 0) {
    second += 86400;
    --days;
  }
  // ISO numbers Sunday as 7; the remainder moves it to index 0 of kDays.
  const int weekday = DateTimeDetail::IsoWeekdayFromDays(days) % 7;  // Sunday first
  const auto [year, month, day] = DateTimeDetail::CivilFromDays(days);

  std::string text;
  text.reserve(29);
  auto two = [&](int value) {
    text.push_back(static_cast<char>('0' + value / 10));
    text.push_back(static_cast<char>('0' + value % 10));
  };
  text.append(kDays[weekday]).append(", ");
  two(day);
  text.push_back(' ');
  text.append(kMonths[month - 1]).push_back(' ');
  // The two-digit writer only suits values from 0 to 99, so years outside four digits take the
  // slower route.
  if (year >= 0 && year <= 9999) {
    two(static_cast<int>(year / 100));
    two(static_cast<int>(year % 100));
  } else {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%.4lld", static_cast<long long>(year));
    text.append(digits);
  }
  text.push_back(' ');
  two(static_cast<int>(second / 3600));
  text.push_back(':');
  two(static_cast<int>(second / 60 % 60));
  text.push_back(':');
  two(static_cast<int>(second % 60));
  text.append(" GMT");
  return text;
}
