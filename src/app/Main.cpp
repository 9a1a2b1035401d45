// The entry sequence: resolve the executable, create the main window, attach the log appender
// with the threshold from the settings file and run the event loop until the window closes.
// With a display the window is shown; without one the same start runs in console mode.
#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/FMain.MemoLog.h"
#include "app/FMain.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"
#include "logging/Common.Logging.h"
#include "ops/Ops.ServiceNotify.h"

namespace {

std::string ResolveExePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// No display means console mode: the same start, with standard output as the log view.
bool HasDisplay() {
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

// Entry sequence steps 4 and 5: the window log's threshold from the settings file, then the
// appender that writes into memoInfo.
void AddMemoLogAppender(ILogControl* memoInfo) {
  std::int32_t memoLogLevel = 3;
  {
    const TIniFile iniFile(SettingsFilePath());
    memoLogLevel = iniFile.ReadInteger("Settings", "memoLogLevel", 3);
  }
  Logger()->AddAppender(std::make_shared<TMemoLogAppender>(memoLogLevel, memoInfo));
}

// Reads the pending signals: SIGHUP loads the host's TLS certificate again; true when a close
// signal was among them (asked for once, whatever their number). The service manager learns
// that the stop has begun.
bool DrainSignals(int signalFd, const TFMainLogic& AHost) {
  bool close = false;
  signalfd_siginfo info{};
  while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGHUP) {
      close = true;
    } else if (AHost.Runtime && AHost.Runtime->Tls) {
      AHost.Runtime->Tls->Reload();
    }
  }
  if (close) ServiceNotify::Stopping("Stopping");
  return close;
}

// The keep-alives tick on the event loop, so a loop that hangs stops them and the service
// manager restarts the process.
void FeedWatchdog(QTimer& timer) {
  const auto every = ServiceNotify::WatchdogInterval();
  if (every.count() <= 0) return;
  QObject::connect(&timer, &QTimer::timeout, [] { ServiceNotify::Watchdog(); });
  timer.start(static_cast<int>(every.count()));
  ServiceNotify::Watchdog();
}

// How a run ended: the exit status, and the host when a stop left requests running past the
// drain deadline. Those requests still use it, so it is never freed: the process ends at once.
struct TRunEnd {
  int Status = 0;
  std::unique_ptr<TFMainLogic> LeftRunning;
};

// The window or console host, unless its stop left requests running.
std::unique_ptr<TFMainLogic> KeptIfLeftRunning(std::unique_ptr<TFMainLogic> AHost) {
  if (!AHost->LeftRunning()) return nullptr;
  return AHost;
}

TRunEnd RunConsole(int argc, char* argv[], int signalFd) {
  int exitCode = 0;
  QCoreApplication app(argc, argv);
  // The log view; it outlives the appender's last use (nothing logs after the loop ends).
  static TConsoleLogControl memoInfo;
  auto FMain = std::make_unique<TFMainLogic>(&memoInfo);
  AddMemoLogAppender(&memoInfo);

  // Console mode's error report: the message on standard error, then close with status 1.
  FMain->OnStartError = [&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    FMain->FormClose();
    exitCode = 1;
    QCoreApplication::exit(1);
  };

  QTimer watchdog;
  FeedWatchdog(watchdog);
  QSocketNotifier closeNotifier(signalFd, QSocketNotifier::Read);
  QObject::connect(&closeNotifier, &QSocketNotifier::activated, [&] {
    if (!DrainSignals(signalFd, *FMain)) return;
    FMain->FormClose();
    QCoreApplication::exit(exitCode);
  });

  const int loopResult = app.exec();
  if (exitCode == 0) exitCode = loopResult;
  return {exitCode, KeptIfLeftRunning(std::move(FMain))};
}

TRunEnd RunWindow(int argc, char* argv[], int signalFd) {
  QApplication app(argc, argv);
  // Outlives the window: the appender keeps it until the process ends.
  static TMemoLogControl memoInfo;
  auto FMain = std::make_unique<TFMain>(&memoInfo);
  AddMemoLogAppender(&memoInfo);
  FMain->show();

  QTimer watchdog;
  FeedWatchdog(watchdog);
  // A close signal closes the window, as Exit does; the loop ends with the last window.
  QSocketNotifier closeNotifier(signalFd, QSocketNotifier::Read);
  QObject::connect(&closeNotifier, &QSocketNotifier::activated, [&] {
    if (!DrainSignals(signalFd, *FMain)) return;
    FMain->close();
  });
  const int status = app.exec();
  return {status, KeptIfLeftRunning(std::move(FMain))};
}

}  // namespace

int main(int argc, char* argv[]) {
  // SIGINT and SIGTERM (close) and SIGHUP (renew the certificate) arrive through a signalfd
  // read on the event loop, so no handler runs inside a signal. They are blocked before any
  // thread exists, so every thread inherits that.
  sigset_t handledSignals;
  sigemptyset(&handledSignals);
  sigaddset(&handledSignals, SIGINT);
  sigaddset(&handledSignals, SIGTERM);
  sigaddset(&handledSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
  const int signalFd = signalfd(-1, &handledSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    std::perror("signalfd");
    return 1;
  }

  // A log reader that went away must not end the server; writes to it just fail.
  signal(SIGPIPE, SIG_IGN);

  SetExePath(ResolveExePath());

  TRunEnd end = HasDisplay() ? RunWindow(argc, argv, signalFd) : RunConsole(argc, argv, signalFd);
  close(signalFd);
  // Freeing a host left running would wait for its requests beyond the deadline: they end with
  // the process, which frees nothing. The stop has flushed the log.
  if (end.LeftRunning) _exit(end.Status);
  return end.Status;
}
