// The ISO 8601 reader of edited rows' dates: any text is read or refused with its own error,
// and what it reads is a date-time within the years 100 to 9999.
#include <cmath>

#include "FuzzSupport.h"
#include "common/Common.Iso8601.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(Fuzz::Text(data, size));
  try {
    const TDateTime value = ISO8601ToLocalDateTime(text);
    if (!std::isfinite(value.Value)) Fuzz::Fail("a date-time that is no number");
    const int year = DecodeDateTime(value).Year;
    if (year < 100 || year > 9999) Fuzz::Fail("a date-time outside the years 100 to 9999");
  } catch (const EIso8601Error&) {
  }
  TDateTime value{};
  try {
    ParseDateOrZero(text, value);
  } catch (const EIso8601Error&) {
  }
  return 0;
}
