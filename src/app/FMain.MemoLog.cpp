#include "app/FMain.MemoLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QThread>

namespace {

void AppendLines(QPlainTextEdit* memo, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string text;
  std::size_t size = lines.size();
  for (const auto& l : lines) size += l.size();
  text.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  // One paragraph per line: the text edit splits the insertion at each "\n".
  memo->appendPlainText(QString::fromStdString(text));
}

}  // namespace

void TMemoLogControl::Attach(QPlainTextEdit* memo) {
  std::lock_guard<std::mutex> lock(FLock);
  FMemo = memo;
  FPending.clear();
  FFlushPosted = false;
}

bool TMemoLogControl::IsOwnerThread() const {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void TMemoLogControl::AppendLine(const std::string& line) {
  Flush();
  std::lock_guard<std::mutex> lock(FLock);
  if (FMemo) FMemo->appendPlainText(QString::fromStdString(line));
}

void TMemoLogControl::PostLine(std::string line) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FMemo) return;
  FPending.push_back(std::move(line));
  if (FFlushPosted) return;
  FFlushPosted = true;
  // The view cannot go away meanwhile: Attach(nullptr) waits for this lock. A call still queued
  // when the view is destroyed is discarded with it.
  QMetaObject::invokeMethod(FMemo, [this] { Flush(); }, Qt::QueuedConnection);
}

void TMemoLogControl::Flush() {
  std::vector<std::string> lines;
  QPlainTextEdit* memo;
  {
    std::lock_guard<std::mutex> lock(FLock);
    lines.swap(FPending);
    FFlushPosted = false;
    memo = FMemo;
  }
  // Only the GUI thread changes FMemo, and this runs on it.
  if (memo) AppendLines(memo, lines);
}
