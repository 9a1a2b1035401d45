// The web client file server: GET and HEAD of the files below a root folder. Folder URLs
// without "/" are redirected to it, a folder's index file is served, names match without
// regard to letter case, and nothing else is offered (no listings, ranges, conditional answers
// or caching: every request reads the disk).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Http.Server.h"

// The parts of a relative request path below the root, with "." and ".." resolved and "\"
// separating like "/"; nullopt when the path leads outside the root, names a drive ("C:") or
// starts with a separator. ARoot is the root folder as configured.
std::optional<std::vector<std::string>> ResolveBelowRoot(std::string_view ARoot, std::string_view ARelative);

// Whether the answer to a request may be compressed (a GET of a compressible type, by the
// path's extension or an index file, from a client that accepts gzip or deflate). Every
// other answer is quick to write and holds no more than the file's descriptor.
bool AnswerMayBeCompressed(const THttpRequest& ARequest);

class TStaticFileServer {
public:
  // Both are fixed before the server starts and only read while it runs.
  void SetBaseUrl(const std::string& ABaseUrl);
  void SetRootFolder(std::string ARootFolder) { FRootFolder = std::move(ARootFolder); }
  const std::string& BaseUrl() const { return FBaseUrl; }
  const std::string& RootFolder() const { return FRootFolder; }

  // Answers one request. A file that cannot be opened or read raises, for the stages outside.
  void Handle(THttpContext& context) const;

private:
  std::string FBaseUrl;
  std::string FRootFolder;
  std::size_t FBaseSegments = 0;  // path segments of the base URL, skipped in every request
  std::string FAuthority;         // of the base URL, for a request without a Host header
};
