/*
 * Starts the built host as a child process and compares its output and exit status with what the
 * files beside it call for. The helpers return blocks of expected lines, and Concat joins them in
 * the order of the start: configuration, banner, settings echo, listening and status lines. A test
 * writes its files before Start, then either waits for the last status line and sends a signal, or
 * waits for the process to end by itself. The last test starts no process and reads the version
 * block out of the binary.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "HostProcess.h"
#include "HttpClient.h"
#include "app/ExeInfo.h"
#include "http/Http.IoThreads.h"
#include "http/Http.Util.h"

namespace {

using kwtest::THostProcess;
using Lines = std::vector<std::string>;

const std::string kStars(55, '*');

// The lines from the first server start on, for a base URL ending in "/". The binary runs in
// this process's cgroup on its cores, so it chooses the same I/O threads.
Lines ServingLines(const std::string& base, const std::string& exe) {
  const TIoThreads threads = ProcessIoThreads(0);
  // The port is taken from the URL, so the default base gives "Port 2004 I/O threads: ...". The
  // module names are appended without a separator, which is why the base has to end in "/".
  return {"Port " + std::to_string(ParseBaseUrl(base).Port) + " I/O threads: " + std::to_string(threads.Count) + ": " +
              threads.Reason,
          "Auth server module listening at \"" + base + "auth\"",
          "API ServiceServer.ModelName=Api", "Api server module listening at \"" + base + "api\"",
          "App server module listening at \"" + base + "app\", rootDir: static", "Exe=" + exe,
          "AuthServer started at: " + base + "auth", "ApiServer started at: " + base + "api"};
}
const std::string kDefaultBaseUrl = "http://localhost:2004/vexal/tarn/";
const std::string kDefaultAuthUrl = kDefaultBaseUrl + "auth";
const std::string kDefaultApiStatus = "ApiServer started at: " + kDefaultBaseUrl + "api";

Lines Concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The configuration's values as echoed at start, every one at its default but the url.
Lines ServerConfigValues(const std::string& urlLine) {
  // The caller passes the whole url line because its ending varies as well: [default] or [from
  // config]. An empty value leaves two blanks before [default], and the secrets are masked even at
  // their defaults.
  return {"--- Server Config Values ---",
          urlLine,
          "-- adminPassword: xxxxxxxx [default]",
          "-- jwtTokenSecret: xxxxxxxx [default]",
          "-- webAppFolder: static [default]",
          "-- jwtPreviousTokenSecret: xxxxxxxx [default]",
          "-- adminUrl:  [default]",
          "-- tlsCertificateFile:  [default]",
          "-- tlsKeyFile:  [default]",
          "-- bindAddress:  [default]",
          "-- serverConfig.reportsFolder: static/",
          "--LoadServerConfig - end"};
}

Lines ConfigLinesWithoutFile(const std::string& exe) {
  // Without a file the configuration object is created once, so the creation lines appear a single
  // time. The JSON is compared as text, which makes the order of its keys part of the expectation.
  return Concat({{"--TServerConfig.Create - start",
                  "--ServerConfigSerialize: {\"url\":\"http://localhost:2004/vexal/tarn\",\"jwtTokenSecret\":"
                  "\"xxxxxxxx\",\"adminPassword\":\"xxxxxxxx\",\"webAppFolder\":\"static\",\"reportsFolder\":\"static/\","
                  "\"jwtPreviousTokenSecret\":\"xxxxxxxx\",\"adminUrl\":\"\",\"tlsCertificateFile\":\"\",\"tlsKeyFile\":\"\",\"bindAddress\":\"\"}",
                  "--TServerConfig.Create - end",
                  "--LoadServerConfig - start",
                  "-- Config file: " + exe + ".json",
                  "-- Config file not found."},
                 ServerConfigValues("-- url: http://localhost:2004/vexal/tarn [default]")});
}

Lines Banner() {
  // The version is a literal here and again in the version block test at the end; a new version
  // has to change both.
  return {kStars, "*                  KestrelwickHost                   *",
          "                  Version: 0.9.11.0               ", kStars, ""};
}

// The settings echo's login-throttle lines for a settings file without those keys.
Lines ThrottleDefaults() {
  // The same defaults stand in the unit test of LoginThrottleSettings, in its case with an empty
  // file; a changed default needs both places.
  return {"--Settings->loginFailureLimit: Entry not found - default: 10",
          "--Settings->loginFailureWindowSeconds: Entry not found - default: 60",
          "--Settings->loginUserFailureLimit: Entry not found - default: 100",
          "--Settings->loginUserFailureWindowSeconds: Entry not found - default: 3600",
          "--Settings->loginFailureMaxAddresses: Entry not found - default: 10000",
          "--Settings->loginFailureMaxUsers: Entry not found - default: 10000"};
}

// The settings echo's listener lines, after its heading, for a settings file without those keys.
Lines ListenerDefaults() {
  // Unlike its neighbours, strictTransportSecurity shows its value without "Entry not found" when
  // the key is absent. The empty last line separates the echo from the serving lines.
  return {"--Settings->maxConnections: Entry not found - default: 4096",
          "--Settings->maxConnectionsPerAddress: Entry not found - default: 256",
          "--Settings->bodyMemoryMB: Entry not found - default: 256",
          "--Settings->answerMemoryMB: Entry not found - default: 256",
          "--Settings->minBodyRate: Entry not found - default: 16384",
          "--Settings->authMaxBodyBytes: Entry not found - default: 16384",
          "--Settings->apiMaxBodyBytes: Entry not found - default: 65536",
          "--Settings->strictTransportSecurity: max-age=31536000",
          "--Settings->trustedProxies: Entry not found - default: 127.0.0.0/8, ::1",
          ""};
}

// The settings echo as written for a settings file that has none of the keys.
Lines EchoWithoutKeys(const std::string& folder) {
  // The path is echoed even when no such file exists. Wording and dashes vary by key, such as two
  // dashes for Server and four for the database lines below it; the comparison is exact, so the
  // differences must stay.
  return Concat({{"iniFile: " + folder + "/KestrelwickHost.ini",
                  "",
                  "--- Settings ---",
                  "--Settings->memoLogLevel: Entry not found - default: 3",
                  "--Settings->fileLogLevel: Entry not found - default: 4",
                  "",
                  "--Settings->LogFileNum: Entry not found"},
                 ThrottleDefaults(),
                 {"--- Database ---",
                  "--Database->Server: Entry not found",
                  "----Database->Database: Entry not found",
                  "----Database->Username: Entry not found",
                  "----Database->Password: Entry not found",
                  "----Database->ConnectTimeout: Entry not found - default: 2",
                  "----Database->PoolSize: Entry not found - default: 0",
                  "----Database->PoolIdleTimeout: Entry not found - default: 60",
                  "",
                  "--- Listener ---"},
                 ListenerDefaults()});
}


// Runs until the second status line, then closes with the signal; returns the exit status.
int RunUntilServing(THostProcess& host, int sig, const std::filesystem::path& cwd = {}) {
  // "ApiServer " with its blank matches neither "Api server module ..." nor "API
  // ServiceServer...", so the wait ends at the last line of the start and the signal cannot cut
  // the output short. The check is an EXPECT, so after a failed wait the signal is still sent and
  // the exit status still collected.
  host.Start(cwd);
  EXPECT_TRUE(host.WaitForLine(kwtest::StartsWith("ApiServer "))) << host.Stdout() << host.Stderr();
  host.Signal(sig);
  return host.WaitForExit();
}

// Both outputs, for failure messages.
std::string Show(const THostProcess& host) { return "stdout:\n" + host.Stdout() + "stderr:\n" + host.Stderr(); }

class StartupCloses : public ::testing::TestWithParam<int> {};

// Has to equal the port in kDefaultBaseUrl. Tests that get as far as listening without a url of
// their own take a lock on it, as they cannot move to a free port.
constexpr int kDefaultPort = 2004;

TEST_P(StartupCloses, WithoutFilesWritesDefaultsAndExitsCleanly) {
  // Declared before the host, so it is destroyed after it and outlasts the process using the port.
  const kwtest::TPortLock port(kDefaultPort);
  THostProcess host;
  EXPECT_EQ(RunUntilServing(host, GetParam()), 0) << Show(host);
  EXPECT_EQ(host.Lines(), Concat({ConfigLinesWithoutFile(host.ExePath()), Banner(),
                                  EchoWithoutKeys(host.Folder().string()),
                                  ServingLines(kDefaultBaseUrl, host.ExePath())}))
      << Show(host);
  // Logger lines are level 1 with the stamp; empty lines and the status lines carry none.
  for (const auto& raw : host.RawLines()) {
    // Lines() above compares texts without their stamps, so the stamps are checked here on the raw
    // lines.
    const std::string text = kwtest::StripLogPrefix(raw);
    if (text.empty() || text == "AuthServer started at: " + kDefaultAuthUrl || text == kDefaultApiStatus)
      EXPECT_EQ(raw, text);
    else
      EXPECT_EQ(kwtest::LogLevelOf(raw), 1) << raw;
  }
  EXPECT_EQ(host.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StartupCloses, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST(Startup, FilesAreFoundBesideTheExecutableNotInTheWorkingDirectory) {
  THostProcess host;
  // The entries probe the reader: a key in capitals is still found, a level that is no number is
  // echoed as written, and an empty Server counts as not found. LogFileNum=5 is expected as 4 in
  // the echo.
  host.WriteIni(
      "[settings]\n"
      "MEMOLOGLEVEL=abc\n"
      "FileLogLevel=2\n"
      "LogFileNum=5\n"
      "[Database]\n"
      "Server=\n"
      "Database=Zolva\n"
      "Username=kw\n"
      "Password=very;secret\n");
  const std::string url = "http://localhost:" + std::to_string(kwtest::FreeTcpPort()) + "/other/";
  host.WriteJson(R"({"url":")" + url + R"(","webAppFolder":"static"})");
  EXPECT_EQ(RunUntilServing(host, SIGINT, "/"), 0) << Show(host);

  const Lines lines = host.Lines();
  // The lines before this heading are checked only by the count below. A missing heading ends the
  // test here with the output shown.
  const auto from = std::find(lines.begin(), lines.end(), "--- Server Config Values ---");
  ASSERT_NE(from, lines.end()) << Show(host);
  const Lines tail(from, lines.end());
  // The file names webAppFolder too, but with the default's own value, and its line still reads
  // [default]; only the url is marked [from config].
  EXPECT_EQ(tail, Concat({ServerConfigValues("-- url: " + url + " [from config]"),
                          Banner(),
                          {"iniFile: " + host.Folder().string() + "/KestrelwickHost.ini",
                           "",
                           "--- Settings ---",
                           "--Settings->memoLogLevel: abc",  // as written; the threshold stays 3
                           "--Settings->fileLogLevel: 2",
                           "",
                           "--Settings->LogFileNum: 4"},
                          ThrottleDefaults(),
                          {"--- Database ---",
                           "--Database->Server: Entry not found",
                           "----Database->Database: Zolva",
                           "----Database->Username: kw",
                           "----Database->Password: xxxxxxxx",
                           "----Database->ConnectTimeout: Entry not found - default: 2",
                           "----Database->PoolSize: Entry not found - default: 0",
                           "----Database->PoolIdleTimeout: Entry not found - default: 60",
                           "",
                           "--- Listener ---"},
                          ListenerDefaults(),
                          ServingLines(url, host.ExePath())}))
      << Show(host);
  // The file's object replaces the default one: the creation lines appear twice.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "--TServerConfig.Create - start"), 2);
  // Searches the whole standard output, including the lines before the compared tail.
  EXPECT_EQ(host.Stdout().find("very;secret"), std::string::npos);
}

// Logger lines have level 1 and so exceed a threshold of 0, while the status lines carry no level.
// The configuration lines, which normally precede the settings echo, must be missing too, so the
// threshold has to be in force before the first of them is written.
TEST(Startup, ThresholdZeroHidesEveryLoggerLineButNotTheStatusLines) {
  const kwtest::TPortLock port(kDefaultPort);
  THostProcess host;
  host.WriteIni("[settings]\nMEMOLOGLEVEL=0\n");
  EXPECT_EQ(RunUntilServing(host, SIGINT), 0) << Show(host);
  EXPECT_EQ(host.Lines(), Lines({"AuthServer started at: " + kDefaultAuthUrl, kDefaultApiStatus})) << Show(host);
}

// A configuration file the JSON reader refuses.
struct TFailCase {
  const char* name;
  const char* json;
};

class StartupFails : public ::testing::TestWithParam<TFailCase> {};

// No signal is sent: the host has to end by itself. "-- Config file found." being the last line
// shows that neither the configuration values nor the banner followed. The error's text is left
// open, only that it is a single line that is not empty.
TEST_P(StartupFails, StopsTheStepReportsOnStandardErrorAndExitsOne) {
  const auto& c = GetParam();
  THostProcess host;
  host.WriteJson(c.json);
  host.Start();
  EXPECT_EQ(host.WaitForExit(), 1) << Show(host);
  const Lines lines = host.Lines();
  // back() on an empty vector is undefined, so the test must stop here if nothing was written; the
  // size check before err[0] serves the same purpose.
  ASSERT_FALSE(lines.empty()) << Show(host);
  EXPECT_EQ(lines.back(), "-- Config file found.") << Show(host);
  const Lines err = host.ErrLines();
  ASSERT_EQ(err.size(), 1u) << Show(host);
  EXPECT_FALSE(err[0].empty());
}

// In turn: an object cut off, an empty file, valid JSON that is no object, and an object whose url
// has the wrong type.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFails,
    ::testing::Values(
        TFailCase{"NotJson", "{\"url\":"}, TFailCase{"Empty", ""}, TFailCase{"Array", "[]"},
        TFailCase{"NumberUrl", "{\"url\":5}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, BindAddressListensOnThatAddressOnly) {
  const int port = kwtest::FreeTcpPort();
  THostProcess host;
  host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/b","bindAddress":"127.0.0.1"})");
  host.Start();
  ASSERT_TRUE(host.WaitForLine(kwtest::StartsWith("ApiServer "))) << Show(host);
  EXPECT_TRUE(host.WaitForLine(kwtest::Equals("-- bindAddress: 127.0.0.1 [from config]"), std::chrono::seconds(1)));
  // The constructor already connects, which is why the refused address below is expected to throw
  // there and not at a request.
  THttpTestClient client(static_cast<std::uint16_t>(port), "127.0.0.1");
  EXPECT_EQ(client.Request("GET", "/b/auth/openapi/swagger.json").Status, 200);
  // Another loopback address reaches every interface's listener, but not this one.
  EXPECT_THROW(THttpTestClient(static_cast<std::uint16_t>(port), "127.0.0.2"), boost::system::system_error);
  host.Signal(SIGINT);
  EXPECT_EQ(host.WaitForExit(), 0) << Show(host);
}

TEST(Startup, BindAddressThatIsNoAddressStopsTheStart) {
  THostProcess host;
  host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(kwtest::FreeTcpPort()) +
                 R"(/b","bindAddress":"127.0.0.300"})");
  host.Start();
  EXPECT_EQ(host.WaitForExit(), 1) << Show(host);
  EXPECT_NE(host.Stderr().find("bindAddress \"127.0.0.300\" in " + host.ExePath() +
                               ".json is not an IP address such as 127.0.0.1 or ::1"),
            std::string::npos)
      << Show(host);
  // The process has ended, so no time is needed: this only looks through the output already there.
  EXPECT_FALSE(host.WaitForLine(kwtest::StartsWith("AuthServer started"), std::chrono::seconds(0)));
}

TEST(Startup, LogFileNumNotANumberStopsAfterTheEmptyLineBelowFileLogLevel) {
  THostProcess host;
  // A LogFileNum that is no number ends the start, unlike memoLogLevel=abc in the test above,
  // which is echoed and passed over.
  host.WriteIni("[Settings]\nFileLogLevel=4\nLogFileNum=abc\n");
  host.Start();
  ASSERT_EQ(host.WaitForExit(), 1) << Show(host);
  const Lines lines = host.Lines();
  // Guards the iterator arithmetic below, which needs three lines to step back over.
  ASSERT_GE(lines.size(), 3u);
  // The empty line is written before LogFileNum is read, so it is the last one out.
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{"--Settings->memoLogLevel: Entry not found - default: 3", "--Settings->fileLogLevel: 4", ""}))
      << Show(host);
  EXPECT_EQ(host.ErrLines(), Lines{"'abc' is not a valid integer value"}) << Show(host);
}

TEST(ExecutableVersionBlock, RealBinaryCarriesIt) {
  TExeInfo info(false);
  // Without a loaded block the fields below would have nothing to compare, so a failure ends the
  // test.
  ASSERT_TRUE(info.GetVersionInfoOfApp(KW_HOST_BINARY));
  EXPECT_EQ(info.FileVersion, "0.9.11.0");
  EXPECT_EQ(info.ProductVersion, "0.9.11.0");
  EXPECT_EQ(info.ProductName, "KestrelwickHost");
  EXPECT_EQ(info.OriginalFileName, "KestrelwickHost");
  EXPECT_EQ(info.FileDescription, "Tarn Web Server");
  EXPECT_EQ(info.FileVersionInt(), 91100);
  EXPECT_EQ(info.FileType(), 1);
  EXPECT_EQ(info.FileOS(), 0);
  EXPECT_GT(info.FileCreation().Value, 0.0);
}

}  // namespace
