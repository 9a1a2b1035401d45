/*
 * Turns a kind of error into an HTTP answer by way of one constant table, indexed by the kind's
 * enum value. A caught exception is mapped to its kind by ErrorKindOf; SendErrorAnswer then takes
 * the kind's row and writes status, header fields and a body in the row's form. Kinds of the Bare
 * form can also be had as complete response bytes, which are built once from the same rows.
 */
#include "http/Http.ErrorAnswer.h"

#include <any>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <typeinfo>
#include <variant>

#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "http/Http.Util.h"

namespace {

using K = TErrorKind;
using F = TErrorForm;

// Retry-After counts in seconds, so the client is asked to wait five of them.
constexpr TErrorField kRetryLater{"Retry-After", "5"};
// A refusal is about one caller and one moment: never kept by a cache.
constexpr std::array<TErrorField, 2> kChallenge{{{"www-authenticate", "Bearer"}, {"Cache-Control", "no-store"}}};

// The wire codes and type names are spelled here and nowhere else.
constexpr TErrorKindInfo kErrorKinds[] = {
    {K::HttpError, 500, F::Json, "Exception", "EHttpError", {}},
    {K::Unauthorized, 401, F::Json, "Unauthorized", "EHttpUnauthorized", {}},
    {K::TooManyRequests, 429, F::Json, "TooManyRequests", "EHttpTooManyRequests", {}},
    {K::UnknownPath, 404, F::Json, "UrlInfoError", "EHttpError", {}},
    {K::MethodNotAllowed, 405, F::Empty, "", "", {}},
    {K::UnsupportedMediaType, 415, F::Json, "UnsupportedMediaType", "EHttpError", {}},
    {K::InvalidJson, 400, F::Json, "InvalidJson", "EInvalidJson", {}},
    {K::MissingParameter, 400, F::Json, "MissingParameter", "EHttpError", {}},
    {K::EntityNotFound, 404, F::Json, "EntityNotFound", "EHttpError", {}},
    {K::DatabaseError, 500, F::Json, "DatabaseError", "EDatabaseError", {}},
    {K::DatabaseUnreachable, 500, F::Json, "TConnectFailure", "TConnectFailure", {}},
    {K::DateError, 500, F::Json, "Iso8601Error", "EIso8601Error", {}},
    {K::ConvertError, 500, F::Json, "ConvertError", "EConvertError", {}},
    {K::ServerConfigError, 500, F::Json, "ServerConfigError", "EServerConfigError", {}},
    {K::ListenerError, 500, F::Json, "THttpListenerError", "THttpListenerError", {}},
    {K::TlsError, 500, F::Json, "TlsError", "ETlsError", {}},
    {K::TokenCheckError, 500, F::Json, "TJwtCheckError", "TJwtCheckError", {}},
    {K::FilesystemError, 500, F::Json, "filesystem_error", "filesystem_error", {}},
    {K::SystemError, 500, F::Json, "system_error", "system_error", {}},
    {K::RangeError, 500, F::Json, "range_error", "range_error", {}},
    {K::OverflowError, 500, F::Json, "overflow_error", "overflow_error", {}},
    {K::UnderflowError, 500, F::Json, "underflow_error", "underflow_error", {}},
    {K::RegexError, 500, F::Json, "regex_error", "regex_error", {}},
    {K::RuntimeError, 500, F::Json, "Exception", "runtime_error", {}},
    {K::InvalidArgument, 500, F::Json, "invalid_argument", "invalid_argument", {}},
    {K::DomainError, 500, F::Json, "domain_error", "domain_error", {}},
    {K::LengthError, 500, F::Json, "length_error", "length_error", {}},
    {K::OutOfRange, 500, F::Json, "out_of_range", "out_of_range", {}},
    {K::FutureError, 500, F::Json, "future_error", "future_error", {}},
    {K::LogicError, 500, F::Json, "logic_error", "logic_error", {}},
    {K::BadArrayNewLength, 500, F::Json, "bad_array_new_length", "bad_array_new_length", {}},
    {K::BadAlloc, 500, F::Json, "bad_alloc", "bad_alloc", {}},
    {K::BadAnyCast, 500, F::Json, "bad_any_cast", "bad_any_cast", {}},
    {K::BadCast, 500, F::Json, "bad_cast", "bad_cast", {}},
    {K::BadTypeid, 500, F::Json, "bad_typeid", "bad_typeid", {}},
    {K::BadFunctionCall, 500, F::Json, "bad_function_call", "bad_function_call", {}},
    {K::BadOptionalAccess, 500, F::Json, "bad_optional_access", "bad_optional_access", {}},
    {K::BadVariantAccess, 500, F::Json, "bad_variant_access", "bad_variant_access", {}},
    {K::BadWeakPtr, 500, F::Json, "bad_weak_ptr", "bad_weak_ptr", {}},
    {K::BadException, 500, F::Json, "bad_exception", "bad_exception", {}},
    {K::Exception, 500, F::Json, "Exception", "exception", {}},
    {K::Unknown, 500, F::Json, "Exception", "unknown", {}},
    {K::ServerError, 500, F::CompactJson, "ServerError", "", {}},
    {K::Unhandled, 500, F::Text, "", "", {}},
    {K::NoToken, 401, F::Text, "", "", kChallenge},
    {K::TokenRefused, 401, F::Text, "", "", kChallenge},
    {K::NotFound, 404, F::Empty, "", "", {}},
    {K::BadRequest, 400, F::Bare, "", "", {}},
    {K::RequestTimeout, 408, F::Bare, "", "", {}},
    {K::PayloadTooLarge, 413, F::Bare, "", "", {}},
    {K::UriTooLong, 414, F::Bare, "", "", {}},
    {K::HeaderFieldsTooLarge, 431, F::Bare, "", "", {}},
    // By then the bodies held now have either come in or been given up.
    {K::Overloaded, 503, F::Bare, "", "", {kRetryLater}},
};

// Checks at compile time that row i holds the kind with value i, which is what lets ErrorKindInfo
// index the table without a search. The last line ties the number of rows to Overloaded, so that
// kind has to stay the last: a row added after it stops the build.
constexpr bool InKindOrder() {
  for (std::size_t i = 0; i < std::size(kErrorKinds); ++i)
    if (static_cast<std::size_t>(kErrorKinds[i].Kind) != i) return false;
  return static_cast<std::size_t>(K::Overloaded) + 1 == std::size(kErrorKinds);
}
static_assert(InKindOrder(), "the table lists every kind once, in the order of TErrorKind");

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing. It also matches
// types derived from T, which is why the order of kStandardTypes decides the result:
// boost::system::system_error is a std::runtime_error too and has to be tested before it.
template <class T> bool Is(const std::exception& e) { return dynamic_cast<const T*>(&e) != nullptr; }

// The test is a plain function pointer, so instances of Is can fill a constexpr table.
struct TStandardType {
  bool (*Matches)(const std::exception&);
  TErrorKind Kind;
};

// Most derived first: a type not listed is known by its nearest listed base.
constexpr TStandardType kStandardTypes[] = {
    {Is<std::filesystem::filesystem_error>, K::FilesystemError},
    {Is<std::system_error>, K::SystemError},
    {Is<boost::system::system_error>, K::SystemError},
    {Is<std::range_error>, K::RangeError},
    {Is<std::overflow_error>, K::OverflowError},
    {Is<std::underflow_error>, K::UnderflowError},
    {Is<std::regex_error>, K::RegexError},
    {Is<std::runtime_error>, K::RuntimeError},
    {Is<std::invalid_argument>, K::InvalidArgument},
    {Is<std::domain_error>, K::DomainError},
    {Is<std::length_error>, K::LengthError},
    {Is<std::out_of_range>, K::OutOfRange},
    {Is<std::future_error>, K::FutureError},
    {Is<std::logic_error>, K::LogicError},
    {Is<std::bad_array_new_length>, K::BadArrayNewLength},
    {Is<std::bad_alloc>, K::BadAlloc},
    {Is<std::bad_any_cast>, K::BadAnyCast},
    {Is<std::bad_cast>, K::BadCast},
    {Is<std::bad_typeid>, K::BadTypeid},
    {Is<std::bad_function_call>, K::BadFunctionCall},
    {Is<std::bad_optional_access>, K::BadOptionalAccess},
    {Is<std::bad_variant_access>, K::BadVariantAccess},
    {Is<std::bad_weak_ptr>, K::BadWeakPtr},
    {Is<std::bad_exception>, K::BadException},
};

// Unused slots of a row's field array have an empty name and are skipped. The raiser's own fields
// follow the table's; AMore is null when there are none.
void AddFields(THttpResponse& AResponse, const TErrorKindInfo& AInfo, const THttpHeaders* AMore) {
  for (const TErrorField& field : AInfo.Fields)
    if (!field.Name.empty()) AResponse.SetHeader(field.Name, field.Value);
  if (AMore)
    for (const auto& [name, value] : AMore->Fields()) AResponse.SetHeader(name, value);
}

// Both strings go through AppendJsonString, which adds the quotes and the escapes, so a message
// with quotes or line breaks still gives valid JSON. Compact, with code ServerError and message x,
// the result is {"error":{"code":"ServerError","message":"x"}}.
std::string JsonBody(std::string_view ACode, std::string_view AMessage, bool ACompact) {
  std::string body = ACompact ? "{\"error\":{\"code\":" : "{\r\n    \"error\": {\r\n        \"code\": ";
  AppendJsonString(body, ACode);
  body += ACompact ? ",\"message\":" : ",\r\n        \"message\": ";
  AppendJsonString(body, AMessage);
  body += ACompact ? "}}" : "\r\n    }\r\n}";
  return body;
}

// Writes the response by hand, without a THttpResponse, so every line needs its own line break and
// the empty line at the end is what closes the header. For Overloaded the text starts with
// "HTTP/1.1 503 Service Unavailable", followed by "Retry-After: 5".
std::string BareText(const TErrorKindInfo& AInfo) {
  std::string text = "HTTP/1.1 " + std::to_string(AInfo.Status) + " ";
  text += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(AInfo.Status));
  text += "\r\n";
  for (const TErrorField& field : AInfo.Fields)
    if (!field.Name.empty()) text.append(field.Name).append(": ").append(field.Value).append("\r\n");
  // Like every other answer it says that its (empty) body is not to be sniffed.
  text += "Content-Length: 0\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  return text;
}

}  // namespace

std::span<const TErrorKindInfo> ErrorKinds() { return kErrorKinds; }

// There is no bounds check: AKind has to be a real enumerator, for which the static_assert above
// guarantees the matching row.
const TErrorKindInfo& ErrorKindInfo(TErrorKind AKind) { return kErrorKinds[static_cast<std::size_t>(AKind)]; }

TErrorKind ErrorKindOf(const std::exception& AError) {
  // Tried first, so that a coded error which also matches a standard type keeps the kind it
  // carries.
  if (const auto* coded = dynamic_cast<const ECodedError*>(&AError)) return coded->Kind();
  for (const TStandardType& type : kStandardTypes)
    if (type.Matches(AError)) return type.Kind;
  return K::Exception;
}

// Header fields and status go in before the body, because Send and End complete the answer.
void SendErrorAnswer(THttpResponse& AResponse, const TErrorAnswer& AAnswer) {
  const TErrorKindInfo& info = ErrorKindInfo(AAnswer.Kind);
  AddFields(AResponse, info, AAnswer.Fields);
  // A status of 0 means none was given. An HttpError with 409 is answered as 409, one with 0 as
  // the table's 500.
  AResponse.SetStatus(AAnswer.Status ? AAnswer.Status : info.Status);
  switch (info.Form) {
    case F::Json:
    case F::CompactJson:
      return AResponse.Send("application/json", JsonBody(info.Code, AAnswer.Message, info.Form == F::CompactJson));
    case F::Text:
      // Unhandled is the one text kind that wraps its message: it names the type that escaped,
      // taken from the row of Raised. With Raised OutOfRange and the message "bad index" the first
      // line reads "Exception Class: out_of_range " and the second "Message: bad index".
      if (AAnswer.Kind != K::Unhandled) return AResponse.Send("text/plain", AAnswer.Message);
      return AResponse.Send("text/plain", "Exception Class: " + std::string(ErrorKindInfo(AAnswer.Raised).TypeName) +
                                              " \r\nMessage: " + std::string(AAnswer.Message));
    case F::Empty:
    // A Bare kind sent through a response object is treated like an Empty one: status and fields
    // without a body. The fixed bytes come from BareErrorAnswer alone.
    case F::Bare:
      return AResponse.End();
  }
}

std::string_view BareErrorAnswer(TErrorKind AKind) {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together. The returned views point into these strings, which live until the
  // program exits.
  static const auto texts = [] {
    // One slot per kind keeps the index the same as the table's. Slots of kinds that are not Bare
    // stay empty, so asking for one of those returns an empty view.
    std::array<std::string, std::size(kErrorKinds)> out;
    for (const TErrorKindInfo& info : kErrorKinds)
      if (info.Form == F::Bare) out[static_cast<std::size_t>(info.Kind)] = BareText(info);
    return out;
  }();
  return texts[static_cast<std::size_t>(AKind)];
}
