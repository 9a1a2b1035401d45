// The web client file server: GET and HEAD of the files below a root folder. Folder URLs
// without "/" are redirected to it, a folder's index file is served, names match without
// regard to letter case, and nothing else is offered (no listings, ranges, conditional answers
// or caching: every request looks at the file on disk, so a change shows at once).
// Small files keep their descriptors open on the connection threads between requests; one is
// used only while a stat of the name, made on every request, shows the same unchanged file.
// Text files are sent gzipped to clients that take it, each version of a file compressed once.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/Http.Server.h"

// The parts of a relative request path below the root, with "." and ".." resolved and "\"
// separating like "/"; nullopt when the path leads outside the root, names a drive ("C:") or
// starts with a separator. ARoot is the root folder as configured.
std::optional<std::vector<std::string>> ResolveBelowRoot(std::string_view ARoot, std::string_view ARelative);

// Whether the answer to a request may be compressed (a GET of a compressible type, by the
// path's extension or an index file, from a client that accepts gzip). Every other answer is
// quick to write and holds no more than the file's descriptor.
bool AnswerMayBeCompressed(const THttpRequest& ARequest);

// Files of a compressible type in this size range are sent gzipped; below, gzip saves less
// than a round trip, above, one compression would hold a worker too long and its output too
// much of the cache.
constexpr std::uint64_t kGzipFileMinBytes = 1024;
constexpr std::uint64_t kGzipFileMaxBytes = 8 * 1024 * 1024;
// What the gzip forms of files may take, the whole process; the browser client's few files
// fit many times over.
constexpr std::size_t kGzipCacheBytes = 32 * 1024 * 1024;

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

// Whether a file whose metadata is AOpened was last changed kKeepOpenAfter or longer before
// ANow: only then do its metadata tell each later change apart.
bool ChangeSettled(const struct stat& AOpened, const timespec& ANow);

// Whether a file opened at ANow, with AOpened its metadata then, may be kept open: a regular
// file of at most kKeptFileMaxBytes whose change has settled.
bool MayKeepOpen(const struct stat& AOpened, const timespec& ANow);

// The gzip forms of files, one per file (device and inode), each standing for one version of
// it: a form is found only for the same size, write time and change time it was made of. Past
// the byte bound the least recently used go. Safe for any number of threads.
class TGzipFileCache {
public:
  struct TVersion {
    dev_t Device = 0;
    ino_t Inode = 0;
    std::int64_t Size = 0;
    std::int64_t Modified = 0;  // nanoseconds
    std::int64_t Changed = 0;
    bool operator==(const TVersion&) const = default;
    static TVersion Of(const struct stat& AStat);
  };
  struct TLookup {
    std::shared_ptr<const std::string> Gzip;  // the stored form, or nullptr
    // No stored form and nobody making one: the caller makes it and calls Store or Abandon.
    bool Make = false;
  };
  // What each entry costs beside its bytes.
  static constexpr std::size_t kEntryOverhead = 256;

  explicit TGzipFileCache(std::size_t AMaxBytes = kGzipCacheBytes) : FMaxBytes(AMaxBytes) {}

  // The form of this version; a form of another version of the same file is dropped.
  TLookup Find(const TVersion& AVersion);
  // Keeps what a caller told to make made; ignored when that version is no longer awaited.
  void Store(const TVersion& AVersion, std::shared_ptr<const std::string> AGzip);
  // Gives up making it; the next request for the version makes it.
  void Abandon(const TVersion& AVersion);
  // The bytes held, entries' overhead included.
  std::size_t Bytes() const;

private:
  struct TEntry {
    TVersion Version;
    std::shared_ptr<const std::string> Gzip;  // nullptr while being made
  };
  struct TFileId {
    dev_t Device;
    ino_t Inode;
    bool operator==(const TFileId&) const = default;
  };
  struct TFileIdHash {
    std::size_t operator()(const TFileId& AId) const noexcept {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(AId.Inode) * 0x9E3779B97F4A7C15ull ^
                                        static_cast<std::uint64_t>(AId.Device));
    }
  };
  using TList = std::list<TEntry>;

  void Erase(TList::iterator AEntry);
  void EvictPastBound();

  const std::size_t FMaxBytes;
  mutable std::mutex FLock;
  TList FEntries;  // most recently used first
  std::unordered_map<TFileId, TList::iterator, TFileIdHash> FIndex;
  std::size_t FBytes = 0;
};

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
  // The gzip forms are made and kept while requests are answered.
  mutable TGzipFileCache FGzip;
  std::string FBaseUrl;
  std::string FRootFolder;
  std::string FAuthority;         // of the base URL, for a request without a Host header
};
