/*
 * Runs the server's configuration loading, its settings echo and its listener settings against
 * real files written beside a fake executable, and judges them mostly by the exact log lines they
 * leave. One recorder, registered with the process logger, is shared by all tests here, so each
 * test that reads it starts by emptying it, in the fixture or by hand. The fixture supplies the
 * folder, a default configuration and builders for the expected lines, which are joined in the
 * order the loader logs. Parameterized suites then feed in good files, bad files and INI texts.
 * Object identity is compared too, because a load either swaps the whole configuration object or
 * leaves the old one in place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "BuildDefaults.h"
#include "ExeFolder.h"
#include "app/Main.SettingsEcho.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"
#include "http/Http.Server.h"
#include "http/Http.Settings.h"
#include "logging/Common.Logging.h"

namespace fs = std::filesystem;

namespace {

// Registered once with the process logger (appenders are never removed); each test clears it.
class TRecordingAppender final : public ILogAppender {
public:
  // Puts the level in front of the text, so one string comparison checks both: "abc" logged at
  // level 1 is kept as "1 abc". The lock covers only concurrent senders; the tests read lines
  // without it, so they must do so when nothing else is logging.
  void Send(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) override {
    std::lock_guard<std::mutex> lock(FLock);
    lines.push_back(std::to_string(logLevel) + " " + Log->GetMessage());
  }
  std::vector<std::string> lines;

private:
  std::mutex FLock;
};

// The static's initializer runs on the first call only, which is what keeps the appender from
// being registered twice. The static also holds a shared pointer of its own, so the returned
// reference stays valid for the rest of the process. Lines logged before the first call are not
// recorded.
TRecordingAppender& Recorder() {
  static const auto recorder = [] {
    auto r = std::make_shared<TRecordingAppender>();
    Logger()->AddAppender(r);
    return r;
  }();
  return *recorder;
}

using Lines = std::vector<std::string>;

// Every line below is logged at level 1.
Lines AtLevel1(const Lines& texts) {
  Lines out;
  for (const auto& t : texts) out.push_back("1 " + t);
  return out;
}

// Spells the defaults out instead of asking TServerConfig for them, so a changed default, member
// order or mask fails the tests. The arguments go in unescaped and must therefore hold no quotes
// or backslashes.
std::string CreationJson(const std::string& url = "http://localhost:2004/vexal/tarn",
                         const std::string& web = "static", const std::string& reports = "static/") {
  return "--ServerConfigSerialize: {\"url\":\"" + url +
         "\",\"jwtTokenSecret\":\"xxxxxxxx\",\"adminPassword\":\"xxxxxxxx\",\"webAppFolder\":\"" + web +
         "\",\"reportsFolder\":\"" + reports + "\",\"jwtPreviousTokenSecret\":\"xxxxxxxx\",\"adminUrl\":\"\",\"tlsCertificateFile\":\"\",\"tlsKeyFile\":\"\",\"bindAddress\":\"\"}";
}

// Constructing a TServerConfig logs these three lines, wherever it happens. A test that makes one
// itself must expect them or clear the recorder afterwards.
Lines CreationLines() {
  return {"--TServerConfig.Create - start", CreationJson(), "--TServerConfig.Create - end"};
}

class TConfigFolder : public kwtest::TExeFolderTest {
protected:
  // The clearing comes last because making the default configuration logs its creation lines,
  // which would otherwise stand in front of every expected list.
  void SetUp() override {
    TExeFolderTest::SetUp();
    config = std::make_shared<const TServerConfig>();
    Recorder().lines.clear();
  }
  std::shared_ptr<const TServerConfig> config;
  // Binary mode lets byte-order marks, UTF-16 and broken UTF-8 reach the file unchanged. The
  // stream is a temporary, so the file is flushed and closed when the statement ends, before the
  // loader opens it.
  void WriteJson(const std::string& bytes) { std::ofstream(exe + ".json", std::ios::binary) << bytes; }

  // These two lines are logged before the loader says whether it found the file, so that answer is
  // at index 2 of the recorded lines.
  Lines Head() const { return {"--LoadServerConfig - start", "-- Config file: " + exe + ".json"}; }
  static Lines Concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // Each mark is appended directly to its value and is either D or F. The previous secret, the
  // admin address, the TLS files and the bind address are fixed as defaults here, so this list
  // fits only files that leave those members alone. The reportsFolder line takes no mark.
  static Lines Values(const std::string& url, const std::string& urlMark, const std::string& adminMark,
                      const std::string& secretMark, const std::string& web, const std::string& webMark,
                      const std::string& reports) {
    return {"--- Server Config Values ---",
            "-- url: " + url + urlMark,
            "-- adminPassword: xxxxxxxx" + adminMark,
            "-- jwtTokenSecret: xxxxxxxx" + secretMark,
            "-- webAppFolder: " + web + webMark,
            "-- jwtPreviousTokenSecret: xxxxxxxx [default]",
            "-- adminUrl:  [default]",
            "-- tlsCertificateFile:  [default]",
            "-- tlsKeyFile:  [default]",
            "-- bindAddress:  [default]",
            "-- serverConfig.reportsFolder: " + reports,
            "--LoadServerConfig - end"};
  }
  // The creation lines stand in the middle because the loader makes a fresh configuration once the
  // file has been accepted, fills it, and only then lets it take the place of the old one.
  static Lines Replaced(const Lines& creation) {
    return Concat({{"-- Config file found."}, creation,
                   {"-- localConfig loaded from config file", "-- serverConfig.Free - called",
                    "-- serverConfig := localConfig - called"}});
  }
};

// The leading space belongs to the mark, since Values joins value and mark with nothing between
// them.
const std::string D = " [default]";
const std::string F = " [from config]";
const std::string kUrl = "http://localhost:2004/vexal/tarn";

// Without the fixture the recorder has to be cleared here. That call also registers the appender
// if this is the first test to run, so it must come before the construction whose lines are
// compared.
TEST(ServerConfig, CreationHoldsDefaultsAndLogsMasked) {
  Recorder().lines.clear();
  const TServerConfig c;
  EXPECT_EQ(c.url, kUrl);
  EXPECT_EQ(c.jwtTokenSecret, BuildDefaults::JwtTokenSecret);
  EXPECT_EQ(c.adminPassword, BuildDefaults::AdminPassword);
  EXPECT_EQ(c.webAppFolder, "static");
  EXPECT_EQ(c.reportsFolder, "static/");
  EXPECT_EQ(Recorder().lines, AtLevel1(CreationLines()));
}

TEST(ServerConfig, SerializeEscapesAndNeverShowsSecrets) {
  Recorder().lines.clear();
  TServerConfig c;
  c.url = "http://h/\"q\"\\";
  c.jwtTokenSecret = "real-secret";
  c.jwtPreviousTokenSecret = "earlier-secret";
  const std::string json = c.SerializeMasked();
  EXPECT_EQ(json, "{\"url\":\"http://h/\\\"q\\\"\\\\\",\"jwtTokenSecret\":\"xxxxxxxx\",\"adminPassword\":"
                  "\"xxxxxxxx\",\"webAppFolder\":\"static\",\"reportsFolder\":\"static/\","
                  "\"jwtPreviousTokenSecret\":\"xxxxxxxx\",\"adminUrl\":\"\",\"tlsCertificateFile\":\"\",\"tlsKeyFile\":\"\",\"bindAddress\":\"\"}");
}

// An unchanged pointer shows that the loader kept the very object it was given, not an equal copy.
// No creation lines are expected either, since nothing new is made without a file.
TEST_F(TConfigFolder, NoFileKeepsDefaults) {
  const TServerConfig* before = config.get();
  LoadServerConfig(config);
  EXPECT_EQ(config.get(), before);
  EXPECT_EQ(Recorder().lines, AtLevel1(Concat({Head(), {"-- Config file not found."},
                                               Values(kUrl, D, D, D, "static", D, "static/")})));
}

// The path exists here, so a bare existence check would not be enough to pass. Index 2 is the line
// right after the two from Head.
TEST_F(TConfigFolder, FolderInPlaceOfTheFileCountsAsNoFile) {
  fs::create_directory(exe + ".json");
  LoadServerConfig(config);
  EXPECT_EQ(Recorder().lines[2], "1 -- Config file not found.");
}

// One configuration file, byte for byte, with the values and marks that must come out of it. Both
// secrets are represented only by their marks, because their values are masked in the log.
struct TFileCase {
  const char* what;
  std::string bytes;
  std::string url, urlMark;
  std::string adminMark, secretMark;
  std::string web, webMark;
  std::string reports;
};

class TConfigFile : public TConfigFolder, public ::testing::WithParamInterface<TFileCase> {};

// Even a file that changes nothing, such as {}, must yield a new object. The old address is only
// compared, not followed, as the old object may be gone by then. The expected log has the new
// object created before the old one is released, so the two addresses cannot coincide.
TEST_P(TConfigFile, AppliesMembersAndMarks) {
  const auto& c = GetParam();
  WriteJson(c.bytes);
  const TServerConfig* before = config.get();
  LoadServerConfig(config);
  ASSERT_NE(config.get(), before) << c.what;
  EXPECT_EQ(config->url, c.url) << c.what;
  EXPECT_EQ(config->webAppFolder, c.web) << c.what;
  EXPECT_EQ(config->reportsFolder, c.reports) << c.what;
  EXPECT_EQ(Recorder().lines,
            AtLevel1(Concat({Head(), Replaced(CreationLines()),
                             Values(c.url, c.urlMark, c.adminMark, c.secretMark, c.web, c.webMark, c.reports)})))
      << c.what;
}

const std::string kSecret = BuildDefaults::JwtTokenSecret;

// The text as UTF-16 with its byte-order mark.
std::string Utf16(std::u16string_view text, bool bigEndian) {
  // The mark is the code unit FEFF in the chosen byte order: FE FF for big-endian, FF FE for
  // little-endian. The reader has only these two bytes to tell the orders apart.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  // Works on code units, not characters, so U+1F600 passes through as its two surrogates D83D and
  // DE00. For 00EB, hi is 00 and lo is EB: big-endian writes 00 EB, little-endian EB 00. Appending
  // single chars keeps the zero bytes, which a C string would end at.
  for (char16_t u : text) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

// The marks tell whether a value differs from the default, not whether the file names the member:
// webAppFolder "static" in the file is still marked as default, while "Static" is marked as from
// the file. A null url becomes empty, differs from the default and so counts as from the file.
// Member names are matched by exact case, and a "url" inside a nested unknown object must not be
// taken for the real one.
INSTANTIATE_TEST_SUITE_P(
    Files, TConfigFile,
    ::testing::Values(
        TFileCase{"only url", R"({"url":"http://+:8080/x"})", "http://+:8080/x", F, D, D, "static", D, "static/"},
        TFileCase{"empty object", "{}", kUrl, D, D, D, "static", D, "static/"},
        TFileCase{"url with a capital U is skipped", R"({"Url":"http://other"})", kUrl, D, D, D, "static", D, "static/"},
        TFileCase{"default value read from file", R"({"webAppFolder":"static"})", kUrl, D, D, D, "static", D, "static/"},
        TFileCase{"letter case of a value counts", R"({"webAppFolder":"Static"})", kUrl, D, D, D, "Static", F, "static/"},
        TFileCase{"null gives empty", R"({"url":null})", "", F, D, D, "static", D, "static/"},
        TFileCase{"later duplicate wins", R"({"url":"http://a","url":"http://b"})", "http://b", F, D, D, "static", D, "static/"},
        TFileCase{"unknown members skipped", R"({"port":5,"nested":{"url":"x"},"url":"http://u"})", "http://u", F, D, D, "static", D, "static/"},
        TFileCase{"secrets marked, never shown", R"({"jwtTokenSecret":"0123456789abcdef0123456789abcdef","adminPassword":"pw"})", kUrl, D, F, F, "static", D, "static/"},
        TFileCase{"secret equal to the default", R"({"jwtTokenSecret":")" + kSecret + R"("})", kUrl, D, D, D, "static", D, "static/"},
        TFileCase{"reportsFolder has no marker", R"({"reportsFolder":"r"})", kUrl, D, D, D, "static", D, "r"},
        TFileCase{"UTF-8 byte-order mark", "\xEF\xBB\xBF{\"url\":\"http://bom8\"}", "http://bom8", F, D, D, "static", D, "static/"},
        TFileCase{"UTF-8 without mark", "{\"webAppFolder\":\"Zo\xC3\xAB\"}", kUrl, D, D, D, "Zo\xC3\xAB", F, "static/"},
        TFileCase{"UTF-16 LE mark", Utf16(u"{\"url\":\"\u00EB\"}", false), "\xC3\xAB", F, D, D, "static", D, "static/"},
        TFileCase{"UTF-16 BE mark", Utf16(u"{\"url\":\"\U0001F600\"}", true), "\xF0\x9F\x98\x80", F, D, D, "static", D, "static/"}));

// The lone high surrogate is added as a number because a string literal may not name it. It is
// followed by an ordinary b, which must survive: only the unpaired unit is replaced.
TEST_F(TConfigFolder, UnpairedSurrogateBecomesReplacementCharacter) {
  WriteJson(Utf16(std::u16string(u"{\"url\":\"a") + char16_t(0xD800) + u"b\"}", false));
  LoadServerConfig(config);
  // EF BF BD is U+FFFD in UTF-8. The literal is split because b is a hexadecimal digit and would
  // otherwise be read as part of the \xBD escape.
  EXPECT_EQ(config->url, "a\xEF\xBF\xBD" "b");
}

// Index 4 follows from the order of logging: two lines from Head, then "Config file found", then
// the start line of the creation, then its JSON. The constructor logs before the file's members
// are applied, so the JSON shows the defaults.
TEST_F(TConfigFolder, CreationLinesShowTheDefaultsEvenWhenTheFileSetsValues) {
  WriteJson(R"({"url":"http://x","webAppFolder":"w"})");
  LoadServerConfig(config);
  const auto& lines = Recorder().lines;
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[4], "1 " + CreationJson());
}

// The secret is checked in the object first, so a loader that simply ignored the member could not
// pass. The last loop then searches every recorded line for the raw text, not just the line that
// names the member.
TEST_F(TConfigFolder, PreviousSecretAndAdminUrlAreReadAndThePreviousSecretIsNeverShown) {
  const std::string previous = "an earlier secret of thirty-two bytes or more";
  WriteJson(R"({"jwtPreviousTokenSecret":")" + previous + R"(","adminUrl":"http://127.0.0.1:9090"})");
  LoadServerConfig(config);
  EXPECT_EQ(config->jwtPreviousTokenSecret, previous);
  EXPECT_EQ(config->adminUrl, "http://127.0.0.1:9090");
  const auto& lines = Recorder().lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1 -- jwtPreviousTokenSecret: xxxxxxxx [from config]"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1 -- adminUrl: http://127.0.0.1:9090 [from config]"), lines.end());
  for (const auto& line : lines) EXPECT_EQ(line.find(previous), std::string::npos) << line;
}

struct TBadCase {
  const char* what;
  std::string bytes;
};

class TBadConfigFile : public TConfigFolder, public ::testing::WithParamInterface<TBadCase> {};

// A url of "kept" makes the starting object different from a default one, so a loader that fell
// back to defaults would be noticed. Making that object logs creation lines, hence the second
// clearing. The expected log ends at "Config file found": no new configuration is created until
// the whole file has been accepted.
TEST_P(TBadConfigFile, RaisesAndLeavesEverythingAsItWas) {
  const auto& c = GetParam();
  WriteJson(c.bytes);
  auto kept = std::make_shared<TServerConfig>();
  kept->url = "kept";
  config = kept;
  Recorder().lines.clear();
  const TServerConfig* before = config.get();
  try {
    LoadServerConfig(config);
    FAIL() << c.what << ": no error";
  } catch (const EServerConfigError& e) {
    EXPECT_STRNE(e.what(), "") << c.what;
  }
  EXPECT_EQ(config.get(), before) << c.what;
  EXPECT_EQ(config->url, "kept") << c.what;
  EXPECT_EQ(Recorder().lines, AtLevel1(Concat({Head(), {"-- Config file found."}}))) << c.what;
}

// A top-level null is refused although a null member is accepted as empty. The case with a good
// url before a bad adminPassword shows that loading is all or nothing: the url already read must
// not reach the configuration.
INSTANTIATE_TEST_SUITE_P(
    Files, TBadConfigFile,
    ::testing::Values(TBadCase{"empty file", ""}, TBadCase{"array", "[]"}, TBadCase{"null", "null"},
                      TBadCase{"string", "\"url\""}, TBadCase{"not JSON", "url=http://x"},
                      TBadCase{"truncated", R"({"url":"http://x")"},
                      TBadCase{"trailing garbage", R"({"url":"http://x"} x)"},
                      TBadCase{"number member", R"({"url":5})"},
                      TBadCase{"object member", R"({"webAppFolder":{}})"},
                      TBadCase{"bool member after a good one", R"({"url":"http://x","adminPassword":true})"},
                      TBadCase{"invalid UTF-8", "{\"url\":\"\xFF\"}"}));

// Lines and columns count from 1. On the third line two blanks, the quoted name of 14 characters,
// a colon and a blank fill columns 1 to 18, so the s of the unquoted word stands at 19.
TEST_F(TConfigFolder, ParseErrorNamesWhereTheReaderStopped) {
  WriteJson("{\n  \"url\": \"http://x\",\n  \"webAppFolder\": static\n}");
  try {
    LoadServerConfig(config);
    FAIL() << "no error";
  } catch (const EServerConfigError& e) {
    EXPECT_STREQ(e.what(), "syntax error at line 3, column 19");
  }
}

// A file that exists but cannot be opened is an error, unlike an absent one, which leaves the
// defaults in force. Root ignores permission bits, so the condition cannot be produced under that
// user.
TEST_F(TConfigFolder, UnreadableFileRaises) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteJson("{}");
  fs::permissions(exe + ".json", fs::perms::none);
  EXPECT_THROW(LoadServerConfig(config), EServerConfigError);
}

}  // namespace

namespace {

// Only the listed indexes are compared with a text, so a case names just the lines it is about.
struct TEchoCase {
  const char* what;
  const char* ini;  // nullptr: no file
  std::vector<std::pair<std::size_t, std::string>> lines;  // index in the echo -> text
};

// The echo's lines by index: 3 memoLogLevel, 4 fileLogLevel, 6 LogFileNum, 7 to 12 the login
// throttle, 14 Server, 15 Database, 16 Username, 17 Password, 18 ConnectTimeout, 19 PoolSize,
// 20 PoolIdleTimeout, 23 maxConnections, 24 maxConnectionsPerAddress, 25 bodyMemoryMB,
// 26 answerMemoryMB, 27 minBodyRate, 28 authMaxBodyBytes, 29 apiMaxBodyBytes,
// 30 strictTransportSecurity, 31 trustedProxies.
class TSettingsEcho : public TConfigFolder, public ::testing::WithParamInterface<TEchoCase> {};

// The size is asserted before any indexing, because a shorter echo would be read past its end.
// Headings and blank lines are pinned to their indexes as well, so adding a key to the echo shifts
// the later ones and means renumbering the cases.
TEST_P(TSettingsEcho, WritesEachKeyAsFoundOrNotFound) {
  const auto& c = GetParam();
  const std::string ini = (folder / "KestrelwickHost.ini").string();
  if (c.ini) std::ofstream(ini, std::ios::binary) << c.ini;
  LogSettingsEcho(ini);
  const auto& lines = Recorder().lines;
  ASSERT_EQ(lines.size(), 33u) << c.what;
  EXPECT_EQ(lines[0], "1 iniFile: " + ini);
  EXPECT_EQ(lines[1], "1 ");
  EXPECT_EQ(lines[2], "1 --- Settings ---");
  EXPECT_EQ(lines[5], "1 ");
  EXPECT_EQ(lines[13], "1 --- Database ---");
  EXPECT_EQ(lines[21], "1 ");
  EXPECT_EQ(lines[22], "1 --- Listener ---");
  EXPECT_EQ(lines[32], "1 ");
  for (const auto& [index, text] : c.lines) EXPECT_EQ(lines[index], "1 " + text) << c.what;
}

// The echo repeats what the file says without judging it, so "high" and "soon" appear as written;
// only the password is masked. LogFileNum is the exception: it is converted and shown less one, so
// $10, which is 16, gives 15. For -2147483648 the result is -2147483649, which does not fit in 32
// bits, so the subtraction has to be done in a wider type.
INSTANTIATE_TEST_SUITE_P(
    Keys, TSettingsEcho,
    ::testing::Values(
        TEchoCase{"no file", nullptr,
                  {{3, "--Settings->memoLogLevel: Entry not found - default: 3"},
                   {4, "--Settings->fileLogLevel: Entry not found - default: 4"},
                   {6, "--Settings->LogFileNum: Entry not found"},
                   {7, "--Settings->loginFailureLimit: Entry not found - default: 10"},
                   {8, "--Settings->loginFailureWindowSeconds: Entry not found - default: 60"},
                   {9, "--Settings->loginUserFailureLimit: Entry not found - default: 100"},
                   {10, "--Settings->loginUserFailureWindowSeconds: Entry not found - default: 3600"},
                   {11, "--Settings->loginFailureMaxAddresses: Entry not found - default: 10000"},
                   {12, "--Settings->loginFailureMaxUsers: Entry not found - default: 10000"},
                   {14, "--Database->Server: Entry not found"},
                   {15, "----Database->Database: Entry not found"},
                   {16, "----Database->Username: Entry not found"},
                   {17, "----Database->Password: Entry not found"},
                   {18, "----Database->ConnectTimeout: Entry not found - default: 2"},
                   {19, "----Database->PoolSize: Entry not found - default: 0"},
                   {20, "----Database->PoolIdleTimeout: Entry not found - default: 60"},
                   {23, "--Settings->maxConnections: Entry not found - default: 4096"},
                   {27, "--Settings->minBodyRate: Entry not found - default: 16384"},
                   {28, "--Settings->authMaxBodyBytes: Entry not found - default: 16384"},
                   {29, "--Settings->apiMaxBodyBytes: Entry not found - default: 65536"},
                   {30, "--Settings->strictTransportSecurity: max-age=31536000"},
                   {31, "--Settings->trustedProxies: Entry not found - default: 127.0.0.0/8, ::1"}}},
        TEchoCase{"values as written",
                  "[Settings]\nmemoLogLevel=0x10\nFileLogLevel=high\nloginFailureLimit=0\n"
                  "LOGINFAILUREWINDOWSECONDS=5\nloginUserFailureLimit=many\nloginUserFailureWindowSeconds=60\n"
                  "loginFailureMaxAddresses=50\nloginFailureMaxUsers=7\n[Database]\nServer=db:3306\n"
                  "Database=Zolva\nUsername=kw\nPassword=secret\nConnectTimeout=5\nPoolSize=16\n"
                  "PoolIdleTimeout=soon\n[Settings]\nbodyMemoryMB=64\napiMaxBodyBytes=40000\n"
                  "strictTransportSecurity=max-age=60\ntrustedProxies=10.0.0.0/8\n",
                  {{3, "--Settings->memoLogLevel: 0x10"},
                   {25, "--Settings->bodyMemoryMB: 64"},
                   {29, "--Settings->apiMaxBodyBytes: 40000"},
                   {30, "--Settings->strictTransportSecurity: max-age=60"},
                   {31, "--Settings->trustedProxies: 10.0.0.0/8"},
                   {4, "--Settings->fileLogLevel: high"},
                   {7, "--Settings->loginFailureLimit: 0"},
                   {8, "--Settings->loginFailureWindowSeconds: 5"},
                   {9, "--Settings->loginUserFailureLimit: many"},
                   {10, "--Settings->loginUserFailureWindowSeconds: 60"},
                   {11, "--Settings->loginFailureMaxAddresses: 50"},
                   {12, "--Settings->loginFailureMaxUsers: 7"},
                   {14, "--Database->Server: db:3306"},
                   {15, "----Database->Database: Zolva"},
                   {16, "----Database->Username: kw"},
                   {17, "----Database->Password: xxxxxxxx"},
                   {18, "----Database->ConnectTimeout: 5"},
                   {19, "----Database->PoolSize: 16"},
                   {20, "----Database->PoolIdleTimeout: soon"}}},
        TEchoCase{"empty values count as not found",
                  "[Settings]\nMemoLogLevel=\nloginFailureLimit=\nstrictTransportSecurity=\n[Database]\nServer=\n"
                  "Password=\n",
                  {{3, "--Settings->memoLogLevel: Entry not found - default: 3"},
                   // Except where empty means something: no header at all.
                   {30, "--Settings->strictTransportSecurity: empty - not sent"},
                   {7, "--Settings->loginFailureLimit: Entry not found - default: 10"},
                   {14, "--Database->Server: Entry not found"},
                   {17, "----Database->Password: Entry not found"}}},
        TEchoCase{"LogFileNum minus one", "[Settings]\nLogFileNum=5\n", {{6, "--Settings->LogFileNum: 4"}}},
        TEchoCase{"LogFileNum zero", "[Settings]\nLogFileNum=0\n", {{6, "--Settings->LogFileNum: -1"}}},
        TEchoCase{"LogFileNum hexadecimal", "[Settings]\nLogFileNum=$10\n", {{6, "--Settings->LogFileNum: 15"}}},
        TEchoCase{"LogFileNum smallest value does not wrap", "[Settings]\nLogFileNum=-2147483648\n",
                  {{6, "--Settings->LogFileNum: -2147483649"}}}));

// The six lines are the path, a blank, the heading, the two log levels and another blank.
// LogFileNum would be the line at index 6, so the error leaves the echo cut off there and the
// Database section is not reached.
TEST_F(TConfigFolder, SettingsEchoStopsAtANonNumberLogFileNum) {
  const std::string ini = (folder / "KestrelwickHost.ini").string();
  std::ofstream(ini) << "[Settings]\nFileLogLevel=4\nLogFileNum=abc\n[Database]\nServer=db\n";
  EXPECT_THROW(LogSettingsEcho(ini), EConvertError);
  const auto& lines = Recorder().lines;
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "1 --Settings->fileLogLevel: 4");
  EXPECT_EQ(lines[5], "1 ");
}

}  // namespace

TEST_F(TConfigFolder, ListenerSettingsTakeTheirUnitsAndKeepDefaultsForMissingOrNonPositiveValues) {
  std::ofstream(folder / "KestrelwickHost.ini") << "[Settings]\nmaxConnections=100\nmaxConnectionsPerAddress=0\n"
                                                   "bodyMemoryMB=64\nanswerMemoryMB=-1\nminBodyRate=1000\n"
                                                   "trustedProxies=10.0.0.0/8\n";
  THttpServerSettings settings;
  const THttpServerSettings defaults;
  ApplyListenerSettings(settings, *config);
  EXPECT_EQ(settings.MaxConnections, 100u);
  EXPECT_EQ(settings.MaxConnectionsPerAddress, defaults.MaxConnectionsPerAddress);
  EXPECT_EQ(settings.BodyMemoryBudget, 64u * 1024 * 1024);
  EXPECT_EQ(settings.AnswerMemoryBudget, defaults.AnswerMemoryBudget);
  EXPECT_EQ(settings.MinBodyRate, 1000u);
  EXPECT_TRUE(settings.TrustedProxies->Contains("10.1.2.3"));
  EXPECT_FALSE(settings.TrustedProxies->Contains("127.0.0.1"));
}
