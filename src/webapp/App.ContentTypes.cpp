/*
 * Maps a file name to its media type by a binary search on its lower-cased last extension, in a
 * table whose order is checked at compile time.
 */
#include "webapp/App.ContentTypes.h"

#include <algorithm>
#include <string>

#include "http/Http.Util.h"

namespace {

constexpr TContentTypeRow kRows[] = {
#include "App.ContentTypes.inc"
};

constexpr bool SortedAndUnique() {
  // Strict order between neighbours also rules out duplicates.
  for (std::size_t i = 1; i < std::size(kRows); ++i)
    if (!(kRows[i - 1].Extension < kRows[i].Extension)) return false;
  return true;
}
// The lookup below is a binary search.
static_assert(SortedAndUnique(), "the generated content-type table must be sorted without duplicates");

constexpr std::string_view kDefaultType = "application/octet-stream";

}  // namespace

std::span<const TContentTypeRow> ContentTypeTable() { return kRows; }

std::string_view ContentTypeOf(std::string_view AFileName) {
  const std::size_t slash = AFileName.find_last_of("/\\");
  // Drops the folders, so the dot in "a.d/readme" is not taken for an extension.
  if (slash != std::string_view::npos) AFileName.remove_prefix(slash + 1);
  const std::size_t dot = AFileName.rfind('.');
  if (dot == std::string_view::npos) return kDefaultType;
  // The key keeps its dot, as the rows do: "x.tar.GZ" looks up ".gz".
  const std::string extension = AsciiLower(AFileName.substr(dot));
  const auto* row = std::lower_bound(std::begin(kRows), std::end(kRows), extension,
                                     [](const TContentTypeRow& r, const std::string& key) { return r.Extension < key; });
  // The search stops at the first row not below the key, which may be another extension or the
  // end.
  return row != std::end(kRows) && row->Extension == extension ? row->MediaType : kDefaultType;
}
