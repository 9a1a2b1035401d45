// The real binary with a display: under Xvfb it opens its window instead of running in console
// mode; the servers answer, and the window's Exit (or a close signal) ends it with status 0.
#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <cstdio>

#include "DbTestSupport.h"
#include "HostProcess.h"
#include "HttpClient.h"

namespace {

using kwtest::Env;

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command, trailing newline removed.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A private X server on the first free display number, which it reports itself.
class TXvfb {
public:
  TXvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) FDisplay = ":" + number;
  }
  ~TXvfb() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;

  // ":N", or empty when the server did not come up.
  const std::string& Display() const { return FDisplay; }

private:
  pid_t FPid = -1;
  std::string FDisplay;
};

enum class TCloseBy { ExitButton, Sigterm };
void PrintTo(TCloseBy by, std::ostream* os) { *os << (by == TCloseBy::ExitButton ? "Exit" : "SIGTERM"); }

class WindowMode : public ::testing::TestWithParam<TCloseBy> {};

TEST_P(WindowMode, OpensTheWindowServesAndClosesWithStatusZero) {
  if (Env("KW_DB_HOST").empty()) GTEST_SKIP() << "no database: eval \"$(scripts/db env)\"";
  if (!OnPath("Xvfb") || !OnPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool come with scripts/setup";
  TXvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";

  kwtest::THostProcess host;
  const int port = kwtest::FreeTcpPort();
  host.WriteIni("[Settings]\nmemoLogLevel=3\n" + kwtest::TestDatabaseSection());
  host.WriteJson(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/kw"})");
  host.SetEnv("DISPLAY", xvfb.Display());
  // The D-Bus client library that Qt's X11 support loads keeps a buffer to the end.
  const std::string lsan = Env("LSAN_OPTIONS");
  host.SetEnv("LSAN_OPTIONS", (lsan.empty() ? "" : lsan + ":") + "suppressions=" KW_SOURCE_DIR "/tests/support/lsan-system-libs.supp");
  host.Start();

  // The caption gains the version in the start step, which then starts the servers.
  const std::string window = Capture("DISPLAY=" + xvfb.Display() +
                                     " timeout 60 xdotool search --sync --name '^Tarn Web Server ver [0-9]'");
  ASSERT_FALSE(window.empty()) << host.Stdout() << host.Stderr();
  EXPECT_NE(Capture("DISPLAY=" + xvfb.Display() + " xdotool getwindowgeometry " + window).find("Geometry: 773x597"),
            std::string::npos);

  const THttpTestHeaders json = {{"Content-Type", "application/json"}};
  THttpTestResponse page;
  for (int i = 0; i < 200 && page.Status != 200; ++i) {
    try {
      page = THttpTestClient(static_cast<std::uint16_t>(port)).Request("GET", "/kw/auth/swaggerui");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(page.Status, 200);
  // An unknown link is refused after the database was asked; without it the answer is 500.
  const auto login = THttpTestClient(static_cast<std::uint16_t>(port))
                         .Request("POST", "/kw/auth/AuthService/Login", json,
                                  R"({"userId":"NOBODY","taskId":"T0","urlCode":"none"})");
  EXPECT_EQ(login.Status, 401) << login.Body;

  if (GetParam() == TCloseBy::ExitButton) {
    // Exit sits at 671,8 sized 75 x 25 in the window.
    EXPECT_EQ(std::system(("DISPLAY=" + xvfb.Display() + " xdotool mousemove --window " + window +
                           " 708 20 click 1").c_str()),
              0);
  } else {
    host.Signal(SIGTERM);
  }
  EXPECT_EQ(host.WaitForExit(), 0) << host.Stderr();
  // The log went to the window, not to standard output.
  EXPECT_EQ(host.Stdout(), "");
  EXPECT_THROW(THttpTestClient(static_cast<std::uint16_t>(port)), std::exception);
}

INSTANTIATE_TEST_SUITE_P(Close, WindowMode, ::testing::Values(TCloseBy::ExitButton, TCloseBy::Sigterm),
                         [](const auto& info) { return info.param == TCloseBy::ExitButton ? "ExitButton" : "Sigterm"; });

}  // namespace
