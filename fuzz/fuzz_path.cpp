// The file server's path resolution: whatever the request path, an accepted one is a list of
// plain names below the root (none empty, ".", ".." or holding a separator), so the file
// opened can never lie outside the root. (Characters no file name may have are refused later,
// by the handler.)
#include <string_view>

#include "FuzzSupport.h"
#include "webapp/App.FileServer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = ResolveBelowRoot("static", Fuzz::Text(data, size));
  if (!parts) return 0;
  for (const std::string& name : *parts) {
    if (name.empty() || name == "." || name == "..") Fuzz::Fail("an empty, \".\" or \"..\" name was accepted");
    if (name.find_first_of("/\\") != std::string::npos) Fuzz::Fail("a name with a separator was accepted");
  }
  return 0;
}
