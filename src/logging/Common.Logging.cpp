#include "logging/Common.Logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>

TLogger::TLogger(const std::shared_ptr<ILogger>& ALogger) {
  if (ALogger) FAppenders = ALogger->Appenders();
}

void TLogger::Log(std::int32_t logLevel, const std::string& Msg) {
  Log(logLevel, std::static_pointer_cast<ILog>(std::make_shared<TLogMessage>(Msg)));
}

void TLogger::Log(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) {
  // Nothing is caught: an appender's error leaves at once and reaches the caller.
  for (const auto& appender : FAppenders) appender->Send(logLevel, Log);
}

void TLogger::AddAppender(std::shared_ptr<ILogAppender> ALogAppender) {
  FAppenders.push_back(std::move(ALogAppender));
}

std::vector<std::shared_ptr<ILogAppender>> TLogger::Appenders() const { return FAppenders; }

std::shared_ptr<ILogger> Logger() {
  static const std::shared_ptr<ILogger> _Logger = std::make_shared<TLogger>();
  return _Logger;
}

std::string FormatLogTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[96];
  std::snprintf(text, sizeof text, "[%04d-%02d-%02d %02d:%02d:%02d.%03d]", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

TMemoLogAppender::TMemoLogAppender(std::int32_t ALogLevel, ILogControl* ALogMemo)
    : FLogLevel(ALogLevel), FLogMemo(ALogMemo) {}

void TMemoLogAppender::Send(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) {
  // One lock around everything, hand-over included, so lines appear in lock order.
  std::lock_guard<std::mutex> lock(FCriticalSection);
  std::string line = FormatLogTimeStamp();
  const std::string text = Log->GetMessage();
  if (text.empty()) {
    line.clear();
  } else {
    line += '[';
    line += std::to_string(logLevel);
    line += "] ";
    line += text;
  }
  if (FLogLevel < logLevel || FLogMemo == nullptr) return;
  if (FLogMemo->IsOwnerThread())
    FLogMemo->AppendLine(line);
  else
    FLogMemo->PostLine(std::move(line));
}

void TConsoleLogControl::AppendLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(FLock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
