/*
 * Writes values as JSON text and reads parsed Boost.JSON values into typed fields. TJsonWriter
 * works directly in its output string: a method reserves the longest text it could need, writes
 * through the raw pointer and then sets FPos to the end of what it wrote. Separate and Close place
 * commas and indentation from FFirst and FDepth, and Value drives them recursively for a whole
 * tree. In the other direction the ReadField overloads check a value's kind and throw EInvalidJson
 * with the place, spelled out from a TJsonPath.
 */
#include "http/Http.Json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json/serialize.hpp>

#include "http/Http.Util.h"

namespace {

// Writes the last two digits of v and returns the position after them. A negative v would give
// characters that are not digits.
char* Two(char* d, int v) {
  d[0] = static_cast<char>('0' + v / 10 % 10);
  d[1] = static_cast<char>('0' + v % 10);
  return d + 2;
}

char* WriteTime(char* d, const TDateTimeParts& p) {
  d = Two(d, p.Hour);
  *d++ = ':';
  d = Two(d, p.Minute);
  if (p.Second == 0 && p.Millisecond == 0) return d;
  *d++ = ':';
  d = Two(d, p.Second);
  if (p.Millisecond == 0) return d;
  *d++ = '.';
  *d++ = static_cast<char>('0' + p.Millisecond / 100);
  return Two(d, p.Millisecond % 100);
}

// At most 24 characters ("-YYYY-MM-DDTHH:MM:SS.mmm").
char* WriteIsoDateTime(char* d, TDateTime AValue) {
  const TDateTimeParts p = DecodeDateTime(AValue);
  const bool midnight = p.Hour == 0 && p.Minute == 0 && p.Second == 0 && p.Millisecond == 0;
  const bool originDay = p.Year == 1899 && p.Month == 12 && p.Day == 30;
  // On the origin day the value is a time alone. Midnight of that day is the exception and comes
  // out as "1899-12-30".
  if (originDay && !midnight) return WriteTime(d, p);
  int y = p.Year;
  // The sign is written first and the year made positive, because Two cannot take a negative
  // number.
  if (y < 0) {
    *d++ = '-';
    y = -y;
  }
  d = Two(d, y / 100);
  d = Two(d, y % 100);
  *d++ = '-';
  d = Two(d, p.Month);
  *d++ = '-';
  d = Two(d, p.Day);
  if (midnight) return d;
  *d++ = 'T';
  return WriteTime(d, p);
}

// 0: copy as is; 'u': \u00XX; otherwise the letter after the backslash.
constexpr std::array<char, 256> MakeEscapeTable() {
  std::array<char, 256> t{};
  // All control characters get the long form first; the letters below then replace it for those
  // that have a short escape, so this loop has to come first.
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

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::array: return "an array";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}

// Sets out only on success. An int64 or uint64 is range-checked before it is narrowed, and the
// unsigned case needs no lower limit.
bool ReadInt32(const boost::json::value& v, std::int32_t& out) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_int64()) {
    const auto i = v.get_int64();
    if (i < lo || i > hi) return false;
    out = static_cast<std::int32_t>(i);
    return true;
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(hi)) return false;
    out = static_cast<std::int32_t>(v.get_uint64());
    return true;
  }
  if (v.is_double()) {  // 5.0 is an integer too; 5.5 is not
    const double d = v.get_double();
    // NaN fails the first comparison, as it equals nothing, and infinity fails the range. Both
    // tests come before the cast, which is undefined for a double that does not fit.
    if (d != std::trunc(d) || d < lo || d > hi) return false;
    out = static_cast<std::int32_t>(d);
    return true;
  }
  return false;
}

// Takes exactly n digits, with no sign or space allowed, and checks the length itself, so callers
// may pass a position beyond the end.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) throw std::invalid_argument("date-time too short");
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') throw std::invalid_argument("digit expected in date-time");
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "HH:MM[:SS[.mmm]]" from pos to the end.
void ParseTime(std::string_view s, std::size_t pos, TDateTimeParts& p) {
  p.Hour = Digits(s, pos, 2);
  // Digits has only shown that two characters exist, so the length is tested before the third is
  // read.
  if (pos + 2 >= s.size() || s[pos + 2] != ':') throw std::invalid_argument("':' expected in time");
  p.Minute = Digits(s, pos + 3, 2);
  pos += 5;
  if (pos < s.size()) {
    if (s[pos] != ':') throw std::invalid_argument("':' expected in time");
    p.Second = Digits(s, pos + 1, 2);
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != '.') throw std::invalid_argument("'.' expected in time");
      // Milliseconds need all three digits: ".500" is accepted, ".5" is not.
      p.Millisecond = Digits(s, pos + 1, 3);
      pos += 4;
    }
  }
  if (pos != s.size()) throw std::invalid_argument("unexpected text after time");
  // The second 60 of a leap second is refused as well.
  if (p.Hour > 23 || p.Minute > 59 || p.Second > 59) throw std::invalid_argument("time out of range");
}

}  // namespace

void AppendIsoDateTime(std::string& out, TDateTime AValue) {
  char buf[32];
  out.append(buf, WriteIsoDateTime(buf, AValue));
}

std::string FormatIsoDateTime(TDateTime AValue) {
  std::string out;
  AppendIsoDateTime(out, AValue);
  return out;
}

TDateTime ParseIsoDateTime(std::string_view s) {
  TDateTimeParts p;
  // A colon in third place can only be a time, because a date has four digits of year there.
  if (s.size() >= 3 && s[2] == ':') {  // time alone, on the origin day
    ParseTime(s, 0, p);
    return EncodeDateTime(p);
  }
  p.Year = Digits(s, 0, 4);
  // The size test comes first, so that reading positions 4 and 7 stays inside the text.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') throw std::invalid_argument("YYYY-MM-DD expected");
  p.Month = Digits(s, 5, 2);
  p.Day = Digits(s, 8, 2);
  if (p.Month < 1 || p.Month > 12 || p.Day < 1 || p.Day > 31) throw std::invalid_argument("date out of range");
  if (s.size() > 10) {
    if (s[10] != 'T' && s[10] != ' ') throw std::invalid_argument("'T' expected after the date");
    ParseTime(s, 11, p);
  }
  return EncodeDateTime(p);
}

void AppendJsonDouble(std::string& out, double AValue) {
  // JSON has no notation for NaN or infinity, so both become null.
  if (!std::isfinite(AValue)) {
    out.append("null", 4);
    return;
  }
  char buf[32];
  // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 is written as 0.3. The
  // longest result has 22 characters, which fits the buffer, and to_chars ignores the locale.
  const auto r = std::to_chars(buf, buf + sizeof buf, AValue, std::chars_format::general, 15);
  out.append(buf, r.ptr);
}

namespace {

// Writes s quoted and escaped at d, which has room for s.size() * 6 + 2 bytes; returns the end.
// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence, so the text stays JSON.
char* WriteJsonString(char* d, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *d++ = '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x80) {
      // The replacement character takes three bytes, which fits even when the invalid sequence is
      // a single byte, as six were reserved for each.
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

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  // Makes room for the worst case, six characters for every byte plus two quotes, then cuts back
  // to what was written. An "a" and a newline reserve 14 and use 5. The resize may move the
  // string, so s must not point into out.
  out.resize(start + s.size() * 6 + 2);
  out.resize(static_cast<std::size_t>(WriteJsonString(out.data() + start, s) - out.data()));
}

// Doubles until n bytes are free after FPos. With FCap 4096, FPos 4000 and n 5000, 8192 leaves
// only 4192, so the size becomes 16384.
void TJsonWriter::Grow(std::size_t n) {
  // A reused string already has room: take all of it at once.
  std::size_t size = FCap < 4096 ? 4096 : FCap * 2;
  while (size - FPos < n) size *= 2;
  FOut.resize(std::max(size, FOut.capacity()));
  // The resize may have moved the text, so a pointer from an earlier Reserve must not be used
  // after this.
  Sync();
}

void TJsonWriter::String(std::string_view s) {
  FPos = static_cast<std::size_t>(WriteJsonString(Reserve(s.size() * 6 + 2), s) - FData);
}

void TJsonWriter::Int(std::int64_t AValue) {
  // The longest 64-bit number, signed or unsigned, has 20 characters.
  char* d = Reserve(24);
  FPos = static_cast<std::size_t>(std::to_chars(d, d + 24, AValue).ptr - FData);
}

void TJsonWriter::UInt(std::uint64_t AValue) {
  char* d = Reserve(24);
  FPos = static_cast<std::size_t>(std::to_chars(d, d + 24, AValue).ptr - FData);
}

void TJsonWriter::Double(double AValue) {
  if (!std::isfinite(AValue)) {
    Null();
    return;
  }
  char* d = Reserve(32);
  FPos = static_cast<std::size_t>(std::to_chars(d, d + 32, AValue, std::chars_format::general, 15).ptr - FData);
}

void TJsonWriter::DateTime(TDateTime AValue) {
  // Covers 24 characters of date-time and two quotes. None of those characters needs an escape, so
  // the text is written directly.
  char* d = Reserve(32);
  *d++ = '"';
  d = WriteIsoDateTime(d, AValue);
  *d++ = '"';
  FPos = static_cast<std::size_t>(d - FData);
}

char* TJsonWriter::NewLine(char* at) {
  static constexpr char kSpaces[] =
      "\r\n                                                                ";
  // What remains is the number of spaces: two bytes are the line break and one is the terminator.
  constexpr std::size_t kMaxIndent = sizeof kSpaces - 3;
  const std::size_t indent = static_cast<std::size_t>(FDepth) * 4;
  const std::size_t first = indent < kMaxIndent ? indent : kMaxIndent;
  std::memcpy(at, kSpaces, 2 + first);
  at += 2 + first;
  // Indentation deeper than the constant is topped up space by space.
  for (std::size_t i = first; i < indent; ++i) *at++ = ' ';
  return at;
}

// The 3 covers a comma and the line break. AExtra is room for what the caller writes at the
// returned pointer; FPos stops before that text, so the caller has to move it on.
char* TJsonWriter::Separate(std::size_t AExtra) {
  char* d = Reserve(3 + static_cast<std::size_t>(FDepth) * 4 + AExtra);
  if (!FFirst) *d++ = ',';
  FFirst = false;
  d = NewLine(d);
  FPos = static_cast<std::size_t>(d - FData);
  return d;
}

void TJsonWriter::Close(char c) {
  // Lowered first, so that the bracket lines up with the level outside the container.
  --FDepth;
  char* d = Reserve(3 + static_cast<std::size_t>(FDepth) * 4);
  // While FFirst is still set no item has been separated, and the bracket follows without a line
  // break. Clearing it afterwards makes the next item of the parent start with a comma.
  if (!FFirst) d = NewLine(d);
  FFirst = false;
  *d++ = c;
  FPos = static_cast<std::size_t>(d - FData);
}

std::string QuotedJsonKey(std::string_view AName) {
  std::string out;
  AppendJsonString(out, AName);
  out += ": ";
  return out;
}

// Calls itself for nested values, so the stack grows with the depth of the document. Item or Key
// has to come before each element, as they start its line.
void TJsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); break;
    case boost::json::kind::bool_: Bool(v.get_bool()); break;
    case boost::json::kind::int64: Int(v.get_int64()); break;
    case boost::json::kind::uint64: UInt(v.get_uint64()); break;
    case boost::json::kind::double_: Double(v.get_double()); break;
    case boost::json::kind::string: String(v.get_string()); break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& item : v.get_array()) {
        Item();
        Value(item);
      }
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& member : v.get_object()) {
        Key(member.key());
        Value(member.value());
      }
      EndObject();
      break;
  }
}

std::string JsonValueToText(const boost::json::value& AValue) {
  std::string out;
  {
    // The block ends the writer's life before out is returned: while it works, Grow can leave the
    // string longer than the text written.
    TJsonWriter w(out);
    w.Value(AValue);
  }
  return out;
}

void WriteField(TJsonWriter& w, const TVariant& v) {
  // The numbers are positions in TVariant's list of types and have to follow any change of its
  // order. A date-time goes out as its plain number, not as ISO text; alternatives not listed
  // become null.
  switch (v.index()) {
    case 2: w.Double(std::get<TDateTime>(v).Value); break;
    case 3: w.String(std::get<std::string>(v)); break;
    case 4: w.Int(std::get<std::int32_t>(v)); break;
    default: w.Null(); break;
  }
}

// Follows the parents from the innermost step outwards, then prints them in reverse, giving for
// example $.items[2].name. A root without a member name adds nothing to the "$". The nodes are
// linked by plain pointers, so all parents must still be alive.
std::string TJsonPath::ToString() const {
  std::vector<const TJsonPath*> chain;
  for (const TJsonPath* p = this; p; p = p->Parent) chain.push_back(p);
  std::string out = "$";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const TJsonPath& p = **it;
    if (p.IsIndex) {
      out += '[';
      out += std::to_string(p.Index);
      out += ']';
    } else if (!p.Member.empty() || p.Parent) {
      out += '.';
      out.append(p.Member);
    }
  }
  return out;
}

// Does not return. The ReadField overloads rely on that and go on without a return after calling
// it. A message reads "Expected a string but found a number at $.name".
void ThrowJsonKind(const boost::json::value& v, const TJsonPath& APath, std::string_view AExpected) {
  std::string msg = "Expected ";
  msg.append(AExpected).append(" but found ").append(KindName(v)).append(" at ").append(APath.ToString());
  throw EInvalidJson(msg);
}

void ThrowJsonError(const TJsonPath& APath, std::string_view AProblem) {
  std::string msg(AProblem);
  msg.append(" at ").append(APath.ToString());
  throw EInvalidJson(msg);
}

// Null is accepted and clears the string; the integer, boolean and double overloads refuse it.
void ReadField(const boost::json::value& v, std::string& out, const TJsonPath& APath) {
  if (v.is_string())
    out.assign(v.get_string().data(), v.get_string().size());
  else if (v.is_null())
    out.clear();
  else
    ThrowJsonKind(v, APath, "a string");
}

void ReadField(const boost::json::value& v, std::int32_t& out, const TJsonPath& APath) {
  if (!v.is_number()) ThrowJsonKind(v, APath, "an integer");
  if (!ReadInt32(v, out)) ThrowJsonError(APath, "Expected a 32-bit integer");
}

void ReadField(const boost::json::value& v, bool& out, const TJsonPath& APath) {
  if (!v.is_bool()) ThrowJsonKind(v, APath, "a boolean");
  out = v.get_bool();
}

void ReadField(const boost::json::value& v, double& out, const TJsonPath& APath) {
  if (!v.is_number()) ThrowJsonKind(v, APath, "a number");
  // Integers are accepted too and converted; beyond 2^53 they may be rounded.
  out = v.to_number<double>();
}

// Accepts a number as the raw value, ISO text, or null and the empty string, which both give a
// default TDateTime.
void ReadField(const boost::json::value& v, TDateTime& out, const TJsonPath& APath) {
  if (v.is_number()) {
    out = TDateTime{v.to_number<double>()};
  } else if (v.is_string()) {
    const std::string_view text(v.get_string());
    if (text.empty()) {
      out = TDateTime{};
      return;
    }
    try {
      out = ParseIsoDateTime(text);
    } catch (const std::invalid_argument& e) {
      ThrowJsonError(APath, std::string("Expected an ISO 8601 date-time (") + e.what() + ")");
    }
  } else if (v.is_null()) {
    out = TDateTime{};
  } else {
    ThrowJsonKind(v, APath, "a date-time");
  }
}

// The kind chosen depends on how the number was parsed: 5 becomes an integer, while 5.0 is a
// double and becomes a date-time. So does a whole number outside 32 bits, such as 3000000000.
void ReadField(const boost::json::value& v, TVariant& out, const TJsonPath& APath) {
  std::int32_t i = 0;
  if (v.is_null())
    out = nullptr;
  else if (v.is_string())
    out = std::string(v.get_string());
  else if (!v.is_double() && ReadInt32(v, i))
    out = i;
  else if (v.is_number())  // a fraction: the variant's only non-integer kind is a date-time
    out = TDateTime{v.to_number<double>()};
  else
    ThrowJsonKind(v, APath, "null, a string or a number");
}
