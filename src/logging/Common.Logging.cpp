/*
 * Sends each message to a logger's appenders and turns it into a stamped line on a log control.
 * Log takes the current appender list from an atomic pointer and walks it without holding
 * FAddLock, while AddAppender copies the list, extends the copy and publishes it. TMemoLogAppender
 * filters by level, formats under its own lock, then writes the line at once or hands it to the
 * control's owner thread.
 */
#include "logging/Common.Logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>

TLogger::TLogger(const std::shared_ptr<ILogger>& ALogger) {
  // A null ALogger leaves the empty list the field starts with, so Log has a list to walk either
  // way.
  if (ALogger) FAppenders.store(std::make_shared<const TAppenderList>(ALogger->Appenders()));
}

void TLogger::Log(std::int32_t logLevel, const std::string& Msg) {
  Log(logLevel, std::static_pointer_cast<ILog>(std::make_shared<TLogMessage>(Msg)));
}

void TLogger::Log(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) {
  // Nothing is caught: an appender's error leaves at once and reaches the caller.
  const auto appenders = FAppenders.load(std::memory_order_acquire);
  for (const auto& appender : *appenders) appender->Send(logLevel, Log);
}

void TLogger::AddAppender(std::shared_ptr<ILogAppender> ALogAppender) {
  std::lock_guard<std::mutex> lock(FAddLock);
  auto list = std::make_shared<TAppenderList>(*FAppenders.load(std::memory_order_acquire));
  list->push_back(std::move(ALogAppender));
  FAppenders.store(std::move(list), std::memory_order_release);
}

std::vector<std::shared_ptr<ILogAppender>> TLogger::Appenders() const { return *FAppenders.load(); }

std::shared_ptr<ILogger> Logger() {
  static const std::shared_ptr<ILogger> _Logger = std::make_shared<TLogger>();
  return _Logger;
}

std::string LogSafeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass the test below unchanged; as a signed char
    // they would be negative and look like controls.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else {
      // A line feed, 0x0A, has the nibbles 0 and 10, which pick '0' and 'A' for \x0A.
      const char seq[4] = {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
      out.append(seq, 4);
    }
  }
  return out;
}

namespace {

// "[yyyy-mm-dd HH:nn:ss." for a second of the epoch, in local time.
std::string StampPrefix(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[96];
  std::snprintf(text, sizeof text, "[%04d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void AppendMillis(std::string& out, int millis) {
  // Padded to three digits: 45 gives '0', '4', '5'.
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += ']';
}

}  // namespace

TMemoLogAppender::TMemoLogAppender(std::int32_t ALogLevel, ILogControl* ALogMemo)
    : FLogLevel(ALogLevel), FLogMemo(ALogMemo) {}

void TMemoLogAppender::AppendStamp(std::string& out) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::int64_t second = ms / 1000;
  if (second != FStampSecond) {
    FStampPrefix = StampPrefix(static_cast<std::time_t>(second));
    FStampSecond = second;
  }
  out += FStampPrefix;
  AppendMillis(out, static_cast<int>(ms % 1000));
}

void TMemoLogAppender::Send(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) {
  // One lock around everything, the message text and the hand-over included, so lines appear
  // in lock order and stamps never go backwards.
  std::lock_guard<std::mutex> lock(FCriticalSection);
  // A higher number is less important: with FLogLevel 1, a message of level 1 is shown and one of
  // level 2 is not.
  const bool shown = FLogLevel >= logLevel && FLogMemo != nullptr;
  std::string line;
  if (shown) {
    line.reserve(64);
    AppendStamp(line);
  }
  // The text is produced for every message, also for one that is not shown.
  const std::string text = Log->GetMessage();
  if (!shown) return;
  if (text.empty()) {
    // An empty message gives a blank line, without the stamp already in it.
    line.clear();
  } else {
    line += '[';
    line += std::to_string(logLevel);
    line += "] ";
    line += text;
  }
  if (FLogMemo->IsOwnerThread())
    FLogMemo->AppendLine(line);
  else
    FLogMemo->PostLine(std::move(line));
}

void TConsoleLogControl::AppendLine(const std::string& line) {
  // Keeps a line and its line break together when several threads write.
  std::lock_guard<std::mutex> lock(FLock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
