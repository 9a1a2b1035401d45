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
#include "common/Common.ErrorKind.h"
#include "common/Common.Iso8601.h"
#include "http/Http.Util.h"  // the JSON string writer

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
// Reads the forms written above, the time alone as a time on the origin day, and every other
// form ReadIso8601DateTime reads. Throws EIso8601Error for anything else.
TDateTime ParseIsoDateTime(std::string_view AText);

// At most 15 significant digits, "." as separator; NaN and infinities (not JSON) become null.
void AppendJsonDouble(std::string& out, double AValue);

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

// A request body that is no JSON, or a value that does not fit what it is bound to; the
// message names the expected kind and the JSONPath of the value.
class EInvalidJson : public ECodedError {
public:
  explicit EInvalidJson(const std::string& AMessage) : ECodedError(TErrorKind::InvalidJson, AMessage) {}
};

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
// A body is bound straight from the parser's events into the fields its members name: no
// document of the whole body is built, so a member that nothing reads costs no memory however
// large it is, and what is kept (the bound texts and objects) is bounded by the body's length.

enum class TJsonKind { Null, Bool, Number, String, Array, Object };

// One scalar as the parser reports it.
struct TJsonScalar {
  TJsonKind Kind = TJsonKind::Null;
  bool Bool = false;
  enum class TNumber { Int, UInt, Double } Number = TNumber::Int;
  std::int64_t Int = 0;
  std::uint64_t UInt = 0;
  double Double = 0;
  std::string_view Text;  // a string, decoded
};

// The bytes the values bound from one body may still take; Take throws EInvalidJson past it.
class TJsonBudget {
public:
  explicit TJsonBudget(std::size_t ABytes) : FLeft(ABytes) {}
  void Take(std::size_t ABytes);

private:
  std::size_t FLeft;
};

struct TJsonSlot;
// Where the members (by key) or items (key empty) of an opened object or array go.
struct TJsonContainer {
  void* Target = nullptr;  // none: the contents are skipped
  TJsonSlot (*Child)(void* ATarget, std::string_view AKey, TJsonBudget& ABudget) = nullptr;
};
// What a bound type does with the value that arrives for it. Both throw EInvalidJson with the
// problem alone; the reader adds where the value was.
struct TJsonFieldOps {
  void (*Scalar)(void* AField, const TJsonScalar& AValue, TJsonBudget& ABudget);
  TJsonContainer (*Open)(void* AField, TJsonKind AKind, TJsonBudget& ABudget);
};
// Where one value goes: a field and its type's operations; an empty slot skips the value.
struct TJsonSlot {
  void* Field = nullptr;
  const TJsonFieldOps* Ops = nullptr;
};

// Parses the text and hands its values to the root slot. Throws EInvalidJson for text that is
// no JSON (with the offset), else for the first value that did not fit (with its JSONPath).
void ReadJson(std::string_view AText, TJsonSlot ARoot);

[[noreturn]] void ThrowJsonKind(TJsonKind AFound, std::string_view AExpected);

extern const TJsonFieldOps kJsonStringOps, kJsonInt32Ops, kJsonInt64Ops, kJsonBoolOps, kJsonDoubleOps,
    kJsonDateTimeOps, kJsonVariantOps;

template <class T> TJsonSlot JsonSlotOf(T& AField);

namespace JsonDetail {

// Objects are charged what they hold besides their texts.
inline constexpr std::size_t kObjectOverhead = 64;

template <class T> TJsonSlot MemberOf(void* ATarget, std::string_view AKey, TJsonBudget&) {
  T& object = *static_cast<T*>(ATarget);
  TJsonSlot slot;
  boost::mp11::mp_for_each<TTransferFields<T>>([&](auto D) {
    if (!slot.Ops && JsonFieldName(D.name) == AKey) slot = JsonSlotOf(object.*D.pointer);
  });
  return slot;
}

template <class T> TJsonSlot ItemOf(void* ATarget, std::string_view, TJsonBudget& ABudget) {
  auto& list = *static_cast<std::vector<std::shared_ptr<T>>*>(ATarget);
  ABudget.Take(sizeof(std::shared_ptr<T>));
  return JsonSlotOf(list.emplace_back());
}

// A transfer object held in place.
template <class T> inline constexpr TJsonFieldOps kObjectOps{
    [](void*, const TJsonScalar& v, TJsonBudget&) { ThrowJsonKind(v.Kind, "an object"); },
    [](void* field, TJsonKind kind, TJsonBudget&) -> TJsonContainer {
      if (kind != TJsonKind::Object) ThrowJsonKind(kind, "an object");
      return {field, &MemberOf<T>};
    }};

// A transfer object by reference: null gives none.
template <class T> inline constexpr TJsonFieldOps kSharedOps{
    [](void* field, const TJsonScalar& v, TJsonBudget&) {
      if (v.Kind != TJsonKind::Null) ThrowJsonKind(v.Kind, "an object");
      static_cast<std::shared_ptr<T>*>(field)->reset();
    },
    [](void* field, TJsonKind kind, TJsonBudget& budget) -> TJsonContainer {
      if (kind != TJsonKind::Object) ThrowJsonKind(kind, "an object");
      budget.Take(sizeof(T) + kObjectOverhead);
      auto& object = *static_cast<std::shared_ptr<T>*>(field);
      object = std::make_shared<T>();
      return {object.get(), &MemberOf<T>};
    }};

// A list of transfer objects: null gives an empty one.
template <class T> inline constexpr TJsonFieldOps kListOps{
    [](void* field, const TJsonScalar& v, TJsonBudget&) {
      if (v.Kind != TJsonKind::Null) ThrowJsonKind(v.Kind, "an array");
      static_cast<std::vector<std::shared_ptr<T>>*>(field)->clear();
    },
    [](void* field, TJsonKind kind, TJsonBudget&) -> TJsonContainer {
      if (kind != TJsonKind::Array) ThrowJsonKind(kind, "an array");
      static_cast<std::vector<std::shared_ptr<T>>*>(field)->clear();
      return {field, &ItemOf<T>};
    }};

}  // namespace JsonDetail

template <class T> TJsonSlot JsonSlotOf(T& AField) {
  const TJsonFieldOps* ops = nullptr;
  if constexpr (std::is_same_v<T, std::string>) ops = &kJsonStringOps;
  else if constexpr (std::is_same_v<T, std::int32_t>) ops = &kJsonInt32Ops;
  else if constexpr (std::is_same_v<T, std::int64_t>) ops = &kJsonInt64Ops;
  else if constexpr (std::is_same_v<T, bool>) ops = &kJsonBoolOps;
  else if constexpr (std::is_same_v<T, double>) ops = &kJsonDoubleOps;
  else if constexpr (std::is_same_v<T, TDateTime>) ops = &kJsonDateTimeOps;
  else if constexpr (std::is_same_v<T, TVariant>) ops = &kJsonVariantOps;
  else if constexpr (TIsSharedTransfer<T>::value) ops = &JsonDetail::kSharedOps<typename TIsSharedTransfer<T>::Element>;
  else if constexpr (TIsTransferList<T>::value) ops = &JsonDetail::kListOps<typename TIsTransferList<T>::Element>;
  else if constexpr (IsTransferObject<T>) ops = &JsonDetail::kObjectOps<T>;
  else static_assert(sizeof(T) == 0, "no JSON reading for this type");
  return {&AField, ops};
}

// Members are matched to field names exactly; absent members leave the field as it was,
// unknown members (and "$id") are skipped.
template <class T> void ReadTransferObject(std::string_view AText, T& AObject) {
  static_assert(IsTransferObject<T>, "describe the class with BOOST_DESCRIBE_STRUCT/CLASS");
  ReadJson(AText, JsonSlotOf(AObject));
}
