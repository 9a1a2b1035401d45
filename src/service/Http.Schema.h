// OpenAPI 2.0 schemas of the types operations take and answer, derived from the same type
// descriptions that drive writing and binding.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "service/Http.Json.h"

// The "definitions" of one document, filled as schemas refer to transfer objects.
using TSchemaDefinitions = boost::json::object;
using TSchemaFunction = boost::json::value (*)(TSchemaDefinitions&);

// The class name without namespaces, as used under "definitions".
std::string TransferObjectName(const char* AMangledName);

template <class T> struct TSchemaOf;

template <class T> boost::json::value SchemaOf(TSchemaDefinitions& defs) { return TSchemaOf<T>::Get(defs); }

template <> struct TSchemaOf<std::string> {
  static boost::json::value Get(TSchemaDefinitions&) { return {{"type", "string"}}; }
};
template <> struct TSchemaOf<std::int32_t> {
  static boost::json::value Get(TSchemaDefinitions&) { return {{"type", "integer"}, {"format", "int32"}}; }
};
template <> struct TSchemaOf<std::int64_t> {
  static boost::json::value Get(TSchemaDefinitions&) { return {{"type", "integer"}, {"format", "int64"}}; }
};
template <> struct TSchemaOf<bool> {
  static boost::json::value Get(TSchemaDefinitions&) { return {{"type", "boolean"}}; }
};
template <> struct TSchemaOf<double> {
  static boost::json::value Get(TSchemaDefinitions&) { return {{"type", "number"}, {"format", "double"}}; }
};
template <> struct TSchemaOf<TDateTime> {
  // The shortest local form, without zone: no RFC 3339 date-time, which needs both.
  static boost::json::value Get(TSchemaDefinitions&) {
    return {{"type", "string"},
            {"pattern", R"(^(\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{3})?)?)?|\d{2}:\d{2}(:\d{2}(\.\d{3})?)?)$)"},
            {"description",
             "Local date and time without zone, in the shortest of 2024-03-05, 2024-03-05T10:30, "
             "2024-03-05T10:30:15 and 2024-03-05T10:30:15.250. The zero date-time is 1899-12-30; a time "
             "of day on that date is written alone (10:30)."}};
  }
};
template <> struct TSchemaOf<TVariant> {
  // No single JSON type: null, a number (a date-time as day count, or an integer) or a string.
  static boost::json::value Get(TSchemaDefinitions&) {
    return {{"description", "null, a number or a string"}, {"x-nullable", true}};
  }
};
template <> struct TSchemaOf<boost::json::object> {
  static boost::json::value Get(TSchemaDefinitions&) { return {{"type", "object"}}; }
};
template <> struct TSchemaOf<std::shared_ptr<boost::json::object>> : TSchemaOf<boost::json::object> {};

// The schema of one field of a transfer object: its type's, where an object may also be null.
// A contract's header may narrow a loosely typed field (a TVariant) to what it really holds by
// specialising this for the field's member pointer.
template <class F> constexpr bool IsObjectField = false;
template <class T>
  requires IsTransferObject<T>
constexpr bool IsObjectField<std::shared_ptr<T>> = true;

template <auto AMember, class F> struct TFieldSchema {
  static boost::json::value Get(TSchemaDefinitions& defs) {
    boost::json::value schema = SchemaOf<F>(defs);
    if constexpr (IsObjectField<F>) schema.as_object()["x-nullable"] = true;
    return schema;
  }
};

template <class T>
  requires IsTransferObject<T>
struct TSchemaOf<T> {
  static boost::json::value Get(TSchemaDefinitions& defs) {
    const std::string name = TransferObjectName(typeid(T).name());
    if (!defs.contains(name)) {
      defs[name] = boost::json::object{};  // placeholder: a class may refer to itself
      boost::json::object properties;
      boost::mp11::mp_for_each<TTransferFields<T>>([&](auto D) {
        using F = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
        properties[JsonFieldName(D.name)] = TFieldSchema<decltype(D)::pointer, F>::Get(defs);
      });
      defs[name] = boost::json::object{{"type", "object"}, {"properties", std::move(properties)}};
    }
    return {{"$ref", "#/definitions/" + name}};
  }
};
template <class T>
  requires IsTransferObject<T>
struct TSchemaOf<std::shared_ptr<T>> : TSchemaOf<T> {};
template <class T>
  requires IsTransferObject<T>
struct TSchemaOf<std::vector<std::shared_ptr<T>>> {
  static boost::json::value Get(TSchemaDefinitions& defs) {
    return {{"type", "array"}, {"items", SchemaOf<T>(defs)}};
  }
};
