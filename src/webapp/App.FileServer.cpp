#include "webapp/App.FileServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "http/Http.Compress.h"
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

std::optional<TEntry> OpenBelowRoot(const std::string& ARoot, const std::vector<std::string>& AParts) {
  std::string path = ARoot;
  for (const auto& part : AParts) path.append("/").append(part);
  if (auto entry = OpenExact(AT_FDCWD, std::move(path))) return entry;
  // Some name differs in case, or nothing is there: match part by part.
  auto folder = OpenExact(AT_FDCWD, ARoot);
  for (std::size_t i = 0; folder && folder->IsFolder() && i < AParts.size(); ++i) {
    auto entry = OpenInFolder(folder->Fd.Get(), AParts[i]);
    if (i + 1 == AParts.size()) return entry;
    folder = std::move(entry);
  }
  return std::nullopt;
}

void NotFound(THttpResponse& response) {
  response.SetStatus(404);
  response.End();
}

void ServeFile(THttpResponse& response, const TEntry& file) {
  const auto size = static_cast<std::uint64_t>(file.Stat.st_size);
  response.SetStatus(200);
  response.SetHeader("Last-Modified", HttpDate(file.Stat.st_mtim.tv_sec));
  response.SetContentType(ContentTypeOf(file.Name));
  response.SetContentLength(size);
  if (!response.IsHeadRequest()) {
    // Only the size seen at opening is sent; a file cut shorter meanwhile fails the write.
    for (std::uint64_t offset = 0; offset < size; offset += kChunk)
      response.WriteFile(file.Fd.Get(), offset, static_cast<std::size_t>(std::min(kChunk, size - offset)));
  }
  response.End();
}

}  // namespace

std::optional<std::vector<std::string>> ResolveBelowRoot(std::string_view ARoot, std::string_view ARelative) {
  if (!ARelative.empty() && IsSeparator(ARelative.front())) return std::nullopt;
  const bool drive = ARelative.size() >= 2 && ARelative[1] == ':' &&
                     ((ARelative[0] >= 'A' && ARelative[0] <= 'Z') || (ARelative[0] >= 'a' && ARelative[0] <= 'z'));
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

bool AnswerMayBeCompressed(const THttpRequest& ARequest) {
  if (ARequest.Method != "GET") return false;
  const std::string* accept = ARequest.Headers.Find("Accept-Encoding");
  if (!accept) return false;
  const std::string encoding = NegotiateEncoding(*accept);
  if (encoding.empty() || encoding == "identity") return false;
  // A folder's index file is HTML.
  if (ARequest.Path.empty() || ARequest.Path.back() == '/') return true;
  const std::size_t slash = ARequest.Path.rfind('/');
  return IsCompressibleType(ContentTypeOf(PercentDecode(ARequest.Path.substr(slash + 1))));
}

void TStaticFileServer::SetBaseUrl(const std::string& ABaseUrl) {
  FBaseUrl = ABaseUrl;
  try {
    const TBaseUrl url = ParseBaseUrl(ABaseUrl);
    FBaseSegments = url.Segments.size();
    const bool defaultPort = url.Port == (url.Scheme == "https" ? 443 : 80);
    FAuthority = defaultPort ? url.Host : url.Host + ":" + std::to_string(url.Port);
  } catch (const std::invalid_argument&) {
    // The listener refuses the same URL when the server starts, with its own message.
    FBaseSegments = 0;
    FAuthority.clear();
  }
}

void TStaticFileServer::Handle(THttpContext& context) const {
  const THttpRequest& request = context.Request();
  THttpResponse& response = context.Response();
  if (request.Method != "GET" && request.Method != "HEAD") {
    response.SetStatus(405);
    response.SetHeader("Allow", "GET, HEAD");
    response.End();
    return;
  }

  const std::vector<std::string> segments = DecodedPathSegments(request.Path);
  std::string relative;
  for (std::size_t i = FBaseSegments; i < segments.size(); ++i) {
    if (!relative.empty()) relative.push_back('/');
    relative.append(segments[i]);
  }
  // Without a root folder there is nothing to serve.
  const auto parts = FRootFolder.empty() ? std::nullopt : ResolveBelowRoot(FRootFolder, relative);
  if (!parts) return NotFound(response);
  if (HasForbiddenCharacter(relative))
    throw std::invalid_argument("The path holds characters a file name cannot have");

  const auto entry = OpenBelowRoot(FRootFolder, *parts);
  if (!entry) return NotFound(response);
  if (entry->IsFile()) return ServeFile(response, *entry);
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
    if (index && index->IsFile()) return ServeFile(response, *index);
  }
  NotFound(response);
}
