// The ISO 8601 reader of edited rows' dates: any text is read or refused with its own error,
// and what it reads is a finite date-time.
#include <cmath>

#include "FuzzSupport.h"
#include "api/Api.Iso8601.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(Fuzz::Text(data, size));
  try {
    if (!std::isfinite(ISO8601ToLocalDateTime(text).Value)) Fuzz::Fail("a date-time that is no number");
  } catch (const EIso8601Error&) {
  }
  TDateTime value{};
  try {
    ParseDateOrZero(text, value);
  } catch (const EIso8601Error&) {
  }
  return 0;
}
