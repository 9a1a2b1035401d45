// The window's log control: the memo appender's lines go into the window's text view, which
// only the GUI thread may touch.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/Common.Logging.h"

class QPlainTextEdit;

// Lines from other threads wait in a queue; one queued call per event-loop turn appends all
// that arrived meanwhile in a single insertion, so a flood of lines costs one layout, not one
// per line. Nothing is dropped or reordered while a view is attached. The control outlives
// its view (the appender keeps a pointer to it until the process ends): lines that arrive with
// no view attached are dropped.
class TMemoLogControl final : public ILogControl {
public:
  // GUI thread only. From now on lines go to memo; nullptr drops them (the window is going).
  void Attach(QPlainTextEdit* memo);

  bool IsOwnerThread() const override;
  // GUI thread: lines handed over earlier are appended first, so the view keeps their order.
  void AppendLine(const std::string& line) override;
  // Any thread; never waits for the GUI thread.
  void PostLine(std::string line) override;

private:
  // GUI thread: appends every handed-over line.
  void Flush();

  std::mutex FLock;  // guards the three fields below
  QPlainTextEdit* FMemo = nullptr;
  std::vector<std::string> FPending;
  bool FFlushPosted = false;
};
