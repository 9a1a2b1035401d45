// Lines from four worker threads into the window's log view: the window's control, which hands
// lines over in one queued call per event-loop turn, against one queued append per line. Prints
// the time until every line is shown and the longest single event-loop turn (how long the
// window stayed frozen), then the ratios. Runs on Qt's offscreen platform unless told otherwise.
//
//   window_log_bench [LINES...]      default: 10000 40000
#include <QApplication>
#include <QFontDatabase>
#include <QPlainTextEdit>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/FMain.MemoLog.h"
#include "logging/Common.Logging.h"

namespace {

using Clock = std::chrono::steady_clock;

// The reference: every line is its own queued call and its own append.
class TPerLineControl final : public ILogControl {
public:
  explicit TPerLineControl(QPlainTextEdit* AMemo) : FMemo(AMemo) {}
  bool IsOwnerThread() const override { return false; }
  void AppendLine(const std::string& line) override { FMemo->appendPlainText(QString::fromStdString(line)); }
  void PostLine(std::string line) override {
    QMetaObject::invokeMethod(FMemo, [memo = FMemo, line = std::move(line)] {
      memo->appendPlainText(QString::fromStdString(line));
    }, Qt::QueuedConnection);
  }

private:
  QPlainTextEdit* FMemo;
};

struct TResult {
  double totalMs = 0, longestTurnMs = 0;
};

// The view set up as the window sets up memoInfo, shown, so layout and painting are paid.
void SetUpMemo(QPlainTextEdit& memo) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(11);
  memo.setFont(font);
  memo.setReadOnly(true);
  memo.setUndoRedoEnabled(false);
  memo.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo.resize(753, 549);
  memo.show();
}

TResult Run(ILogControl& control, QPlainTextEdit& memo, int lines) {
  TMemoLogAppender appender(5, &control);
  constexpr int kThreads = 4;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&appender, lines, t] {
      for (int i = t; i < lines; i += kThreads)
        appender.Send(4, std::make_shared<TLogMessage>("ApiService.GetTaskItems - row " + std::to_string(i) +
                                                       " of task DT100 read"));
    });
  }
  TResult result;
  while (memo.blockCount() < lines) {
    const auto turn = Clock::now();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    result.longestTurnMs =
        std::max(result.longestTurnMs, std::chrono::duration<double, std::milli>(Clock::now() - turn).count());
  }
  result.totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (auto& w : workers) w.join();
  return result;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10000, 40000};

  std::printf("%-8s %-10s %12s %18s\n", "lines", "hand-over", "all shown ms", "longest turn ms");
  for (const int lines : counts) {
    TResult batched, perLine;
    {
      QPlainTextEdit memo;
      SetUpMemo(memo);
      TMemoLogControl control;
      control.Attach(&memo);
      batched = Run(control, memo, lines);
      control.Attach(nullptr);
    }
    {
      QPlainTextEdit memo;
      SetUpMemo(memo);
      TPerLineControl control(&memo);
      perLine = Run(control, memo, lines);
    }
    std::printf("%-8d %-10s %12.1f %18.1f\n", lines, "batched", batched.totalMs, batched.longestTurnMs);
    std::printf("%-8d %-10s %12.1f %18.1f\n", lines, "per line", perLine.totalMs, perLine.longestTurnMs);
    std::printf("%-8d per line / batched: all shown %.2fx, longest turn %.2fx\n", lines,
                perLine.totalMs / batched.totalMs, perLine.longestTurnMs / batched.longestTurnMs);
  }
  return 0;
}
