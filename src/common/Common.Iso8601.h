// Reading ISO 8601 date-times: calendar, ordinal and week dates, optionally with a time of day
// and a zone designator. One reader serves the date texts of an edited row and the date-time
// fields of a JSON body.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/Common.DateTime.h"
#include "common/Common.ErrorKind.h"

// The message names the part that could not be read, or says that the date lies outside the
// years a date-time holds, and quotes the whole text.
class EIso8601Error : public ECodedError {
public:
  explicit EIso8601Error(const std::string& AMessage) : ECodedError(TErrorKind::DateError, AMessage) {}
};

// The text as a local date-time. A text with Z or an offset is converted to local time; a
// text without designator already is local time, as ISO 8601 has it, so a date alone stays
// that very date whatever the server's zone. Any four-digit year is read. Throws
// EIso8601Error.
TDateTime ReadIso8601DateTime(std::string_view AText);

// A time of day alone (hh, hh:mm, hh:mm:ss and the forms of ReadIso8601DateTime's time, no
// zone), on the day-count origin 1899-12-30: the form the JSON writer gives such a date-time.
// Throws EIso8601Error.
TDateTime ReadIso8601TimeOfDay(std::string_view AText);

// ReadIso8601DateTime within 0100-01-01 and 9999-12-31 (the day-count form's range, inside
// the date columns'): a text whose local time falls outside it, once converted, is refused.
TDateTime ISO8601ToLocalDateTime(const std::string& AText);

// False (value untouched) for a text that is empty or blank after trimming; otherwise the
// untrimmed text is read with ISO8601ToLocalDateTime, so surrounding blanks make it
// unreadable.
bool ParseDateOrZero(const std::string& AText, TDateTime& AValue);
