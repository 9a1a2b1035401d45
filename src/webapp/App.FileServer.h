// The web client file server: GET and HEAD of the files below a root folder. Folder URLs
// without "/" are redirected to it, a folder's index file is served, names match without
// regard to letter case, and nothing else is offered (no listings, ranges, conditional answers
// or caching: every request reads the file's bytes from disk, so a change shows at once).
// Small files keep their descriptors open on the connection threads between requests; one is
// used only while a stat of the name, made on every request, shows the same unchanged file.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstddef>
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

// A descriptor is kept only for a file whose last change is at least this old when it is
// opened: a change within the same tick of a coarse file system clock could leave the change
// time as it was, and the change would go unseen.
constexpr std::chrono::seconds kKeepOpenAfter{2};
// Per connection thread; the oldest goes first. The few files of a browser client fit.
constexpr std::size_t kKeptFilesPerThread = 32;
// Larger files gain little from an open saved, and a deleted one would hold its disk space.
constexpr std::uint64_t kKeptFileMaxBytes = 1024 * 1024;

// Whether a descriptor opened with AOpened may still answer for its name: ANow, a statx of the
// name, shows a regular file with the same device, inode and change time. Every chmod, chown,
// write, truncation or replacement of the file changes one of them.
bool SameUnchangedFile(const struct stat& AOpened, const struct statx& ANow);

// Whether a file opened at ANow, with AOpened its metadata then, may be kept open: a regular
// file of at most kKeptFileMaxBytes, last changed kKeepOpenAfter or longer before.
bool MayKeepOpen(const struct stat& AOpened, const timespec& ANow);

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
  std::string FAuthority;         // of the base URL, for a request without a Host header
};
