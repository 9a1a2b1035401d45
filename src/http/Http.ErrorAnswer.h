// Every error answer of the servers, written in one place from one table: for each kind of
// error its status, its form and the code clients read.
#pragma once

#include <array>
#include <exception>
#include <span>
#include <string_view>

#include "common/Common.ErrorKind.h"
#include "http/Http.Server.h"

enum class TErrorForm : std::uint8_t {
  Json,         // {"error": {"code": ..., "message": ...}} in the service layer's indented form
  CompactJson,  // the same without whitespace
  Text,         // text/plain, the message as the body
  Empty,        // the status and header fields alone
  Bare,         // before any stage: fixed bytes, then the connection closes
};

struct TErrorField {
  std::string_view Name, Value;
};

struct TErrorKindInfo {
  TErrorKind Kind;
  int Status;                         // an HttpError's is its own
  TErrorForm Form;
  std::string_view Code;              // the Json forms' "code"
  std::string_view TypeName;          // a raised kind: the type the listener's answer names
  std::array<TErrorField, 2> Fields;  // header fields every answer of the kind carries
};

// The whole table, in the order of TErrorKind.
std::span<const TErrorKindInfo> ErrorKinds();
const TErrorKindInfo& ErrorKindInfo(TErrorKind AKind);

// The kind of a caught error: its own for the program's types, by its type for the standard
// library's (the nearest listed base), Exception for any other.
TErrorKind ErrorKindOf(const std::exception& AError);

struct TErrorAnswer {
  TErrorKind Kind;
  std::string_view Message = {};
  int Status = 0;                          // an HttpError's own; 0: the kind's
  const THttpHeaders* Fields = nullptr;    // what the raiser adds: Retry-After, Allow
  TErrorKind Raised = TErrorKind::Unknown;  // Unhandled: what escaped
};

// Sets the status and header fields and sends the body; the headers must not be sent yet.
void SendErrorAnswer(THttpResponse& AResponse, const TErrorAnswer& AAnswer);
// The bytes of a Bare kind's answer, status line to the empty line.
std::string_view BareErrorAnswer(TErrorKind AKind);
