/*
 * Demangles a type name and trims it to the bare class name.
 */
#include "service/Http.Schema.h"

#include <boost/core/demangle.hpp>

std::string TransferObjectName(const char* AMangledName) {
  std::string name = boost::core::demangle(AMangledName);
  // Cut first, so that rfind below cannot match inside the arguments: a::B<c::D> gives B, not D>.
  if (const auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}
