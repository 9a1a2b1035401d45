// The app server end to end: the real binary serving a folder of files over real HTTP.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <set>

#include "HostProcess.h"
#include "HttpClient.h"
#include "HttpTestUtil.h"
#include "webapp/App.FileServer.h"

namespace {

namespace fs = std::filesystem;

// Compressible text of the given size.
std::string Text(std::size_t size, char seed = 'a') {
  std::string text;
  while (text.size() < size) text += std::string("let value = ") + seed + "; // the client's code\n";
  text.resize(size);
  return text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shuts the connection down when it is still in use after twenty seconds, so a server that
// hangs on a request fails the test instead of holding it.
class TWatchdog {
public:
  explicit TWatchdog(THttpTestClient& client)
      : FFd(client.Socket().native_handle()), FThread([this] {
          std::unique_lock<std::mutex> lock(FLock);
          if (!FChanged.wait_for(lock, std::chrono::seconds(20), [this] { return FDone; })) ::shutdown(FFd, SHUT_RDWR);
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FDone = true;
    }
    FChanged.notify_all();
    FThread.join();
  }

private:
  int FFd;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FDone = false;
  std::thread FThread;
};

// One server for the whole suite: starting the binary takes a second.
class AppServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    host = std::make_unique<kwtest::THostProcess>();
    port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    host->WriteJson(R"({"url":"http://localhost:)" + std::to_string(port) + R"(/t"})");
    const auto files = Files();
    for (const auto& [name, bytes] : files) host->WriteFile("static/" + name, bytes);
    // Outside the root: what traversal attempts aim at.
    host->WriteFile("secret.txt", "secret");
    fs::create_directories(host->Folder() / "static/empty");
    host->WriteFile("static/empty/note.txt", "not listed");
    // A name that cannot be opened, whoever runs the test (root reads any file).
    fs::create_symlink("loop", host->Folder() / "static/loop");
    // Opening a named pipe for reading would wait for a writer.
    mkfifo((host->Folder() / "static/pipe").c_str(), 0644);
    // A known write time: Sun, 06 Nov 1994 08:49:37 GMT.
    const timespec times[2] = {{784111777, 0}, {784111777, 0}};
    utimensat(AT_FDCWD, (host->Folder() / "static/dated.txt").c_str(), times, 0);
    host->Start();
    ASSERT_TRUE(host->WaitForLine(kwtest::StartsWith("App server module listening at"))) << host->Stdout();
  }
  static void TearDownTestSuite() {
    host->Signal(SIGINT);
    host->WaitForExit();
    host.reset();
  }

  static std::vector<std::pair<std::string, std::string>> Files() {
    return {
        {"index.html", "<!doctype html><title>root</title>"},
        {"only-htm/index.htm", "htm only"},
        {"both/index.html", "html first"},
        {"both/index.htm", "htm second"},
        {"LOGO.PNG", "\x89PNG upper"},
        {"Case/same.txt", "lower"},
        {"Case/SAME.TXT", "upper"},
        {"Sub/Inner.JS", "inner();"},
        {"app.js", Text(2048)},
        {"small.css", Text(900)},
        {"module.wasm", Text(2048)},
        {"data.unknownext", "raw"},
        {"noext", "raw"},
        {"dated.txt", "dated"},
        {"big.bin", Text(3 * 1024 * 1024 + 12345, 'b')},
        {"big.js", Text(1536 * 1024 + 7, 'c')},
    };
  }

  static THttpTestResponse Get(const std::string& target, const THttpTestHeaders& headers = {},
                               const std::string& method = "GET") {
    THttpTestClient client(port);
    TWatchdog watchdog(client);
    return client.Request(method, target, headers);
  }

  static inline std::unique_ptr<kwtest::THostProcess> host;
  static inline std::uint16_t port = 0;
};

TEST_F(AppServer, ServesEveryFileWithItsTypeLengthAndDate) {
  struct TCase {
    const char* target;
    const char* file;  // below static/
    const char* type;
  } cases[] = {
      {"/t/app/", "index.html", "text/html"},
      {"/t/app/index.html", "index.html", "text/html"},
      {"/t/app/only-htm/", "only-htm/index.htm", "text/html"},
      {"/t/app/both/", "both/index.html", "text/html"},
      {"/t/app/app.js", "app.js", "application/javascript"},
      // A file's path with "/" after it is the file (the empty last segment is dropped).
      {"/t/app/app.js/", "app.js", "application/javascript"},
      {"/t/app//both//index.htm", "both/index.htm", "text/html"},
      {"/t/app/%61pp.js", "app.js", "application/javascript"},
      // Names ignore letter case; the type comes from the stored name's extension.
      {"/t/app/logo.png", "LOGO.PNG", "image/png"},
      {"/t/app/sub/inner.js", "Sub/Inner.JS", "application/javascript"},
      {"/T/APP/Index.HTML", "index.html", "text/html"},
      // An exact match wins over a name that differs only in case.
      {"/t/app/Case/same.txt", "Case/same.txt", "text/plain"},
      {"/t/app/Case/SAME.TXT", "Case/SAME.TXT", "text/plain"},
      {"/t/app/Case/Same.txt", "Case/SAME.TXT", "text/plain"},
      {"/t/app/case/same.txt", "Case/same.txt", "text/plain"},
      {"/t/app/case/SAME.TXT", "Case/SAME.TXT", "text/plain"},
      {"/t/app/data.unknownext", "data.unknownext", "application/octet-stream"},
      {"/t/app/noext", "noext", "application/octet-stream"},
      {"/t/app/module.wasm", "module.wasm", "application/octet-stream"},
      // Several 1 MiB chunks and a rest.
      {"/t/app/big.bin", "big.bin", "application/octet-stream"},
  };
  THttpTestClient client(port);  // one connection: every answer leaves it usable
  TWatchdog watchdog(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string expected = ReadFile(host->Folder() / "static" / c.file);
    const auto response = client.Request("GET", c.target);
    EXPECT_EQ(response.Status, 200);
    EXPECT_EQ(response.Header("Content-Type"), c.type);
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_FALSE(response.Chunked);
    EXPECT_EQ(response.Body, expected);
    EXPECT_FALSE(response.Header("Last-Modified").empty());
    // Nothing that would let a client skip the disk.
    for (const char* name : {"ETag", "Cache-Control", "Accept-Ranges", "Content-Encoding"}) EXPECT_FALSE(response.Has(name)) << name;
  }
  EXPECT_EQ(Get("/t/app/dated.txt").Header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(AppServer, FolderWithoutSlashIsRedirectedWithTheQueryAsReceived) {
  struct TCase {
    const char* target;
    THttpTestHeaders headers;
    std::string location;
  } cases[] = {
      {"/t/app", {}, "http://127.0.0.1:" + std::to_string(port) + "/t/app/"},
      {"/t/app?userId=DEMO01&code=a%20b%2Fc&x=", {}, "http://127.0.0.1:" + std::to_string(port) + "/t/app/?userId=DEMO01&code=a%20b%2Fc&x="},
      {"/T/App/only-htm", {}, "http://127.0.0.1:" + std::to_string(port) + "/T/App/only-htm/"},
      {"/t/app/empty?", {}, "http://127.0.0.1:" + std::to_string(port) + "/t/app/empty/?"},
      // The authority the request was addressed to, without the scheme's default port.
      {"/t/app", {{"Host", "tracker.example:8080"}}, "http://tracker.example:8080/t/app/"},
      {"/t/app", {{"Host", "tracker.example:80"}}, "http://tracker.example/t/app/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = Get(c.target, c.headers);
    EXPECT_EQ(response.Status, 301);
    EXPECT_EQ(response.Header("Location"), c.location);
    EXPECT_EQ(response.Body, "");
  }
  // HTTP/1.0 without a Host header: the server's own authority.
  THttpTestClient client(port);
  TWatchdog watchdog(client);
  client.SendRaw("GET /t/app HTTP/1.0\r\n\r\n");
  EXPECT_EQ(client.ReadResponse().Header("Location"), "http://localhost:" + std::to_string(port) + "/t/app/");
}

TEST_F(AppServer, WhatIsNotAServedFileIsAnEmpty404) {
  const std::string absoluteSecret = (host->Folder() / "secret.txt").string();
  const char* targets[] = {
      "/t/app/missing.html",
      "/t/app/missing/",
      // A folder without index file: no listing.
      "/t/app/empty/",
      "/t/app/Sub/",
      "/t/app/app.js/more",
      "/t/app/pipe",
      // Out of the root, however spelt.
      "/t/app/../secret.txt",
      "/t/app/%2e%2e/secret.txt",
      "/t/app/%2E%2E%2Fsecret.txt",
      "/t/app/Sub/..%5C..%5Csecret.txt",
      "/t/app/C:/secret.txt",
      "/t/app/c:%5Csecret.txt",
      "/t/app/%5Csecret.txt",
      "/t/app/%5C..%5Csecret.txt",
      "/t/app/Sub/..\\..\\secret.txt",
      "/t/app/.%2e/secret.txt",
      "/t/app/%2e./secret.txt",
      "/t/app/%252e%252e/secret.txt",
      "/t/app/%252e%252e%252fsecret.txt",
      "/t/app/%c0%ae%c0%ae/secret.txt",
  };
  THttpTestClient client(port);
  TWatchdog watchdog(client);
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const auto response = client.Request("GET", target);
    EXPECT_EQ(response.Status, 404);
    EXPECT_EQ(response.Body, "");
    EXPECT_FALSE(response.Has("Content-Type"));
  }
  // A NUL is no file name character: an error answer, not the file before it.
  for (const char* target : {"/t/app/..%00/secret.txt", "/t/app/index.html%00", "/t/app/%00"}) {
    SCOPED_TRACE(target);
    const auto response = client.Request("GET", target);
    EXPECT_EQ(response.Status, 500);
    EXPECT_NE(response.Body.find("\"ServerError\""), std::string::npos) << response.Body;
  }
  // An absolute path smuggled in as one encoded segment.
  EXPECT_EQ(client.Request("GET", "/t/app/%2F" + absoluteSecret.substr(1)).Status, 404);
  EXPECT_EQ(client.Request("GET", "/t/app/%5C" + absoluteSecret.substr(1)).Status, 404);
}

TEST_F(AppServer, OnlyGetAndHeadAreAnswered) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "get"}) {
    SCOPED_TRACE(method);
    for (const char* target : {"/t/app/", "/t/app/index.html", "/t/app/missing"}) {
      const auto response = Get(target, {}, method);
      EXPECT_EQ(response.Status, 405) << target;
      EXPECT_EQ(response.Header("Allow"), "GET, HEAD") << target;
      EXPECT_EQ(response.Body, "") << target;
    }
  }
}

TEST_F(AppServer, CompressesOnlyCompressibleTypesAndNeverHead) {
  const std::string script = ReadFile(host->Folder() / "static/app.js");
  const THttpTestHeaders gzip = {{"Accept-Encoding", "gzip"}};

  const auto zipped = Get("/t/app/app.js", gzip);
  EXPECT_EQ(zipped.Status, 200);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  EXPECT_FALSE(zipped.Chunked);
  EXPECT_EQ(zipped.Header("Content-Length"), std::to_string(zipped.Body.size()));
  EXPECT_EQ(zipped.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(Inflate(zipped.Body), script);

  // Larger than one read: the file's pieces are compressed in order.
  const auto large = Get("/t/app/big.js", gzip);
  EXPECT_EQ(large.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(Inflate(large.Body), ReadFile(host->Folder() / "static/big.js"));

  // Only the gzip form is made; a client taking deflate alone gets the file as it is.
  const auto deflated = Get("/t/app/app.js", {{"Accept-Encoding", "deflate"}});
  EXPECT_FALSE(deflated.Has("Content-Encoding"));
  EXPECT_EQ(deflated.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(deflated.Body, script);

  const auto head = Get("/t/app/app.js", gzip, "HEAD");
  EXPECT_EQ(head.Status, 200);
  EXPECT_FALSE(head.Has("Content-Encoding"));
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(script.size()));
  EXPECT_EQ(head.Header("Content-Type"), "application/javascript");
  EXPECT_EQ(head.Header("Last-Modified"), zipped.Header("Last-Modified"));

  for (const char* target : {"/t/app/module.wasm", "/t/app/small.css", "/t/app/data.unknownext"}) {
    SCOPED_TRACE(target);
    const auto plain = Get(target, gzip);
    EXPECT_EQ(plain.Status, 200);
    EXPECT_FALSE(plain.Has("Content-Encoding"));
    EXPECT_EQ(plain.Body, ReadFile(host->Folder() / "static" / fs::path(target).filename()));
  }
}

TEST_F(AppServer, FileThatCannotBeOpenedGivesServerErrorWithAFreshReference) {
  std::set<std::string> references;
  // A symbolic link to itself, and a name no file system accepts.
  for (const char* target : {"/t/app/loop", "/t/app/loop", "/t/app/a%00b.txt"}) {
    SCOPED_TRACE(target);
    const auto response = Get(target);
    EXPECT_EQ(response.Status, 500);
    EXPECT_EQ(response.Header("Content-Type"), "application/json");
    const std::string prefix = R"({"error":{"code":"ServerError","message":"Internal server error: )";
    ASSERT_EQ(response.Body.substr(0, prefix.size()), prefix) << response.Body;
    const std::string reference = response.Body.substr(prefix.size(), 22);
    EXPECT_EQ(response.Body.substr(prefix.size() + 22), R"("}})");
    references.insert(reference);
  }
  EXPECT_EQ(references.size(), 3u);
}

TEST_F(AppServer, FileCutShortWhileSentClosesTheConnection) {
  // Larger than every socket buffer between the two ends, so the server is still sending when
  // the file shrinks. Sparse: nothing is written to the disk.
  const fs::path path = host->Folder() / "static/shrinking.bin";
  const std::uint64_t size = 64ull * 1024 * 1024;
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, size);

  THttpTestClient client(port);
  TWatchdog watchdog(client);
  client.SendRaw("GET /t/app/shrinking.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The headers are out before a byte of the body.
  std::string received;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = client.Socket().read_some(boost::asio::buffer(buffer));
    received.append(buffer, n);
  }
  EXPECT_NE(received.find("Content-Length: " + std::to_string(size)), std::string::npos) << received;
  fs::resize_file(path, 1024 * 1024);
  const std::string rest = client.ReadAll();  // returns when the server closes
  const std::uint64_t body = received.size() - (received.find("\r\n\r\n") + 4) + rest.size();
  EXPECT_LT(body, size);
  fs::remove(path);
}

TEST_F(AppServer, EveryRequestReadsTheDisk) {
  host->WriteFile("static/changing.txt", "first");
  EXPECT_EQ(Get("/t/app/changing.txt").Body, "first");
  host->WriteFile("static/changing.txt", "second, longer");
  EXPECT_EQ(Get("/t/app/changing.txt").Body, "second, longer");
  fs::remove(host->Folder() / "static/changing.txt");
  EXPECT_EQ(Get("/t/app/changing.txt").Status, 404);
}

// Device and inode of a file, or of what a descriptor refers to.
std::pair<dev_t, ino_t> FileId(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// How many of the process's descriptors refer to these files (deleted ones included).
std::size_t DescriptorsOn(pid_t pid, const std::set<std::pair<dev_t, ino_t>>& files) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    count += files.count(FileId(it->path()));
  return count;
}
bool HoldsOpen(pid_t pid, std::pair<dev_t, ino_t> file) { return DescriptorsOn(pid, {file}) > 0; }

// The server keeps small files open between requests. Its files are written before it starts
// and then left for kKeepOpenAfter, so that the first request of each keeps it open; the
// request after a change goes on the same connection, whose thread holds the descriptor.
class AppServerKeptFiles : public ::testing::Test {
protected:
  static constexpr std::time_t kWritten = 1000000000;  // Sun, 09 Sep 2001 01:46:40 GMT
  static constexpr std::size_t kMany = kKeptFilesPerThread + 8;

  static void SetUpTestSuite() {
    host = std::make_unique<kwtest::THostProcess>();
    port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
    host->WriteJson(R"({"url":"http://localhost:)" + std::to_string(port) + R"(/t"})");
    for (const auto& c : Changes()) host->WriteFile("static/" + std::string(c.file), c.before);
    host->WriteFile("static/other.txt", "the other file");
    host->WriteFile("static/settled.txt", "settled");
    host->WriteFile("static/Upper.txt", "upper");
    host->WriteFile("static/zipped.js", Text(2048));
    host->WriteFile("static/large.bin", Text(kKeptFileMaxBytes + 1, 'l'));
    for (std::size_t i = 0; i < kMany; ++i) host->WriteFile("static/many/" + std::to_string(i) + ".txt", "many");
    const timespec times[2] = {{kWritten, 0}, {kWritten, 0}};
    for (const auto& item : fs::recursive_directory_iterator(host->Folder() / "static"))
      utimensat(AT_FDCWD, item.path().c_str(), times, 0);
    // Changed within one tick of the file system's clock, these two share their change time:
    // only the inode tells them apart.
    for (const char* name : {"static/linked.txt", "static/other.txt"})
      utimensat(AT_FDCWD, (host->Folder() / name).c_str(), times, 0);
    const auto settled = std::chrono::system_clock::now() + kKeepOpenAfter + std::chrono::milliseconds(100);
    // As root, file permissions hold for the server only without these capabilities.
    host->WithoutFileAccessOverride();
    host->Start();
    ASSERT_TRUE(host->WaitForLine(kwtest::StartsWith("App server module listening at"))) << host->Stdout();
    std::this_thread::sleep_until(settled);
  }
  static void TearDownTestSuite() {
    host->Signal(SIGINT);
    host->WaitForExit();
    host.reset();
  }

  struct TChange {
    const char* name;
    const char* file;  // below static/
    std::string before;
    std::function<void(const fs::path& file)> change;
    int status;
    std::string body;              // for a 500: its code only
    const char* modified = nullptr;  // Last-Modified after the change, when it is known
  };

  static std::vector<TChange> Changes() {
    return {
        {"replaced by rename", "renamed.txt", "first version",
         [](const fs::path& file) {
           std::ofstream(file.string() + ".new") << "second, longer version";
           fs::rename(file.string() + ".new", file);
         },
         200, "second, longer version"},
        {"rewritten in place, same size", "rewritten.txt", "version one",
         [](const fs::path& file) {
           const int fd = ::open(file.c_str(), O_WRONLY);
           ASSERT_EQ(::pwrite(fd, "version two", 11, 0), 11);
           ::close(fd);
           const timespec times[2] = {{784111777, 0}, {784111777, 0}};
           utimensat(AT_FDCWD, file.c_str(), times, 0);
         },
         200, "version two", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"truncated", "truncated.txt", "a longer first version", [](const fs::path& file) { fs::resize_file(file, 8); },
         200, "a longer"},
        {"appended to", "grown.txt", "short", [](const fs::path& file) { std::ofstream(file, std::ios::app) << " and then some"; },
         200, "short and then some"},
        {"deleted", "deleted.txt", "here", [](const fs::path& file) { fs::remove(file); }, 404, ""},
        {"replaced by a folder", "became-folder", "a file",
         [](const fs::path& file) {
           fs::remove(file);
           fs::create_directory(file);
         },
         301, ""},
        {"replaced by a link to another file", "linked.txt", "the first file",
         [](const fs::path& file) {
           fs::remove(file);
           fs::create_symlink("other.txt", file);
         },
         200, "the other file"},
        {"its folder renamed", "moved/inside.txt", "inside",
         [](const fs::path& file) { fs::rename(file.parent_path(), file.parent_path().string() + "-away"); }, 404, ""},
        // Root passes these checks whatever the permissions: see PermissionChanges.
        {"made unreadable", "unreadable.txt", "readable", [](const fs::path& file) { fs::permissions(file, fs::perms::none); },
         500, "ServerError"},
        {"its folder made unsearchable", "locked/inside.txt", "inside",
         [](const fs::path& file) { fs::permissions(file.parent_path(), fs::perms::none); }, 500, "ServerError"},
    };
  }

  // Asks for the file, changes it, asks again on the same connection.
  static void Check(const TChange& c) {
    SCOPED_TRACE(c.name);
    const fs::path file = host->Folder() / "static" / c.file;
    const std::string target = std::string("/t/app/") + c.file;
    THttpTestClient client(port);
    TWatchdog watchdog(client);
    const auto first = client.Request("GET", target);
    EXPECT_EQ(first.Status, 200);
    EXPECT_EQ(first.Body, c.before);
    EXPECT_EQ(first.Header("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
    HandlerDone(client);
    const auto opened = FileId(file);
    ASSERT_TRUE(HoldsOpen(host->Pid(), opened)) << "the first answer left no descriptor to test";

    c.change(file);
    const auto second = client.Request("GET", target);
    EXPECT_EQ(second.Status, c.status);
    if (c.status == 500) {
      EXPECT_NE(second.Body.find('"' + c.body + '"'), std::string::npos) << second.Body;
    } else {
      EXPECT_EQ(second.Body, c.body);
    }
    if (c.modified) {
      EXPECT_EQ(second.Header("Last-Modified"), c.modified);
    }
    // A file no longer at its name is not held open: its disk space is freed.
    if (FileId(file) != opened) {
      EXPECT_FALSE(HoldsOpen(host->Pid(), opened));
    }
  }

  // The answer can reach the client before its handler has closed or kept the file; a
  // connection reads its next request only after that.
  static void HandlerDone(THttpTestClient& client) { EXPECT_EQ(client.Request("GET", "/t/app/missing").Status, 404); }

  static inline std::unique_ptr<kwtest::THostProcess> host;
  static inline std::uint16_t port = 0;
};

TEST_F(AppServerKeptFiles, EveryChangeShowsOnTheNextRequest) {
  for (const auto& c : Changes())
    if (c.status != 500) Check(c);
}

TEST_F(AppServerKeptFiles, PermissionChangesShowOnTheNextRequest) {
  if (host->ReadsAnyFile()) GTEST_SKIP() << "the server may not give up reading every file";
  for (const auto& c : Changes())
    if (c.status == 500) Check(c);
  // So that the folder can be removed.
  fs::permissions(host->Folder() / "static/locked", fs::perms::owner_all);
}

TEST_F(AppServerKeptFiles, OnlySmallSettledFilesFoundByTheirExactNameAreKeptAndOnlySoMany) {
  host->WriteFile("static/fresh.txt", "just written");
  struct TCase {
    const char* target;
    const char* file;
    THttpTestHeaders headers;
    bool kept;
  } cases[] = {
      {"/t/app/settled.txt", "settled.txt", {}, true},
      {"/t/app/fresh.txt", "fresh.txt", {}, false},
      {"/t/app/upper.txt", "Upper.txt", {}, false},
      {"/t/app/large.bin", "large.bin", {}, false},
      // Compressed answers run on the workers, which keep nothing.
      {"/t/app/zipped.js", "zipped.js", {{"Accept-Encoding", "gzip"}}, false},
  };
  THttpTestClient client(port);
  TWatchdog watchdog(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(client.Request("GET", c.target, c.headers).Status, 200);
    HandlerDone(client);
    EXPECT_EQ(HoldsOpen(host->Pid(), FileId(host->Folder() / "static" / c.file)), c.kept);
  }

  // A connection thread holds its most recent files only.
  THttpTestClient many(port);
  TWatchdog manyWatchdog(many);
  std::set<std::pair<dev_t, ino_t>> oldest, all;
  for (std::size_t i = 0; i < kMany; ++i) {
    const std::string name = "many/" + std::to_string(i) + ".txt";
    EXPECT_EQ(many.Request("GET", "/t/app/" + name).Status, 200) << name;
    const auto id = FileId(host->Folder() / "static" / name);
    all.insert(id);
    if (i < kMany - kKeptFilesPerThread) oldest.insert(id);
  }
  HandlerDone(many);
  EXPECT_EQ(DescriptorsOn(host->Pid(), all), kKeptFilesPerThread);
  EXPECT_EQ(DescriptorsOn(host->Pid(), oldest), 0u);
}

TEST(AppServerRoot, MissingRootFolderAnswers404ToEverything) {
  kwtest::THostProcess host;
  const auto port = static_cast<std::uint16_t>(kwtest::FreeTcpPort());
  host.WriteJson(R"({"url":"http://localhost:)" + std::to_string(port) + R"(/t/","webAppFolder":"nothere"})");
  host.Start();
  ASSERT_TRUE(host.WaitForLine(kwtest::Equals("App server module listening at \"http://localhost:" +
                                              std::to_string(port) + "/t/app\", rootDir: nothere")))
      << host.Stdout();
  THttpTestClient client(port);
  TWatchdog watchdog(client);
  for (const char* target : {"/t/app", "/t/app/", "/t/app/index.html", "/t/app/sub/"}) {
    const auto response = client.Request("GET", target);
    EXPECT_EQ(response.Status, 404) << target;
    EXPECT_EQ(response.Body, "") << target;
  }
  host.Signal(SIGINT);
  EXPECT_EQ(host.WaitForExit(), 0);
}

}  // namespace
