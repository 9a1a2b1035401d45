// The service layer's JSON: transfer objects described once with Boost.Describe, written with
// our own indented wire writer and read back from Boost.JSON values.
//
// Wire form: four-space indent, CR LF line breaks, ": " after names, an empty object or array
// as "{}" / "[]", no line break after the last closing bracket. Every transfer object starts
// with "$id", numbered 1, 2, 3 ... per writer in the order objects are opened (parents before
// children).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "common/Common.DateTime.h"

// A loosely typed field: empty, null, a date-time, a string or an integer. Empty and null are
// both written as null; a date-time goes out as its OLE day count.
using TVariant = std::variant<std::monostate, std::nullptr_t, TDateTime, std::string, std::int32_t>;

// The JSON name of a described field: "FName" is written "Name".
constexpr std::string_view JsonFieldName(const char* AFieldName) {
  std::string_view name(AFieldName);
  return !name.empty() && name.front() == 'F' ? name.substr(1) : name;
}

// Shortest ISO 8601 form without zone: date only at midnight, then HH:MM, HH:MM:SS,
// HH:MM:SS.mmm. The origin day (1899-12-30) with a time of day is written as the time alone.
void AppendIsoDateTime(std::string& out, TDateTime AValue);
std::string FormatIsoDateTime(TDateTime AValue);
// Reads the forms written above (also a bare time, and a space in place of the "T"). Throws
// std::invalid_argument for anything else.
TDateTime ParseIsoDateTime(std::string_view AText);

// At most 15 significant digits, "." as separator; NaN and infinities (not JSON) become null.
void AppendJsonDouble(std::string& out, double AValue);
// Quoted and escaped: \" \\ \b \t \n \f \r, other controls as \u00XX, the rest as is, except
// that invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view AValue);

// Writes into a string it grows ahead of need; the string has its final length only after
// Finish() (or the writer's end), so read it only then.
class TJsonWriter {
public:
  explicit TJsonWriter(std::string& AOut) : FOut(AOut), FPos(AOut.size()) { Sync(); }
  ~TJsonWriter() { Finish(); }
  TJsonWriter(const TJsonWriter&) = delete;
  TJsonWriter& operator=(const TJsonWriter&) = delete;

  // Cuts the string to what was written; writing may go on afterwards.
  void Finish() { FOut.resize(FPos); Sync(); }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // Starts the next member of the open object.
  void Key(std::string_view AName) {
    Separate(0);
    String(AName);
    Raw(": ");
  }
  // The same with the name already quoted and followed by ": ".
  void QuotedKey(std::string_view AQuotedName) { Raw(AQuotedName, Separate(AQuotedName.size())); }
  // Starts the next item of the open array.
  void Item() { Separate(0); }

  void String(std::string_view AValue);
  void Int(std::int64_t AValue);
  void UInt(std::uint64_t AValue);
  void Double(double AValue);
  void Bool(bool AValue) { Raw(AValue ? std::string_view("true") : std::string_view("false")); }
  void Null() { Raw("null"); }
  void DateTime(TDateTime AValue);
  // Any Boost.JSON value, object members in their stored order.
  void Value(const boost::json::value& AValue);

  // The "$id" of the next transfer object of this response.
  std::int64_t NextId() { return ++FLastId; }

  // Makes room for n more bytes at once.
  char* Reserve(std::size_t n) {
    if (FCap - FPos < n) Grow(n);
    return FData + FPos;
  }

private:
  void Grow(std::size_t n);
  void Sync() {
    FData = FOut.data();
    FCap = FOut.size();
  }
  void Raw(std::string_view s) { Raw(s, Reserve(s.size())); }
  void Raw(std::string_view s, char* at) {
    std::memcpy(at, s.data(), s.size());
    FPos = static_cast<std::size_t>(at - FData) + s.size();
  }
  void Open(char c) {
    *Reserve(1) = c;
    ++FPos;
    ++FDepth;
    FFirst = true;
  }
  void Close(char c);
  // Comma (unless first), line break and indent; returns where the next AExtra bytes go.
  char* Separate(std::size_t AExtra);
  char* NewLine(char* at);

  std::string& FOut;
  char* FData = nullptr;
  std::size_t FCap = 0;
  std::size_t FPos = 0;
  int FDepth = 0;
  // True right after a bracket opened: nothing written in it yet. Closing a bracket always
  // returns to a level that holds at least that item, so one flag is enough.
  bool FFirst = false;
  std::int64_t FLastId = 0;
};

// A request value that does not fit what it is bound to; the message names the expected kind
// and the JSONPath of the value.
class EInvalidJson : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Where a value sits in a document ("$", "$.items[2].name"); built only when an error needs it.
struct TJsonPath {
  const TJsonPath* Parent = nullptr;
  std::string_view Member;
  std::size_t Index = 0;
  bool IsIndex = false;

  TJsonPath Child(std::string_view AMember) const { return {this, AMember, 0, false}; }
  TJsonPath At(std::size_t AIndex) const { return {this, {}, AIndex, true}; }
  std::string ToString() const;
};

[[noreturn]] void ThrowJsonKind(const boost::json::value& AValue, const TJsonPath& APath,
                                std::string_view AExpected);
[[noreturn]] void ThrowJsonError(const TJsonPath& APath, std::string_view AProblem);

template <class T>
inline constexpr bool IsTransferObject =
    boost::describe::has_describe_members<T>::value && std::is_class_v<T>;

template <class T> struct TIsSharedTransfer : std::false_type {};
template <class T> struct TIsSharedTransfer<std::shared_ptr<T>> : std::bool_constant<IsTransferObject<T>> {
  using Element = T;
};
template <class T> struct TIsTransferList : std::false_type {};
template <class T>
struct TIsTransferList<std::vector<std::shared_ptr<T>>> : std::bool_constant<IsTransferObject<T>> {
  using Element = T;
};

// The data fields of a transfer object, base-class fields first.
template <class T>
using TTransferFields =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

// ---- writing ----

template <class T> void WriteTransferObject(TJsonWriter& w, const T& AObject);

inline void WriteField(TJsonWriter& w, const std::string& v) { w.String(v); }
inline void WriteField(TJsonWriter& w, std::int32_t v) { w.Int(v); }
inline void WriteField(TJsonWriter& w, bool v) { w.Bool(v); }
inline void WriteField(TJsonWriter& w, double v) { w.Double(v); }
inline void WriteField(TJsonWriter& w, TDateTime v) { w.DateTime(v); }
void WriteField(TJsonWriter& w, const TVariant& v);
template <class T>
void WriteField(TJsonWriter& w, const std::shared_ptr<T>& v)
  requires IsTransferObject<T>
{
  if (v)
    WriteTransferObject(w, *v);
  else
    w.Null();
}
template <class T>
void WriteField(TJsonWriter& w, const std::vector<std::shared_ptr<T>>& v)
  requires IsTransferObject<T>
{
  w.BeginArray();
  for (const auto& item : v) {
    w.Item();
    WriteField(w, item);
  }
  w.EndArray();
}

std::string QuotedJsonKey(std::string_view AName);

// The member names of T, quoted and followed by ": ", made once.
template <class T>
const auto& QuotedFieldKeys() {
  static const auto keys = [] {
    std::array<std::string, boost::mp11::mp_size<TTransferFields<T>>::value> k;
    std::size_t i = 0;
    boost::mp11::mp_for_each<TTransferFields<T>>([&](auto D) { k[i++] = QuotedJsonKey(JsonFieldName(D.name)); });
    return k;
  }();
  return keys;
}

template <class T>
void WriteTransferObject(TJsonWriter& w, const T& AObject) {
  static_assert(IsTransferObject<T>, "describe the class with BOOST_DESCRIBE_STRUCT/CLASS");
  const auto& keys = QuotedFieldKeys<T>();
  w.BeginObject();
  w.QuotedKey("\"$id\": ");
  w.Int(w.NextId());
  std::size_t i = 0;
  boost::mp11::mp_for_each<TTransferFields<T>>([&](auto D) {
    w.QuotedKey(keys[i++]);
    WriteField(w, AObject.*D.pointer);
  });
  w.EndObject();
}

// ---- size estimate ----
// Bytes the writer will need for an object, exact but for escapes and number lengths (taken
// at their longest), so that a body is allocated once instead of grown.

inline std::size_t EstimateLine(int depth) { return 3 + static_cast<std::size_t>(depth) * 4; }
template <class T> std::size_t EstimateTransferObject(const T& AObject, int depth);

inline std::size_t EstimateField(const std::string& v, int) { return v.size() + 2; }
inline std::size_t EstimateField(std::int32_t, int) { return 11; }
inline std::size_t EstimateField(bool, int) { return 5; }
inline std::size_t EstimateField(double, int) { return 24; }
inline std::size_t EstimateField(TDateTime, int) { return 26; }
inline std::size_t EstimateField(const TVariant& v, int) {
  const auto* s = std::get_if<std::string>(&v);
  return s ? s->size() + 2 : 24;
}
template <class T>
std::size_t EstimateField(const std::shared_ptr<T>& v, int depth)
  requires IsTransferObject<T>
{
  return v ? EstimateTransferObject(*v, depth) : 4;
}
template <class T>
std::size_t EstimateField(const std::vector<std::shared_ptr<T>>& v, int depth)
  requires IsTransferObject<T>
{
  std::size_t n = 2 + EstimateLine(depth);
  for (const auto& item : v) n += EstimateLine(depth + 1) + EstimateField(item, depth + 1);
  return n;
}
template <class T> std::size_t EstimateTransferObject(const T& AObject, int depth) {
  const auto& keys = QuotedFieldKeys<T>();
  std::size_t n = 2 + EstimateLine(depth) + EstimateLine(depth + 1) + 7 + 20;  // brackets, "$id"
  std::size_t i = 0;
  boost::mp11::mp_for_each<TTransferFields<T>>([&](auto D) {
    n += EstimateLine(depth + 1) + keys[i++].size() + EstimateField(AObject.*D.pointer, depth + 1);
  });
  return n;
}

// One response body holding one transfer object; "$id" starts at 1.
template <class T>
std::string TransferObjectToJson(const T& AObject) {
  std::string out;
  out.reserve(EstimateTransferObject(AObject, 0));
  {
    TJsonWriter w(out);
    WriteTransferObject(w, AObject);
  }
  return out;
}
std::string JsonValueToText(const boost::json::value& AValue);

// ---- reading ----

template <class T> void ReadTransferObject(const boost::json::value& v, T& AObject, const TJsonPath& APath);

void ReadField(const boost::json::value& v, std::string& out, const TJsonPath& APath);
void ReadField(const boost::json::value& v, std::int32_t& out, const TJsonPath& APath);
void ReadField(const boost::json::value& v, bool& out, const TJsonPath& APath);
void ReadField(const boost::json::value& v, double& out, const TJsonPath& APath);
void ReadField(const boost::json::value& v, TDateTime& out, const TJsonPath& APath);
void ReadField(const boost::json::value& v, TVariant& out, const TJsonPath& APath);
template <class T>
void ReadField(const boost::json::value& v, std::shared_ptr<T>& out, const TJsonPath& APath)
  requires IsTransferObject<T>
{
  if (v.is_null()) {
    out.reset();
    return;
  }
  auto object = std::make_shared<T>();
  ReadTransferObject(v, *object, APath);
  out = std::move(object);
}
template <class T>
void ReadField(const boost::json::value& v, std::vector<std::shared_ptr<T>>& out, const TJsonPath& APath)
  requires IsTransferObject<T>
{
  out.clear();
  if (v.is_null()) return;
  if (!v.is_array()) ThrowJsonKind(v, APath, "an array");
  const auto& items = v.get_array();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::shared_ptr<T> item;
    ReadField(items[i], item, APath.At(i));
    out.push_back(std::move(item));
  }
}

// Members are matched to field names exactly; absent members leave the field as it was,
// unknown members (and "$id") are ignored.
template <class T>
void ReadTransferObject(const boost::json::value& v, T& AObject, const TJsonPath& APath) {
  static_assert(IsTransferObject<T>, "describe the class with BOOST_DESCRIBE_STRUCT/CLASS");
  if (!v.is_object()) ThrowJsonKind(v, APath, "an object");
  const auto& members = v.get_object();
  boost::mp11::mp_for_each<TTransferFields<T>>([&](auto D) {
    const std::string_view name = JsonFieldName(D.name);
    if (const auto* member = members.if_contains(name)) ReadField(*member, AObject.*D.pointer, APath.Child(name));
  });
}
