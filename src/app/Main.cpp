// The entry sequence: resolve the executable, create the main window, attach the log appender
// with the threshold from the settings file and run the event loop until the window closes.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/FMain.h"
#include "app/uLibrary.h"
#include "logging/Common.Logging.h"

namespace {

std::string ResolveExePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// No display means console mode: the same start, with standard output as the log view.
// The window does not exist yet, so every run is a console run for now.
[[maybe_unused]] bool HasDisplay() {
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char* argv[]) {
  // SIGINT and SIGTERM arrive through a signalfd read on the event loop, so no handler runs
  // inside a signal. They are blocked before any thread exists, so every thread inherits that.
  sigset_t closeSignals;
  sigemptyset(&closeSignals);
  sigaddset(&closeSignals, SIGINT);
  sigaddset(&closeSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &closeSignals, nullptr);
  const int signalFd = signalfd(-1, &closeSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    std::perror("signalfd");
    return 1;
  }

  // A log reader that went away must not end the server; writes to it just fail.
  signal(SIGPIPE, SIG_IGN);

  SetExePath(ResolveExePath());

  int exitCode = 0;
  {
    QCoreApplication app(argc, argv);
    // The log view; it outlives the appender's last use (nothing logs after the loop ends).
    static TConsoleLogControl memoInfo;
    auto FMain = std::make_unique<TFMain>(&memoInfo);

    std::int32_t memoLogLevel = 3;
    {
      const TIniFile iniFile(ExeFolder() + "KestrelwickHost.ini");
      memoLogLevel = iniFile.ReadInteger("Settings", "memoLogLevel", 3);
    }
    Logger()->AddAppender(std::make_shared<TMemoLogAppender>(memoLogLevel, &memoInfo));

    // Console mode's error report: the message on standard error, then close with status 1.
    FMain->OnStartError = [&](const std::string& message) {
      std::fprintf(stderr, "%s\n", message.c_str());
      std::fflush(stderr);
      FMain->FormClose();
      exitCode = 1;
      QCoreApplication::exit(1);
    };

    QSocketNotifier closeNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&closeNotifier, &QSocketNotifier::activated, [&] {
      signalfd_siginfo info{};
      while (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      FMain->FormClose();
      QCoreApplication::exit(exitCode);
    });

    const int loopResult = app.exec();
    if (exitCode == 0) exitCode = loopResult;
    FMain.reset();
  }
  close(signalFd);
  return exitCode;
}
