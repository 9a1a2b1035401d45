// The kinds of error a client can be told about. What each kind is answered with (status, wire
// code, body form) is one table, in http/Http.ErrorAnswer.cpp; an error type states its kind
// where it is defined, so renaming a class cannot change what clients see.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

enum class TErrorKind : std::uint8_t {
  // Raised by an operation: an HttpError with a status of its choice, and its fixed forms.
  HttpError,
  Unauthorized,
  TooManyRequests,
  // The service layer refusing a call.
  UnknownPath,
  MethodNotAllowed,
  UnsupportedMediaType,
  InvalidJson,
  MissingParameter,
  EntityNotFound,
  // Errors of the program's own layers.
  DatabaseError,
  DatabaseUnreachable,
  DateError,
  ConvertError,
  ServerConfigError,
  ListenerError,
  TlsError,
  TokenCheckError,
  // The standard library's (and Boost's, known by what they wrap), most derived first.
  FilesystemError,
  SystemError,
  RangeError,
  OverflowError,
  UnderflowError,
  RegexError,
  RuntimeError,
  InvalidArgument,
  DomainError,
  LengthError,
  OutOfRange,
  FutureError,
  LogicError,
  BadArrayNewLength,
  BadAlloc,
  BadAnyCast,
  BadCast,
  BadTypeid,
  BadFunctionCall,
  BadOptionalAccess,
  BadVariantAccess,
  BadWeakPtr,
  BadException,
  Exception,
  // Something thrown that is no std::exception.
  Unknown,
  // The answers of the stages and the listener themselves.
  ServerError,
  Unhandled,
  NoToken,
  TokenRefused,
  NotFound,
  BadRequest,
  RequestTimeout,
  PayloadTooLarge,
  UriTooLong,
  HeaderFieldsTooLarge,
  Overloaded,
};

// An error that carries its kind; the program's own error types derive from it.
class ECodedError : public std::runtime_error {
public:
  ECodedError(TErrorKind AKind, const std::string& AMessage) : std::runtime_error(AMessage), FKind(AKind) {}
  TErrorKind Kind() const { return FKind; }

private:
  TErrorKind FKind;
};
