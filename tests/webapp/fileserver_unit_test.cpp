// The file server's pure parts: where a request path leads below the root, when a kept
// descriptor may answer, and the content-type table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webapp/App.ContentTypes.h"
#include "webapp/App.FileServer.h"

namespace {

using Parts = std::vector<std::string>;

// One row of the path table. An empty list in expected means the root folder itself and is a valid
// answer, while nullopt means refusal, so a caller has to test the optional and not whether the
// list is empty.
struct TResolveCase {
  const char* root;
  const char* relative;
  std::optional<Parts> expected;  // nullopt: outside the root
};

// The expected parts are relative to the root, with both slash kinds splitting names and empty or
// single-dot parts dropped. For root /srv/www, the path ../../../../srv/www/x climbs two levels to
// the filesystem root, stays there for the other two, then re-enters through srv and www, leaving
// just x. Re-entry compares names exactly, so Static and static2 do not count as static. A drive
// is one letter and a colon: C:x is refused, ab:c and 1:x are ordinary names.
TEST(FileServerPaths, ResolveBelowRootKeepsEveryPathInsideTheRoot) {
  const TResolveCase cases[] = {
      {"static", "", Parts{}},
      {"static", "a/b.txt", Parts{"a", "b.txt"}},
      {"static", "a/./b//c", Parts{"a", "b", "c"}},
      {"static", "a/../b", Parts{"b"}},
      {"static", "a\\b", Parts{"a", "b"}},
      // Dots inside a name do not climb.
      {"static", "a..b/..c/d..", Parts{"a..b", "..c", "d.."}},
      {"static", ".../x", Parts{"...", "x"}},
      {"static/", "x", Parts{"x"}},
      // Climbing out, however spelt.
      {"static", "..", std::nullopt},
      {"static", "../secret.txt", std::nullopt},
      {"static", "a/../../secret.txt", std::nullopt},
      {"static", "a\\..\\..\\secret.txt", std::nullopt},
      {"static", "a/..\\../secret.txt", std::nullopt},
      {"static", "a..b/../..", std::nullopt},
      {"static", "x\\..", Parts{}},
      // Out and straight back in by the root's own name is inside, as the OS resolves it.
      {"static", "../static/x", Parts{"x"}},
      {"static", "../Static/x", std::nullopt},
      {"static", "../static2/x", std::nullopt},
      // Absolute after decoding: a leading separator or a drive.
      {"static", "/etc/passwd", std::nullopt},
      {"static", "\\etc\\passwd", std::nullopt},
      {"static", "C:", std::nullopt},
      {"static", "c:/windows", std::nullopt},
      {"static", "C:x", std::nullopt},
      {"static", "ab:c", Parts{"ab:c"}},
      {"static", "1:x", Parts{"1:x"}},
      // Roots of every form.
      {".", "x", Parts{"x"}},
      {".", "../x", std::nullopt},
      {"../site", "../site/x", Parts{"x"}},
      {"../site", "../../x", std::nullopt},
      {"/srv/www", "a/b", Parts{"a", "b"}},
      {"/srv/www", "../../../../srv/www/x", Parts{"x"}},
      {"/srv/www", "../www2/x", std::nullopt},
      {"/", "../etc", Parts{"etc"}},
  };
  // Both inputs go into the failure message because every row shares this one expectation and its
  // line alone would not tell which row failed.
  for (const auto& c : cases)
    EXPECT_EQ(ResolveBelowRoot(c.root, c.relative), c.expected) << "root \"" << c.root << "\", path \"" << c.relative << "\"";
}

// Three things must agree: the method is GET, the path ends in a slash or a compressible
// extension, and the header accepts gzip. The extension is judged after percent-decoding and
// without regard to case, so style%2Ecss counts as .css. Any weight above zero accepts, as does a
// star, while q=0 refuses.
TEST(FileServerPaths, AnswerMayBeCompressedForCompressibleGetsOnly) {
  struct TCase {
    const char* method;
    const char* path;
    const char* acceptEncoding;  // nullptr: no header
    bool expected;
  } cases[] = {
      {"GET", "/t/app/app.js", "gzip", true},
      {"GET", "/t/app/APP.JS", "gzip;q=0.1", true},
      // Only a gzip form is ever made.
      {"GET", "/t/app/app.js", "deflate", false},
      {"GET", "/t/app/", "gzip, deflate, br", true},
      {"GET", "/t/app/sub/", "*", true},
      {"GET", "/t/app/style%2Ecss", "gzip", true},
      {"GET", "/t/app/logo.png", "gzip", false},
      {"GET", "/t/app/code.wasm", "gzip", false},
      {"GET", "/t/app/folder", "gzip", false},
      {"GET", "/t/app/app.js", nullptr, false},
      {"GET", "/t/app/app.js", "identity", false},
      {"GET", "/t/app/app.js", "gzip;q=0, deflate;q=0", false},
      {"HEAD", "/t/app/app.js", "gzip", false},
      {"POST", "/t/app/app.js", "gzip", false},
  };
  for (const auto& c : cases) {
    // A fresh request for each row, so an Accept-Encoding added for one row cannot leak into a
    // later row that expects none.
    THttpRequest request;
    request.Method = c.method;
    request.Path = c.path;
    // A null pointer leaves the header out altogether, which is a different case from a header
    // with an empty value.
    if (c.acceptEncoding) request.Headers.Add("Accept-Encoding", c.acceptEncoding);
    EXPECT_EQ(AnswerMayBeCompressed(request), c.expected)
        << c.method << " " << c.path << " " << (c.acceptEncoding ? c.acceptEncoding : "(none)");
  }
}

// A regular file as opened, and a statx of its name that shows it unchanged.
struct stat OpenedFile() {
  // Zero-initialised, so fields not set below, the write time among them, are zero and not stack
  // garbage.
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  // A stat packs major 8 and minor 1 into one number, whereas statx reports them as two fields.
  // The values here and in SameFileNow have to stay in step, as do inode, size and change time, or
  // the unchanged row would fail.
  st.st_dev = makedev(8, 1);
  st.st_ino = 4242;
  st.st_size = 3486;
  st.st_ctim = {1700000000, 123456789};
  return st;
}
struct statx SameFileNow() {
  struct statx now {};
  // The mask tells which fields were really filled in. The basic set includes the inode and change
  // time, and the last two rows of the next test clear one bit each while leaving the value itself
  // equal.
  now.stx_mask = STATX_BASIC_STATS;
  now.stx_mode = S_IFREG | 0644;
  now.stx_dev_major = 8;
  now.stx_dev_minor = 1;
  now.stx_ino = 4242;
  now.stx_size = 3486;
  now.stx_ctime = {1700000000, 123456789, 0};
  return now;
}

// Identity is device, inode and change time, and the name must still lead to a regular file. A
// field the mask does not report counts as a mismatch even when its value happens to be equal.
TEST(FileServerKeptFiles, ADescriptorAnswersOnlyForTheSameUnchangedFile) {
  const std::pair<const char*, std::function<void(struct statx&)>> cases[] = {
      {"unchanged", [](struct statx&) {}},
      // What the answer takes from the statx, not from the opening.
      {"written to: other size and write time, same change time", [](struct statx& now) {
         // Size and write time may differ without rejecting the descriptor, since the answer reads
         // both from the fresh statx.
         now.stx_size = 10;
         now.stx_mtime = {1800000000, 0, 0};
       }},
      {"another inode", [](struct statx& now) { now.stx_ino = 4243; }},
      {"another device", [](struct statx& now) { now.stx_dev_minor = 2; }},
      {"changed a second later", [](struct statx& now) { now.stx_ctime.tv_sec += 1; }},
      {"changed a nanosecond later", [](struct statx& now) { now.stx_ctime.tv_nsec += 1; }},
      {"a folder now", [](struct statx& now) { now.stx_mode = S_IFDIR | 0755; }},
      {"a named pipe now", [](struct statx& now) { now.stx_mode = S_IFIFO | 0644; }},
      {"no inode reported", [](struct statx& now) { now.stx_mask &= ~STATX_INO; }},
      {"no change time reported", [](struct statx& now) { now.stx_mask &= ~STATX_CTIME; }},
  };
  // Walked by index because the expected result depends on the row's position.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    struct statx now = SameFileNow();
    cases[i].second(now);
    // Just the first two rows expect a match. A new matching row belongs in front of the others,
    // and the 2 has to grow with it.
    EXPECT_EQ(SameUnchangedFile(OpenedFile(), now), i < 2) << cases[i].first;
  }
}

TEST(FileServerKeptFiles, OnlySmallRegularFilesChangedLongEnoughAgoAreKept) {
  // Both limits are derived from the fixture's own change time and the time is passed in, so the
  // result does not depend on the machine's clock.
  const timespec changed = OpenedFile().st_ctim;
  // The earliest moment at which the file may be kept: the limit is inclusive. The count is added
  // to tv_sec and so is taken as seconds. The nanoseconds are 123456789, so the row that subtracts
  // one stays within the valid range.
  const timespec settled = {changed.tv_sec + kKeepOpenAfter.count(), changed.tv_nsec};
  struct TCase {
    const char* name;
    std::function<void(struct stat&)> opened;
    timespec now;
    bool kept;
  } cases[] = {
      {"changed just long enough ago", [](struct stat&) {}, settled, true},
      {"a nanosecond short of it", [](struct stat&) {}, {settled.tv_sec, settled.tv_nsec - 1}, false},
      {"changed just now", [](struct stat&) {}, changed, false},
      // A clock set back, or a file from a machine ahead of ours.
      {"changed in the future", [](struct stat&) {}, {changed.tv_sec - 60, 0}, false},
      {"the largest kept", [](struct stat& st) { st.st_size = kKeptFileMaxBytes; }, settled, true},
      {"a byte larger", [](struct stat& st) { st.st_size = kKeptFileMaxBytes + 1; }, settled, false},
      {"a named pipe", [](struct stat& st) { st.st_mode = S_IFIFO | 0644; }, settled, false},
      {"a folder", [](struct stat& st) { st.st_mode = S_IFDIR | 0755; }, settled, false},
  };
  for (const auto& c : cases) {
    // Each row alters its own copy, so a size or mode set for one row does not reach the next.
    struct stat opened = OpenedFile();
    c.opened(opened);
    EXPECT_EQ(MayKeepOpen(opened, c.now), c.kept) << c.name;
  }
}

// Initialised by position, so the order of the fields in TVersion matters. Different inodes give
// different files; the same inode with another change time gives another version of one file.
TGzipFileCache::TVersion FileVersion(ino_t inode, std::int64_t changed = 1) {
  return {makedev(8, 1), inode, 5000, 1, changed};
}

// Filler bytes in place of real gzip data: these tests depend on the length, and on the fill
// character where they check which form came back.
std::shared_ptr<const std::string> Form(std::size_t bytes, char fill = 'z') {
  return std::make_shared<const std::string>(bytes, fill);
}

// Find either hands out a form, asks the caller to make one, or does neither because another
// caller is already making it. Whoever gets Make has to finish with Store or Abandon, because
// until then the same version is not offered for making again.
TEST(FileServerGzipCache, EachVersionIsMadeOnceAndNeverAnswersForAnother) {
  // A bound of 1048576 bytes is far above the 100-byte forms used here, so nothing in this test
  // disappears for lack of room.
  TGzipFileCache cache(1 << 20);
  const auto v1 = FileVersion(7, 100);
  auto first = cache.Find(v1);
  EXPECT_TRUE(first.Make);
  EXPECT_FALSE(first.Gzip);
  // Asked again while the first one makes it: nobody else makes it too.
  auto meanwhile = cache.Find(v1);
  EXPECT_FALSE(meanwhile.Make);
  EXPECT_FALSE(meanwhile.Gzip);
  cache.Store(v1, Form(100, '1'));
  auto stored = cache.Find(v1);
  EXPECT_FALSE(stored.Make);
  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_TRUE(stored.Gzip);
  EXPECT_EQ(*stored.Gzip, std::string(100, '1'));

  // Any of size, write time or change time differing is another version.
  using TChange = void (*)(TGzipFileCache::TVersion&);
  const TChange changes[] = {[](TGzipFileCache::TVersion& v) { v.Size += 1; },
                             [](TGzipFileCache::TVersion& v) { v.Modified += 1; },
                             [](TGzipFileCache::TVersion& v) { v.Changed += 1; }};
  for (const TChange changed : changes) {
    // On the first pass the form is already there. On later passes this completes the making that
    // the last line of the previous pass started by calling Find on v1.
    cache.Store(v1, Form(100, '1'));
    ASSERT_TRUE(cache.Find(v1).Gzip);
    auto v2 = v1;
    changed(v2);
    // Asking for the new version is enough to displace the old one, even before the new form has
    // been stored.
    auto other = cache.Find(v2);
    EXPECT_TRUE(other.Make);
    EXPECT_FALSE(other.Gzip);
    // The old version's form went with it; a late maker of it stores nothing.
    cache.Store(v1, Form(100, '1'));
    // Make is not checked here: v2 is still being made by the caller above. What matters is that
    // the late form of v1 is not handed out as v2.
    auto again = cache.Find(v2);
    EXPECT_FALSE(again.Gzip);
    // Ends the pending making of v2 first. Make for v1 then shows that its late Store really was
    // dropped, since a kept form would have been returned instead.
    cache.Abandon(v2);
    EXPECT_TRUE(cache.Find(v1).Make);
  }
}

TEST(FileServerGzipCache, AnAbandonedFormIsMadeByTheNextRequest) {
  TGzipFileCache cache(1 << 20);
  const auto v = FileVersion(9);
  ASSERT_TRUE(cache.Find(v).Make);
  cache.Abandon(v);
  // The unfinished entry must leave no bytes behind, its overhead included, or abandoned makings
  // would slowly eat up the bound.
  EXPECT_EQ(cache.Bytes(), 0u);
  EXPECT_TRUE(cache.Find(v).Make);
}

TEST(FileServerGzipCache, TheByteBoundHoldsAndTheLeastRecentlyUsedGoFirst) {
  constexpr std::size_t kForm = 1000;
  // Room for exactly four entries, since each is charged its form plus a fixed overhead. Without
  // the overhead in the sum, four forms would not fit.
  constexpr std::size_t kBound = 4 * (kForm + TGzipFileCache::kEntryOverhead);
  TGzipFileCache cache(kBound);
  for (ino_t inode = 1; inode <= 4; ++inode) {
    ASSERT_TRUE(cache.Find(FileVersion(inode)).Make);
    cache.Store(FileVersion(inode), Form(kForm));
  }
  // Exact equality pins down the accounting and shows the cache is full, so storing a fifth entry
  // has to push one out.
  EXPECT_EQ(cache.Bytes(), kBound);
  // Used just now, so the next one pushes out file 2, the oldest untouched.
  ASSERT_TRUE(cache.Find(FileVersion(1)).Gzip);
  // File 1 was just read, which leaves file 2 as the least recently used of the four.
  ASSERT_TRUE(cache.Find(FileVersion(5)).Make);
  cache.Store(FileVersion(5), Form(kForm));
  EXPECT_LE(cache.Bytes(), kBound);
  // The survivors are asked for first, because a Find on the missing file 2 starts a new making
  // and would disturb the state being checked.
  for (ino_t inode : {1, 3, 4, 5}) EXPECT_TRUE(cache.Find(FileVersion(inode)).Gzip) << inode;
  EXPECT_TRUE(cache.Find(FileVersion(2)).Make);
  cache.Abandon(FileVersion(2));

  // Many more files than fit: never above the bound.
  for (ino_t inode = 100; inode < 200; ++inode) {
    // Sizes run from 600 to 699 bytes, so entries leaving and arriving differ in size and the
    // running total has to follow each one's real length.
    if (cache.Find(FileVersion(inode)).Make) cache.Store(FileVersion(inode), Form(kForm / 2 + inode));
    EXPECT_LE(cache.Bytes(), kBound) << inode;
  }
  // A form larger than the whole bound is not kept.
  ASSERT_TRUE(cache.Find(FileVersion(999)).Make);
  cache.Store(FileVersion(999), Form(kBound));
  EXPECT_LE(cache.Bytes(), kBound);
  // Being asked to make it again shows that a refused Store also ends the making; otherwise this
  // version would stay marked as in progress.
  EXPECT_TRUE(cache.Find(FileVersion(999)).Make);
}

// The last dot of the last path part decides, so app.js.map is JSON and the dot in v1.2/README is
// no extension. A missing, empty or unknown extension gives application/octet-stream, and a
// backslash separates folders too.
TEST(ContentTypes, KnownRowsOverridesAndAbsentExtensions) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"index.htm", "text/html"},
      {"app.js", "application/javascript"},
      {"site.css", "text/css"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"notes.txt", "text/plain"},
      {"feed.xml", "application/xml"},
      {"icon.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"favicon.ico", "image/x-icon"},
      {"pic.webp", "image/webp"},
      {"font.woff", "application/font-woff"},
      {"font.woff2", "application/font-woff2"},
      {"font.ttf", "application/x-font-ttf"},
      {"font.otf", "font/opentype"},
      {"font.eot", "application/vnd.ms-fontobject"},
      {"app.manifest", "text/cache-manifest"},
      {"app.appcache", "text/cache-manifest"},
      {"doc.pdf", "application/pdf"},
      {"files.zip", "application/zip"},
      {"rows.csv", "text/csv"},
      {"README.md", "text/x-markdown"},
      {"conf.yaml", "text/yaml"},
      {"conf.yml", "text/yaml"},
      {"clip.ts", "video/mp2t"},
      // Only in the mime.types list.
      {"scene.3dml", "text/vnd.in3d.3dml"},
      {"letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      // Listed twice there: the first line wins.
      {"movie.sub", "image/vnd.dvb.subtitle"},
      // Left out on purpose.
      {"module.mjs", "application/octet-stream"},
      {"code.wasm", "application/octet-stream"},
      {"site.webmanifest", "application/octet-stream"},
      // Letter case, odd names.
      {"LOGO.PNG", "image/png"},
      {"Index.HTML", "text/html"},
      {"README", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"data.unknownext", "application/octet-stream"},
      {"v1.2/README", "application/octet-stream"},
      {"dir\\x.css", "text/css"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeOf(name), type) << name;
}

TEST(ContentTypes, TableComesFromMimeTypesWithoutCharsets) {
  const auto table = ContentTypeTable();
  // mime.types alone holds nearly a thousand extensions; the overrides only a few dozen.
  EXPECT_GT(table.size(), 900u);
  // Rules every row must keep: a leading dot, lower case, and a bare media type.
  for (const auto& row : table) {
    // Taking a substring is defined for an empty extension too, so such a row fails the comparison
    // instead of reading past the end.
    EXPECT_EQ(row.Extension.substr(0, 1), ".") << row.Extension;
    // Lookups ignore letter case, as LOGO.PNG shows above, and the keys are held in lower case
    // only.
    EXPECT_EQ(row.Extension.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string_view::npos) << row.Extension;
    // A semicolon would start a parameter such as a charset, which does not belong in the table.
    EXPECT_EQ(row.MediaType.find(';'), std::string_view::npos) << row.Extension;
    EXPECT_NE(row.MediaType.find('/'), std::string_view::npos) << row.Extension;
  }
}

}  // namespace
