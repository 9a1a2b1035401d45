#include "webapp/App.FileServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/Common.Ascii.h"
#include "http/Http.Compress.h"
#include "http/Http.ErrorAnswer.h"
#include "http/Http.Util.h"
#include "webapp/App.ContentTypes.h"

namespace {

// Bodies go out in pieces of this size, so a large file never sits in memory.
constexpr std::uint64_t kChunk = 1024 * 1024;
constexpr std::string_view kIndexFiles[] = {"index.html", "index.htm"};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Splits on both separators; empty parts and "." are dropped, ".." climbs. Climbing above a
// relative start keeps the "..", above "/" it stays at "/".
void AppendParts(std::vector<std::string>& parts, std::string_view path, bool absolute) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.emplace_back(part);
      continue;
    }
    parts.emplace_back(part);
  }
}

// Whether any part of the path is "..".
bool Climbs(std::string_view path) {
  for (std::size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
    const bool starts = at == 0 || IsSeparator(path[at - 1]);
    const bool ends = at + 2 == path.size() || IsSeparator(path[at + 2]);
    if (starts && ends) return true;
  }
  return false;
}

// Characters no Windows file name may hold; the client's files never use them.
bool HasForbiddenCharacter(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
  });
}

class TFd {
public:
  TFd() = default;
  explicit TFd(int AFd) : FFd(AFd) {}
  TFd(TFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    std::swap(FFd, other.FFd);
    return *this;
  }
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  int Get() const { return FFd; }

private:
  int FFd = -1;
};

[[noreturn]] void ThrowOpenError(int error, std::string_view name) {
  throw std::system_error(error, std::generic_category(), "Cannot open \"" + std::string(name) + "\"");
}

// An opened file or folder with its metadata and its name as stored.
struct TEntry {
  TFd Fd;
  struct stat Stat {};
  std::string Name;

  bool IsFile() const { return S_ISREG(Stat.st_mode); }
  bool IsFolder() const { return S_ISDIR(Stat.st_mode); }
};

// Opens exactly this name (or path); nullopt when nothing is there. Non-blocking, so that a
// named pipe in the folder cannot hold the request.
std::optional<TEntry> OpenExact(int AFolder, std::string AName) {
  const int fd = ::openat(AFolder, AName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    ThrowOpenError(errno, AName);
  }
  TEntry entry;
  entry.Fd = TFd(fd);
  if (::fstat(fd, &entry.Stat) != 0) ThrowOpenError(errno, AName);
  entry.Name = std::move(AName);
  return entry;
}

// The folder's entry that equals AName but for letter case; the first in byte order when
// several do.
std::optional<std::string> FindIgnoringCase(int AFolder, std::string_view AName) {
  const int fd = ::openat(AFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowOpenError(errno, AName);
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    const int error = errno;
    ::close(fd);
    ThrowOpenError(error, AName);
  }
  std::optional<std::string> best;
  while (const dirent* item = ::readdir(folder)) {
    const std::string_view name = item->d_name;
    if (IEquals(name, AName) && (!best || name < *best)) best = std::string(name);
  }
  ::closedir(folder);
  return best;
}

// A name in a folder as a case-insensitive file system finds it: the exact name when it
// exists, so only a miss reads the folder.
std::optional<TEntry> OpenInFolder(int AFolder, const std::string& AName) {
  if (auto entry = OpenExact(AFolder, AName)) return entry;
  const auto stored = FindIgnoringCase(AFolder, AName);
  return stored ? OpenExact(AFolder, *stored) : std::nullopt;
}

// For a path whose exact name was not found: some name differs in case, or nothing is there.
// Matches part by part.
std::optional<TEntry> OpenIgnoringCase(const std::string& ARoot, const std::vector<std::string>& AParts) {
  auto folder = OpenExact(AT_FDCWD, ARoot);
  for (std::size_t i = 0; folder && folder->IsFolder() && i < AParts.size(); ++i) {
    auto entry = OpenInFolder(folder->Fd.Get(), AParts[i]);
    if (i + 1 == AParts.size()) return entry;
    folder = std::move(entry);
  }
  return std::nullopt;
}

void NotFound(THttpResponse& response) { SendErrorAnswer(response, {.Kind = TErrorKind::NotFound}); }

// Size and write time as this request saw them. The descriptor may be a kept one: it is only
// read at explicit offsets, never moved or closed here or by the connection.
void ServeFile(THttpResponse& response, int fd, std::uint64_t size, std::time_t modified, std::string_view type) {
  response.SetStatus(200);
  response.SetHeader("Last-Modified", HttpDate(modified));
  response.SetContentType(type);
  response.SetContentLength(size);
  if (!response.IsHeadRequest()) {
    // Only the size seen now is sent; a file cut shorter meanwhile fails the write.
    for (std::uint64_t offset = 0; offset < size; offset += kChunk)
      response.WriteFile(fd, offset, static_cast<std::size_t>(std::min(kChunk, size - offset)));
  }
  response.End();
}

// Whether the file's answer, of the given content type, has a gzip form beside the identity one.
bool HasGzipForm(std::uint64_t size, std::string_view type) {
  return size >= kGzipFileMinBytes && size <= kGzipFileMaxBytes && IsCompressibleType(type);
}

class TStringBodyWriter final : public IBodyWriter {
public:
  explicit TStringBodyWriter(std::string& AOut) : FOut(AOut) {}
  void Write(std::string_view data) override { FOut.append(data); }
  void Finish() override {}

private:
  std::string& FOut;
};

// The file's bytes compressed, read at explicit offsets in pieces of a fixed size.
std::string GzipOfFile(int fd, std::uint64_t size) {
  std::string gzip;
  TStringBodyWriter sink(gzip);
  TDeflateBodyWriter writer(sink, TCompressFormat::Gzip);
  std::vector<char> piece(64 * 1024);
  for (std::uint64_t offset = 0; offset < size;) {
    const ssize_t n = ::pread(fd, piece.data(), std::min<std::uint64_t>(piece.size(), size - offset),
                              static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the file");
    if (n == 0) throw std::runtime_error("The file became shorter while it was read");
    writer.Write(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
  writer.Finish();
  return gzip;
}

// The gzip form of the file as opened: the stored one, or one made now. Made now, it is
// stored only when the file did not change while it was read and its change has settled;
// otherwise it goes to this request alone. Nullptr while another request makes it: the
// identity form goes meanwhile instead of a second compression.
std::shared_ptr<const std::string> GzipForm(TGzipFileCache& cache, const TEntry& file) {
  const auto version = TGzipFileCache::TVersion::Of(file.Stat);
  auto lookup = cache.Find(version);
  if (!lookup.Make) return std::move(lookup.Gzip);
  std::shared_ptr<const std::string> made;
  struct stat after {};
  try {
    made = std::make_shared<const std::string>(GzipOfFile(file.Fd.Get(), static_cast<std::uint64_t>(file.Stat.st_size)));
    if (::fstat(file.Fd.Get(), &after) != 0) throw std::system_error(errno, std::generic_category(), "Cannot stat the file");
  } catch (...) {
    cache.Abandon(version);
    throw;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (TGzipFileCache::TVersion::Of(after) == version && ChangeSettled(after, now)) {
    cache.Store(version, made);
  } else {
    cache.Abandon(version);
  }
  return made;
}

// The answer for an opened file: gzipped when the client takes it and the file has that form.
void ServeFile(const THttpRequest& request, THttpResponse& response, const TEntry& file, TGzipFileCache& cache) {
  const auto size = static_cast<std::uint64_t>(file.Stat.st_size);
  const std::string_view type = ContentTypeOf(file.Name);
  if (HasGzipForm(size, type)) {
    VaryByEncoding(response);
    if (request.Method == "GET" && AcceptsEncoding(request, "gzip")) {
      if (const auto gzip = GzipForm(cache, file)) {
        response.SetStatus(200);
        response.SetHeader("Last-Modified", HttpDate(file.Stat.st_mtim.tv_sec));
        response.SetHeader("Content-Encoding", "gzip");
        response.SetContentType(type);
        response.Send(*gzip);
        return;
      }
    }
  }
  ServeFile(response, file.Fd.Get(), size, file.Stat.st_mtim.tv_sec, type);
}

// Descriptors of small files this thread served, by the path they were opened with, so that a
// request for one costs a statx instead of an open, a stat and a close. Closed when dropped,
// pushed out or at the thread's end.
class TKeptFiles {
public:
  struct TKept {
    std::string Path;
    TFd Fd;
    struct stat Opened {};
  };

  // The kept file of the path while the name still leads to it unchanged, with ANow its
  // metadata as of this request; a stale one is closed.
  const TKept* Find(const std::string& APath, struct statx& ANow) {
    const auto kept = std::find_if(FKept.begin(), FKept.end(), [&](const TKept& k) { return k.Path == APath; });
    if (kept == FKept.end()) return nullptr;
    // Follows links as the open did.
    if (::statx(AT_FDCWD, APath.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &ANow) == 0 &&
        SameUnchangedFile(kept->Opened, ANow))
      return &*kept;
    FKept.erase(kept);
    return nullptr;
  }

  // Takes over the file's descriptor when it may be kept. The path has no entry: Find came first.
  void Keep(const std::string& APath, TEntry& AFile) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (!MayKeepOpen(AFile.Stat, now)) return;
    if (FKept.size() >= kKeptFilesPerThread) FKept.erase(FKept.begin());
    FKept.push_back(TKept{APath, std::move(AFile.Fd), AFile.Stat});
  }

  void Drop(const std::string& APath) {
    std::erase_if(FKept, [&](const TKept& k) { return k.Path == APath; });
  }

private:
  std::vector<TKept> FKept;  // oldest first
};

TKeptFiles& ThreadKeptFiles() {
  thread_local TKeptFiles files;
  return files;
}

}  // namespace

std::optional<std::vector<std::string>> ResolveBelowRoot(std::string_view ARoot, std::string_view ARelative) {
  if (!ARelative.empty() && IsSeparator(ARelative.front())) return std::nullopt;
  const bool drive = ARelative.size() >= 2 && ARelative[1] == ':' && AsciiIsAlpha(ARelative[0]);
  if (drive) return std::nullopt;
  // A path that never climbs stays below any root as it is; only a climb needs the root's parts.
  if (!Climbs(ARelative)) {
    std::vector<std::string> below;
    AppendParts(below, ARelative, false);
    return below;
  }

  const bool absolute = !ARoot.empty() && ARoot.front() == '/';
  std::vector<std::string> root;
  AppendParts(root, ARoot, absolute);
  std::vector<std::string> path = root;
  AppendParts(path, ARelative, absolute);
  // Inside means: the root's own parts, then parts that do not climb.
  if (path.size() < root.size() || !std::equal(root.begin(), root.end(), path.begin())) return std::nullopt;
  std::vector<std::string> below(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end());
  if (std::find(below.begin(), below.end(), "..") != below.end()) return std::nullopt;
  return below;
}

bool SameUnchangedFile(const struct stat& AOpened, const struct statx& ANow) {
  constexpr unsigned kNeeded = STATX_TYPE | STATX_INO | STATX_CTIME | STATX_SIZE | STATX_MTIME;
  return (ANow.stx_mask & kNeeded) == kNeeded && S_ISREG(ANow.stx_mode) &&
         makedev(ANow.stx_dev_major, ANow.stx_dev_minor) == AOpened.st_dev && ANow.stx_ino == AOpened.st_ino &&
         ANow.stx_ctime.tv_sec == AOpened.st_ctim.tv_sec && ANow.stx_ctime.tv_nsec == AOpened.st_ctim.tv_nsec;
}

bool ChangeSettled(const struct stat& AOpened, const timespec& ANow) {
  const auto at = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
  return at(ANow) - at(AOpened.st_ctim) >= kKeepOpenAfter;
}

bool MayKeepOpen(const struct stat& AOpened, const timespec& ANow) {
  return S_ISREG(AOpened.st_mode) && static_cast<std::uint64_t>(AOpened.st_size) <= kKeptFileMaxBytes &&
         ChangeSettled(AOpened, ANow);
}

TGzipFileCache::TVersion TGzipFileCache::TVersion::Of(const struct stat& AStat) {
  const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {AStat.st_dev, AStat.st_ino, static_cast<std::int64_t>(AStat.st_size), ns(AStat.st_mtim), ns(AStat.st_ctim)};
}

TGzipFileCache::TLookup TGzipFileCache::Find(const TVersion& AVersion) {
  std::lock_guard lock(FLock);
  const TFileId id{AVersion.Device, AVersion.Inode};
  if (const auto found = FIndex.find(id); found != FIndex.end()) {
    const TList::iterator entry = found->second;
    if (entry->Version == AVersion) {
      FEntries.splice(FEntries.begin(), FEntries, entry);
      return {entry->Gzip, false};
    }
    Erase(entry);
  }
  FEntries.push_front(TEntry{AVersion, nullptr});
  FIndex.emplace(id, FEntries.begin());
  FBytes += kEntryOverhead;
  EvictPastBound();
  return {nullptr, true};
}

void TGzipFileCache::Store(const TVersion& AVersion, std::shared_ptr<const std::string> AGzip) {
  std::lock_guard lock(FLock);
  const auto found = FIndex.find(TFileId{AVersion.Device, AVersion.Inode});
  if (found == FIndex.end() || found->second->Version != AVersion || found->second->Gzip) return;
  const TList::iterator entry = found->second;
  if (AGzip->size() + kEntryOverhead > FMaxBytes) return Erase(entry);
  FBytes += AGzip->size();
  entry->Gzip = std::move(AGzip);
  FEntries.splice(FEntries.begin(), FEntries, entry);
  EvictPastBound();
}

void TGzipFileCache::Abandon(const TVersion& AVersion) {
  std::lock_guard lock(FLock);
  const auto found = FIndex.find(TFileId{AVersion.Device, AVersion.Inode});
  if (found != FIndex.end() && found->second->Version == AVersion && !found->second->Gzip) Erase(found->second);
}

std::size_t TGzipFileCache::Bytes() const {
  std::lock_guard lock(FLock);
  return FBytes;
}

void TGzipFileCache::EvictPastBound() {
  // The newest entry stays: a form that alone passes the bound was never stored.
  while (FBytes > FMaxBytes && std::next(FEntries.begin()) != FEntries.end()) Erase(std::prev(FEntries.end()));
}

void TGzipFileCache::Erase(TList::iterator AEntry) {
  FBytes -= kEntryOverhead + (AEntry->Gzip ? AEntry->Gzip->size() : 0);
  FIndex.erase(TFileId{AEntry->Version.Device, AEntry->Version.Inode});
  FEntries.erase(AEntry);
}

bool AnswerMayBeCompressed(const THttpRequest& ARequest) {
  if (ARequest.Method != "GET") return false;
  if (!AcceptsEncoding(ARequest, "gzip")) return false;
  // A folder's index file is HTML.
  if (ARequest.Path.empty() || ARequest.Path.back() == '/') return true;
  const std::size_t slash = ARequest.Path.rfind('/');
  return IsCompressibleType(ContentTypeOf(PercentDecode(ARequest.Path.substr(slash + 1))));
}

void TStaticFileServer::SetBaseUrl(const std::string& ABaseUrl) {
  FBaseUrl = ABaseUrl;
  try {
    const TBaseUrl url = ParseBaseUrl(ABaseUrl);
    const bool defaultPort = url.Port == (url.Scheme == "https" ? 443 : 80);
    FAuthority = defaultPort ? url.Host : url.Host + ":" + std::to_string(url.Port);
  } catch (const std::invalid_argument&) {
    // The listener refuses the same URL when the server starts, with its own message.
    FAuthority.clear();
  }
}

void TStaticFileServer::Handle(THttpContext& context) const {
  const THttpRequest& request = context.Request();
  THttpResponse& response = context.Response();
  if (request.Method != "GET" && request.Method != "HEAD") {
    THttpHeaders allowed;
    allowed.Set("Allow", "GET, HEAD");
    return SendErrorAnswer(response, {.Kind = TErrorKind::MethodNotAllowed, .Fields = &allowed});
  }

  std::string relative;
  for (const std::string& segment : context.Route().Rest()) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(segment);
  }
  // Without a root folder there is nothing to serve.
  const auto parts = FRootFolder.empty() ? std::nullopt : ResolveBelowRoot(FRootFolder, relative);
  if (!parts) return NotFound(response);
  if (HasForbiddenCharacter(relative))
    throw std::invalid_argument("The path holds characters a file name cannot have");

  std::string path = FRootFolder;
  for (const auto& part : *parts) path.append("/").append(part);
  // Answers written as they are run on the connection threads, a few; only they keep files
  // open, which bounds the descriptors held to those threads times kKeptFilesPerThread. A
  // gzipped answer runs on a worker, which may have to make the gzip form first.
  TKeptFiles* kept = AnswerMayBeCompressed(request) ? nullptr : &ThreadKeptFiles();
  if (kept) {
    struct statx now {};
    if (const auto* file = kept->Find(path, now)) {
      try {
        const std::string_view type = ContentTypeOf(file->Path);
        if (HasGzipForm(now.stx_size, type)) VaryByEncoding(response);
        ServeFile(response, file->Fd.Get(), now.stx_size, now.stx_mtime.tv_sec, type);
      } catch (...) {
        // Whatever went wrong, the next request opens the file afresh.
        kept->Drop(path);
        throw;
      }
      return;
    }
  }

  auto entry = OpenExact(AT_FDCWD, path);
  const bool exactName = entry.has_value();
  if (!entry) entry = OpenIgnoringCase(FRootFolder, *parts);
  if (!entry) return NotFound(response);
  if (entry->IsFile()) {
    ServeFile(request, response, *entry, FGzip);
    // A name found by its case-insensitive match is opened the long way every time.
    if (kept && exactName) kept->Keep(path, *entry);
    return;
  }
  if (!entry->IsFolder()) return NotFound(response);

  if (request.Path.empty() || request.Path.back() != '/') {
    std::string authority = request.Host.empty() ? FAuthority : request.Host;
    const std::string_view defaultPort = request.Scheme == "https" ? ":443" : ":80";
    if (authority.ends_with(defaultPort)) authority.resize(authority.size() - defaultPort.size());
    response.SetStatus(301);
    response.SetHeader("Location", request.Scheme + "://" + authority + request.Path + "/" + request.Query);
    response.End();
    return;
  }
  for (const std::string_view name : kIndexFiles) {
    const auto index = OpenInFolder(entry->Fd.Get(), std::string(name));
    if (index && index->IsFile()) return ServeFile(request, response, *index, FGzip);
  }
  NotFound(response);
}
