/*
 * Writes indented JSON into a string and reads JSON text straight into typed fields. TJsonWriter
 * reserves the worst case for a value, writes through a raw pointer and then moves FPos to the end
 * of what it wrote. ReadJson feeds the text to a Boost.JSON parser whose events reach
 * TBindingHandler; this asks the innermost open container for the next value's slot and calls the
 * slot's Ops to convert it. The first value that does not fit is kept as the failure, with its
 * path, and one budget is shared by the whole read.
 */
#include "service/Http.Json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

#include "http/Http.Util.h"

namespace {

char* Two(char* d, int v) {
  d[0] = static_cast<char>('0' + v / 10 % 10);
  d[1] = static_cast<char>('0' + v % 10);
  return d + 2;
}

// Gives the shortest form that loses nothing: "08:05", "08:05:09", or "08:05:00.250" when only the
// milliseconds are set, since they cannot stand without the seconds.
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
  // The hundreds digit is already written, so 7 ms ends as '0' and "07".
  return Two(d, p.Millisecond % 100);
}

// At most 24 characters ("-YYYY-MM-DDTHH:MM:SS.mmm").
char* WriteIsoDateTime(char* d, TDateTime AValue) {
  const TDateTimeParts p = DecodeDateTime(AValue);
  const bool midnight = p.Hour == 0 && p.Minute == 0 && p.Second == 0 && p.Millisecond == 0;
  const bool originDay = p.Year == 1899 && p.Month == 12 && p.Day == 30;
  // Only a time of day is written without its date; midnight of the origin day still comes out as
  // "1899-12-30".
  if (originDay && !midnight) return WriteTime(d, p);
  int y = p.Year;
  if (y < 0) {
    *d++ = '-';
    y = -y;
  }
  // The year goes out as two pairs: 2024 as "20" and "24", 45 as "00" and "45".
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
  // The writer gives a time of day on the origin day as the time alone.
  if (s.size() >= 3 && s[2] == ':') return ReadIso8601TimeOfDay(s);
  // A date has a digit at index 2, as in "1899-12-30", where "08:05" has its colon.
  return ReadIso8601DateTime(s);
}

void AppendJsonDouble(std::string& out, double AValue) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(AValue)) {
    out.append("null", 4);
    return;
  }
  char buf[32];
  // With 15 significant digits the sum of 0.1 and 0.2 is written as 0.3, not 0.30000000000000004;
  // a double that needs 17 digits does not read back bit for bit. Unlike printf, to_chars ignores
  // the locale.
  const auto r = std::to_chars(buf, buf + sizeof buf, AValue, std::chars_format::general, 15);
  out.append(buf, r.ptr);
}

// Makes room for n more bytes after FPos by doubling. With FCap 4096, FPos 4000 and n 10000, the
// size starts at 8192, which leaves 4192, and goes to 16384, which leaves 12384.
void TJsonWriter::Grow(std::size_t n) {
  // A reused string already has room: take all of it at once.
  std::size_t size = FCap < 4096 ? 4096 : FCap * 2;
  while (size - FPos < n) size *= 2;
  FOut.resize(std::max(size, FOut.capacity()));
  // The resize can move the buffer, so a pointer into it from before Grow must not be used
  // afterwards.
  Sync();
}

void TJsonWriter::String(std::string_view s) {
  FPos = static_cast<std::size_t>(WriteJsonString(Reserve(s.size() * 6 + 2), s) - FData);
}

void TJsonWriter::Int(std::int64_t AValue) {
  // The longest value, the int64 minimum, takes 20 characters with its sign.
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
  // At most 24 characters of date and time plus two quotes.
  char* d = Reserve(32);
  *d++ = '"';
  d = WriteIsoDateTime(d, AValue);
  *d++ = '"';
  FPos = static_cast<std::size_t>(d - FData);
}

// Writes a line break and four spaces per level at a place the caller has reserved: 2 + FDepth * 4
// bytes.
char* TJsonWriter::NewLine(char* at) {
  static constexpr char kSpaces[] =
      "\r\n                                                                ";
  // Takes the line break's two characters and the terminating zero off the array's size, which
  // leaves the number of spaces in it.
  constexpr std::size_t kMaxIndent = sizeof kSpaces - 3;
  const std::size_t indent = static_cast<std::size_t>(FDepth) * 4;
  const std::size_t first = indent < kMaxIndent ? indent : kMaxIndent;
  std::memcpy(at, kSpaces, 2 + first);
  at += 2 + first;
  // Levels deeper than the prepared run of spaces are filled up one by one.
  for (std::size_t i = first; i < indent; ++i) *at++ = ' ';
  return at;
}

// Starts the next element on its own line and returns where its text goes. AExtra bytes are
// reserved beyond the separator, so the caller can write that much there without another Reserve.
char* TJsonWriter::Separate(std::size_t AExtra) {
  // The 3 covers the comma and the line break; at depth 2 that makes 11 bytes before AExtra.
  char* d = Reserve(3 + static_cast<std::size_t>(FDepth) * 4 + AExtra);
  if (!FFirst) *d++ = ',';
  FFirst = false;
  d = NewLine(d);
  FPos = static_cast<std::size_t>(d - FData);
  return d;
}

void TJsonWriter::Close(char c) {
  // Lowered first, so the bracket lines up with the line that opened the container.
  --FDepth;
  char* d = Reserve(3 + static_cast<std::size_t>(FDepth) * 4);
  // FFirst still set means nothing was written inside, so an empty container closes on the same
  // line, as "[]".
  if (!FFirst) d = NewLine(d);
  // The closed container is itself an element of its parent, so what follows it there needs a
  // comma.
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

// Calls itself for each nested value, so the stack use grows with the depth of v.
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
    // The inner block ends the writer's life before out is returned; while it writes, Grow keeps
    // the string longer than its text.
    TJsonWriter w(out);
    w.Value(AValue);
  }
  return out;
}

void WriteField(TJsonWriter& w, const TVariant& v) {
  // The cases are positions in TVariant's list of alternatives. If that order changes, std::get
  // here throws for a type that no longer matches its number.
  switch (v.index()) {
    case 2: w.Double(std::get<TDateTime>(v).Value); break;
    case 3: w.String(std::get<std::string>(v)); break;
    case 4: w.Int(std::get<std::int32_t>(v)); break;
    default: w.Null(); break;
  }
}

// ---- reading ----

namespace {

// The names carry their article because ThrowJsonKind puts them right after "but found".
const char* KindName(TJsonKind AKind) {
  switch (AKind) {
    case TJsonKind::Null: return "null";
    case TJsonKind::Bool: return "a boolean";
    case TJsonKind::Number: return "a number";
    case TJsonKind::String: return "a string";
    case TJsonKind::Array: return "an array";
    case TJsonKind::Object: return "an object";
  }
  return "a value";
}

// 5.0 is an integer too; 5.5 is not.
bool ReadInt32(const TJsonScalar& v, std::int32_t& out) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  switch (v.Number) {
    case TJsonScalar::TNumber::Int:
      if (v.Int < lo || v.Int > hi) return false;
      out = static_cast<std::int32_t>(v.Int);
      return true;
    case TJsonScalar::TNumber::UInt:
      if (v.UInt > static_cast<std::uint64_t>(hi)) return false;
      out = static_cast<std::int32_t>(v.UInt);
      return true;
    case TJsonScalar::TNumber::Double:
      // The range is checked before the cast, because converting a double that does not fit an
      // int32 is undefined. 1e3 passes as 1000; 5.5 and 3e9 do not, and out keeps its value.
      if (v.Double != std::trunc(v.Double) || v.Double < lo || v.Double > hi) return false;
      out = static_cast<std::int32_t>(v.Double);
      return true;
  }
  return false;
}

// Integers beyond 2^53 may be rounded to the nearest double.
double NumberOf(const TJsonScalar& v) {
  switch (v.Number) {
    case TJsonScalar::TNumber::Int: return static_cast<double>(v.Int);
    case TJsonScalar::TNumber::UInt: return static_cast<double>(v.UInt);
    case TJsonScalar::TNumber::Double: break;
  }
  return v.Double;
}

[[noreturn]] void ThrowProblem(std::string AProblem) { throw EInvalidJson(std::move(AProblem)); }

// Scalars take no container.
template <const char* Expected>
TJsonContainer NoContainer(void*, TJsonKind AKind, TJsonBudget&) {
  ThrowJsonKind(AKind, Expected);
}

// These are arrays and not plain literals because NoContainer takes them as template arguments,
// which a string literal cannot be.
constexpr char kString[] = "a string";
constexpr char kInteger[] = "an integer";
constexpr char kBoolean[] = "a boolean";
constexpr char kNumber[] = "a number";
constexpr char kDateTime[] = "a date-time";
constexpr char kVariant[] = "null, a string or a number";

void ReadString(void* AField, const TJsonScalar& v, TJsonBudget& ABudget) {
  auto& out = *static_cast<std::string*>(AField);
  if (v.Kind == TJsonKind::Null) return out.clear();
  if (v.Kind != TJsonKind::String) ThrowJsonKind(v.Kind, kString);
  // Charged before the copy, so a string over the budget throws without being stored.
  ABudget.Take(v.Text.size());
  out.assign(v.Text);
}

void ReadInt32Field(void* AField, const TJsonScalar& v, TJsonBudget&) {
  if (v.Kind != TJsonKind::Number) ThrowJsonKind(v.Kind, kInteger);
  // Reached by a fraction or a number out of range; a value that is no number at all gets the
  // message above.
  if (!ReadInt32(v, *static_cast<std::int32_t*>(AField))) ThrowProblem("Expected a 32-bit integer");
}

void ReadInt64Field(void* AField, const TJsonScalar& v, TJsonBudget&) {
  // Stricter than the 32-bit reader: the number must have been reported as an int64, so 5.0 is
  // refused, and so is anything above 2^63 - 1.
  if (v.Kind != TJsonKind::Number || v.Number != TJsonScalar::TNumber::Int) ThrowJsonKind(v.Kind, kInteger);
  *static_cast<std::int64_t*>(AField) = v.Int;
}

void ReadBool(void* AField, const TJsonScalar& v, TJsonBudget&) {
  if (v.Kind != TJsonKind::Bool) ThrowJsonKind(v.Kind, kBoolean);
  *static_cast<bool*>(AField) = v.Bool;
}

void ReadDouble(void* AField, const TJsonScalar& v, TJsonBudget&) {
  if (v.Kind != TJsonKind::Number) ThrowJsonKind(v.Kind, kNumber);
  *static_cast<double*>(AField) = NumberOf(v);
}

// Takes a number as the raw date-time value or a string in ISO form; null and an empty string both
// reset the field to TDateTime{}.
void ReadDateTime(void* AField, const TJsonScalar& v, TJsonBudget&) {
  auto& out = *static_cast<TDateTime*>(AField);
  if (v.Kind == TJsonKind::Number) {
    out = TDateTime{NumberOf(v)};
  } else if (v.Kind == TJsonKind::String) {
    if (v.Text.empty()) {
      out = TDateTime{};
      return;
    }
    try {
      out = ParseIsoDateTime(v.Text);
    } catch (const EIso8601Error& e) {
      // Turned into EInvalidJson because the handler catches only that type; as it is, the error
      // would leave the parser without a path.
      ThrowProblem(std::string("Expected an ISO 8601 date-time (") + e.what() + ")");
    }
  } else if (v.Kind == TJsonKind::Null) {
    out = TDateTime{};
  } else {
    ThrowJsonKind(v.Kind, kDateTime);
  }
}

void ReadVariant(void* AField, const TJsonScalar& v, TJsonBudget& ABudget) {
  auto& out = *static_cast<TVariant*>(AField);
  std::int32_t i = 0;
  if (v.Kind == TJsonKind::Null) {
    out = nullptr;
  } else if (v.Kind == TJsonKind::String) {
    ABudget.Take(v.Text.size());
    out = std::string(v.Text);
  } else if (v.Kind != TJsonKind::Number) {
    ThrowJsonKind(v.Kind, kVariant);
  } else if (v.Number != TJsonScalar::TNumber::Double && ReadInt32(v, i)) {
    // Only a number written as an integer gets here: 5 becomes an int32, but 5.0 does not.
    out = i;
  } else {  // a fraction: the variant's only non-integer kind is a date-time
    // Also reached by 5.0 and by integers beyond 32 bits, such as 3000000000. WriteField writes a
    // date-time as its bare number, so 1.5 comes back as a date-time.
    out = TDateTime{NumberOf(v)};
  }
}

// The parser's events, routed to the slots the open containers name. Once a value did not
// fit, nothing more is bound, but the text is still read to its end: a body that is no JSON
// at all is reported as such.
class TBindingHandler {
public:
  // Boost.JSON requires these four limits of a handler; the largest size_t sets none, and the
  // budget bounds what is kept instead.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  TBindingHandler(TJsonSlot ARoot, std::size_t ABudget) : FRoot(ARoot), FBudget(ABudget) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return Open(TJsonKind::Object); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return Close(); }
  bool on_array_begin(boost::json::error_code&) { return Open(TJsonKind::Array); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return Close(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return KeyPart(s, false); }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) { return KeyPart(s, true); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (!FInString) {
      FInString = true;
      // The slot is asked for once, at the first part, since NextSlot counts an array item or uses
      // up the root on each call.
      FStringSlot = NextSlot();
      FText.clear();
    }
    // Without a slot the text is dropped, so a long string nobody wants takes no memory.
    if (FStringSlot.Ops) FText.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    TJsonScalar v;
    v.Kind = TJsonKind::String;
    if (!FInString) {  // the usual case: the whole string at once, no copy
      v.Text = std::string_view(s.data(), s.size());
      return Scalar(NextSlot(), v, ec);
    }
    FInString = false;
    if (FStringSlot.Ops) FText.append(s.data(), s.size());
    v.Text = FText;
    // Uses the slot kept from the first part; another NextSlot would count this string as two
    // items.
    return Scalar(FStringSlot, v, ec);
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code& ec) {
    TJsonScalar v;
    v.Kind = TJsonKind::Number;
    v.Int = i;
    return Scalar(NextSlot(), v, ec);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code& ec) {
    TJsonScalar v;
    v.Kind = TJsonKind::Number;
    v.Number = TJsonScalar::TNumber::UInt;
    v.UInt = u;
    return Scalar(NextSlot(), v, ec);
  }
  bool on_double(double d, boost::json::string_view, boost::json::error_code& ec) {
    TJsonScalar v;
    v.Kind = TJsonKind::Number;
    v.Number = TJsonScalar::TNumber::Double;
    v.Double = d;
    return Scalar(NextSlot(), v, ec);
  }
  bool on_bool(bool b, boost::json::error_code& ec) {
    TJsonScalar v;
    v.Kind = TJsonKind::Bool;
    v.Bool = b;
    return Scalar(NextSlot(), v, ec);
  }
  bool on_null(boost::json::error_code& ec) { return Scalar(NextSlot(), TJsonScalar{}, ec); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  const std::string& Failure() const { return FFailure; }

private:
  // An open object or array; Key is the member being read, Index counts the items begun.
  struct TFrame {
    TJsonContainer Container;
    bool Array = false;
    std::size_t Index = 0;
    std::string Key;
    bool KeyDone = true;
  };

  // Where the value that begins now goes.
  TJsonSlot NextSlot() {
    // After a failure every value gets an empty slot and is passed over, while the frames go on
    // following the text.
    if (!FFailure.empty()) return {};
    // The root slot is handed out once and left empty.
    if (FFrames.empty()) return std::exchange(FRoot, TJsonSlot{});
    TFrame& top = FFrames.back();
    // Counted before the item is read, so Index - 1 is the current item's position when Fail
    // builds the path.
    if (top.Array) ++top.Index;
    // A container that was not bound has no target, so everything inside it is skipped as well.
    if (!top.Container.Target) return {};
    try {
      return top.Container.Child(top.Container.Target, top.Array ? std::string_view() : top.Key, FBudget);
    } catch (const EInvalidJson& e) {
      Fail(e);
      return {};
    }
  }

  bool Scalar(TJsonSlot slot, const TJsonScalar& v, boost::json::error_code&) {
    if (!slot.Ops) return true;
    try {
      slot.Ops->Scalar(slot.Field, v, FBudget);
    } catch (const EInvalidJson& e) {
      Fail(e);
    }
    // True even after a failure, since false would stop the parser before the rest of the text is
    // checked.
    return true;
  }

  bool Open(TJsonKind kind) {
    // Taken before the new frame is pushed, because NextSlot looks at the top of the stack, which
    // must still be the parent.
    const TJsonSlot slot = NextSlot();
    // Pushed even when the container has no slot, because Close pops one frame for each end event.
    TFrame& frame = FFrames.emplace_back();
    frame.Array = kind == TJsonKind::Array;
    if (!slot.Ops) return true;
    try {
      frame.Container = slot.Ops->Open(slot.Field, kind, FBudget);
    } catch (const EInvalidJson& e) {
      FFrames.pop_back();  // the path ends at the container itself
      Fail(e);
      // Puts a frame without a target back, so the container's end still finds one to pop and its
      // contents stay unbound.
      FFrames.emplace_back().Array = kind == TJsonKind::Array;
    }
    return true;
  }

  bool Close() {
    FFrames.pop_back();
    return true;
  }

  // Joins a key that arrives in pieces: "na" and then "me" give "name". KeyDone tells whether the
  // previous key was complete, so that a new one starts empty.
  bool KeyPart(boost::json::string_view s, bool last) {
    TFrame& top = FFrames.back();
    // The key is used only to find a slot and to build a path, so an unbound object's keys are not
    // copied.
    if (top.Container.Target) {
      if (top.KeyDone) top.Key.clear();
      top.Key.append(s.data(), s.size());
    }
    top.KeyDone = last;
    return true;
  }

  void Fail(const EInvalidJson& e) {
    // Only the first failure is kept.
    if (!FFailure.empty()) return;
    FFailure = e.what();
    FFailure += " at $";
    // Walks from the outermost container inwards: with member "rows", three items begun and member
    // "id", the path is $.rows[2].id.
    for (const TFrame& frame : FFrames) {
      if (frame.Array) {
        FFailure += '[';
        FFailure += std::to_string(frame.Index - 1);
        FFailure += ']';
      } else {
        FFailure += '.';
        FFailure += frame.Key;
      }
    }
  }

  TJsonSlot FRoot;
  TJsonBudget FBudget;
  std::vector<TFrame> FFrames;
  bool FInString = false;
  TJsonSlot FStringSlot;
  std::string FText;  // a string that came in parts
  std::string FFailure;
};

}  // namespace

// Each table pairs a scalar reader with a NoContainer for the same expected kind, so an object
// where an int32 belongs gives "Expected an integer but found an object".
const TJsonFieldOps kJsonStringOps{&ReadString, &NoContainer<kString>};
const TJsonFieldOps kJsonInt32Ops{&ReadInt32Field, &NoContainer<kInteger>};
const TJsonFieldOps kJsonInt64Ops{&ReadInt64Field, &NoContainer<kInteger>};
const TJsonFieldOps kJsonBoolOps{&ReadBool, &NoContainer<kBoolean>};
const TJsonFieldOps kJsonDoubleOps{&ReadDouble, &NoContainer<kNumber>};
const TJsonFieldOps kJsonDateTimeOps{&ReadDateTime, &NoContainer<kDateTime>};
const TJsonFieldOps kJsonVariantOps{&ReadVariant, &NoContainer<kVariant>};

void TJsonBudget::Take(std::size_t ABytes) {
  // Compared before subtracting, because FLeft is unsigned and would wrap to a huge remainder.
  if (ABytes > FLeft) throw EInvalidJson("More values than the body's length allows");
  FLeft -= ABytes;
}

void ThrowJsonKind(TJsonKind AFound, std::string_view AExpected) {
  std::string msg = "Expected ";
  msg.append(AExpected).append(" but found ").append(KindName(AFound));
  throw EInvalidJson(msg);
}

void ReadJson(std::string_view AText, TJsonSlot ARoot) {
  // What a body's values may keep: a few times its length, and room for a few objects of any
  // size. Only a long list of (nearly) empty objects comes near it.
  const std::size_t budget = 8 * AText.size() + 64 * 1024;
  // A body of 100 bytes gets 800 + 65536 = 66336 as its budget.
  boost::json::basic_parser<TBindingHandler> parser(boost::json::parse_options{}, ARoot, budget);
  boost::json::error_code ec;
  // The false says that no more text follows, so a body cut short is an error and not a wait for
  // the rest.
  const std::size_t used = parser.write_some(false, AText.data(), AText.size(), ec);
  // The parser stops after one complete value; text left over, as in "{} x", becomes an error
  // here.
  if (!ec && used < AText.size()) ec = boost::json::error::extra_data;
  // A syntax error has an offset, not a JSONPath.
  if (ec) throw EInvalidJson("Malformed JSON at offset " + std::to_string(used) + ": " + ec.message());
  if (!parser.handler().Failure().empty()) throw EInvalidJson(parser.handler().Failure());
}
