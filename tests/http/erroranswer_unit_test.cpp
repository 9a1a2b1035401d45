// Which kind of error a caught exception is: by the kind it states or by its standard type,
// never by its name.
#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/throw_exception.hpp>

#include "db/Common.Database.Connection.h"
#include "http/Http.ErrorAnswer.h"
#include "service/Http.Service.h"

namespace elsewhere {
// Named like the database layer's error, but none of its kind.
class EDatabaseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
}  // namespace elsewhere

namespace {

class TNotListed : public std::invalid_argument {
public:
  using std::invalid_argument::invalid_argument;
};

TErrorKind KindOf(const std::function<void()>& raise) {
  try {
    raise();
  } catch (const std::exception& e) {
    return ErrorKindOf(e);
  }
  ADD_FAILURE() << "nothing raised";
  return TErrorKind::Unknown;
}

}  // namespace

TEST(ErrorKinds, AnErrorIsKnownByItsKindOrItsStandardTypeNotByItsName) {
  struct TCase {
    const char* name;
    std::function<void()> raise;
    TErrorKind kind;
  };
  const std::vector<TCase> cases = {
      {"the database layer's own", [] { throw EDatabaseError("m"); }, TErrorKind::DatabaseError},
      {"one merely named like it", [] { throw elsewhere::EDatabaseError("m"); }, TErrorKind::RuntimeError},
      {"an HttpError's fixed form", [] { throw EHttpUnauthorized("m"); }, TErrorKind::Unauthorized},
      {"a standard type not listed, by its nearest listed base", [] { throw TNotListed("m"); },
       TErrorKind::InvalidArgument},
      {"a stream failure, a system error", [] { throw std::ios_base::failure("m"); }, TErrorKind::SystemError},
      {"a regex error before the runtime error it is", [] { std::regex("("); }, TErrorKind::RegexError},
      {"boost's wrapper, by what it wraps", [] { boost::throw_exception(std::length_error("m")); },
       TErrorKind::LengthError},
      {"the generic type", [] { throw std::exception(); }, TErrorKind::Exception},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.raise), c.kind) << c.name;
}

TEST(ErrorKinds, EveryKindHasWhatItsFormNeeds) {
  for (const TErrorKindInfo& info : ErrorKinds()) {
    SCOPED_TRACE(static_cast<int>(info.Kind));
    EXPECT_GE(info.Status, 400);
    const bool json = info.Form == TErrorForm::Json || info.Form == TErrorForm::CompactJson;
    EXPECT_EQ(!info.Code.empty(), json) << "a code exactly where a body carries one";
    // What an operation or a stage raises is answered by the service layer, and named by the
    // listener when it escapes every stage.
    if (info.Form == TErrorForm::Json) {
      EXPECT_FALSE(info.TypeName.empty());
    }
  }
}
