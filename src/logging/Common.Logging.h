// The logging layer: a logger fans each message out to its appenders; appenders filter and
// format. Interfaces are held by std::shared_ptr, so the last reference frees the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class ILog {
public:
  virtual ~ILog() = default;
  // The message text; may be computed on each call.
  virtual std::string GetMessage() const = 0;
};

class ILogAppender {
public:
  virtual ~ILogAppender() = default;
  virtual void Send(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) = 0;
};

class ILogger {
public:
  virtual ~ILogger() = default;
  virtual void Log(std::int32_t logLevel, const std::string& Msg) = 0;
  virtual void Log(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) = 0;
  virtual void AddAppender(std::shared_ptr<ILogAppender> ALogAppender) = 0;
  virtual std::vector<std::shared_ptr<ILogAppender>> Appenders() const = 0;
};

class TLogMessage final : public ILog {
public:
  explicit TLogMessage(std::string AMsg) : FMsg(std::move(AMsg)) {}
  std::string GetMessage() const override { return FMsg; }

private:
  std::string FMsg;
};

class TLogger final : public ILogger {
public:
  TLogger() = default;
  // Starts with a copy of ALogger's list: the appenders are shared, the list is not.
  explicit TLogger(const std::shared_ptr<ILogger>& ALogger);

  void Log(std::int32_t logLevel, const std::string& Msg) override;
  void Log(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) override;
  // Safe beside threads that log: they go on with the list they took; the next message sees
  // the new appender.
  void AddAppender(std::shared_ptr<ILogAppender> ALogAppender) override;
  std::vector<std::shared_ptr<ILogAppender>> Appenders() const override;

private:
  using TAppenderList = std::vector<std::shared_ptr<ILogAppender>>;
  // Never changed once published; an addition publishes a new list.
  std::atomic<std::shared_ptr<const TAppenderList>> FAppenders{std::make_shared<const TAppenderList>()};
  std::mutex FAddLock;  // additions one at a time, so none is lost
};

// The one process logger; every call returns the same object.
std::shared_ptr<ILogger> Logger();

// Text from a request for a log line: control characters become \xHH, so a line break in it
// cannot start a made-up line.
std::string LogSafeText(std::string_view text);

// Where the memo appender's lines go: the main window's log view, or standard output.
class ILogControl {
public:
  virtual ~ILogControl() = default;
  // True on the thread that owns the control (the GUI thread).
  virtual bool IsOwnerThread() const = 0;
  // Appends a line at once; only called on the owner thread.
  virtual void AppendLine(const std::string& line) = 0;
  // Hands a line to the owner thread without waiting; lines appear in hand-over order.
  virtual void PostLine(std::string line) = 0;
};

class TMemoLogAppender final : public ILogAppender {
public:
  // The control is not owned; it must outlive the appender's use.
  TMemoLogAppender(std::int32_t ALogLevel, ILogControl* ALogMemo);
  void Send(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) override;

private:
  // Appends the stamp of the current local time; the date and time up to the second are worked
  // out once per second, since the local-time conversion is slow and runs under the lock.
  void AppendStamp(std::string& out);

  std::int32_t FLogLevel;
  ILogControl* FLogMemo;
  std::mutex FCriticalSection;
  std::int64_t FStampSecond = -1;
  std::string FStampPrefix;  // "[yyyy-mm-dd HH:nn:ss."
};

// The console's log control: every line goes to standard output, flushed per line.
class TConsoleLogControl final : public ILogControl {
public:
  bool IsOwnerThread() const override { return true; }
  void AppendLine(const std::string& line) override;
  void PostLine(std::string line) override { AppendLine(line); }

private:
  std::mutex FLock;
};
