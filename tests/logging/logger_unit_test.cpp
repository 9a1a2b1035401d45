/*
 * Drives the logger and the memo appender with in-memory doubles, so each test can see what
 * arrived and by which path. A message goes from the logger to its appenders in the order they
 * were added; the memo appender then filters it by level, stamps it and gives the line to its
 * control. Of the two tests with several threads, one counts atomically and the other leaves it to
 * the appender's lock to keep a plain vector intact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "logging/Common.Logging.h"

namespace {

// Records what reaches it and on which path (direct append or hand-over).
class TRecordingAppender final : public ILogAppender {
public:
  void Send(std::int32_t logLevel, const std::shared_ptr<ILog>& Log) override {
    received.emplace_back(logLevel, Log->GetMessage());
  }
  std::vector<std::pair<int, std::string>> received;
};

// The thread answer is fixed at construction, so a single test thread can play the owner or a
// stranger.
class TFakeControl final : public ILogControl {
public:
  explicit TFakeControl(bool owner) : owner(owner) {}
  bool IsOwnerThread() const override { return owner; }
  void AppendLine(const std::string& line) override { appended.push_back(line); }
  void PostLine(std::string line) override { posted.push_back(std::move(line)); }
  bool owner;
  std::vector<std::string> appended, posted;
};

}  // namespace

TEST(Logger, CopySharesAppendersNotList) {
  auto first = std::make_shared<TLogger>();
  auto a = std::make_shared<TRecordingAppender>();
  auto b = std::make_shared<TRecordingAppender>();
  first->AddAppender(a);
  first->AddAppender(b);
  // The cast to ILogger picks the constructor that takes another logger as its source. The copy is
  // made before `late` is added, so its list stays at two while `first` grows to three.
  auto copy = std::make_shared<TLogger>(std::static_pointer_cast<ILogger>(first));
  auto late = std::make_shared<TRecordingAppender>();
  first->AddAppender(late);

  copy->Log(2, "hello");
  ASSERT_EQ(copy->Appenders().size(), 2u);
  EXPECT_EQ(copy->Appenders()[0], a);
  EXPECT_EQ(copy->Appenders()[1], b);
  EXPECT_EQ(a->received.size(), 1u);
  EXPECT_EQ(b->received.size(), 1u);
  EXPECT_TRUE(late->received.empty());
}

TEST(Logger, EmptyListAndDuplicatesAndEmptyText) {
  TLogger empty;
  EXPECT_TRUE(empty.Appenders().empty());
  empty.Log(1, "dropped");  // accepted, does nothing

  TLogger logger(nullptr);
  auto a = std::make_shared<TRecordingAppender>();
  logger.AddAppender(a);
  // Adding the same appender again is not filtered out: the list holds it twice, so the one
  // message below arrives twice.
  logger.AddAppender(a);
  logger.Log(1, "");
  ASSERT_EQ(a->received.size(), 2u);
  EXPECT_EQ(a->received[0], std::make_pair(1, std::string()));
}

TEST(Logger, AppenderErrorStopsFanOutAndReachesCaller) {
  struct TThrowing final : ILogAppender {
    void Send(std::int32_t, const std::shared_ptr<ILog>&) override { throw std::runtime_error("x"); }
  };
  TLogger logger;
  auto after = std::make_shared<TRecordingAppender>();
  // The throwing appender has to come first: the list is walked in order, and the exception ends
  // the walk before `after` is reached.
  logger.AddAppender(std::make_shared<TThrowing>());
  logger.AddAppender(after);
  EXPECT_THROW(logger.Log(1, "m"), std::runtime_error);
  EXPECT_TRUE(after->received.empty());
}

// Appenders added while other threads log: no message is lost by an appender that was there
// before it started, and no thread walks a list that is being changed.
TEST(Logger, AppenderAddedWhileOthersLog) {
  struct TCounting final : ILogAppender {
    void Send(std::int32_t, const std::shared_ptr<ILog>&) override { count.fetch_add(1); }
    std::atomic<int> count{0};
  };
  TLogger logger;
  auto first = std::make_shared<TCounting>();
  logger.AddAppender(first);
  constexpr int kMessages = 20000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t)
    loggers.emplace_back([&] {
      for (int i = 0; i < kMessages; ++i) logger.Log(1, "m");
    });
  // The list grows here while both threads are sending. Later appenders may miss messages, so only
  // `first`, present from the start, has its count checked.
  for (int i = 0; i < 200; ++i) logger.AddAppender(std::make_shared<TCounting>());
  for (auto& t : loggers) t.join();
  EXPECT_EQ(first->count.load(), 2 * kMessages);
  EXPECT_EQ(logger.Appenders().size(), 201u);
}

TEST(Logger, ProcessLoggerIsOneObject) { EXPECT_EQ(Logger().get(), Logger().get()); }

struct ThresholdCase {
  int threshold;
  int level;
  std::string text;
  bool shown;
  std::string expectedSuffix;  // after the stamp; "" with shown means an empty line
};

class MemoAppenderThreshold : public ::testing::TestWithParam<ThresholdCase> {};

// A message is shown when its level is at or below the threshold: with 3, level 3 passes and 4
// does not. Zero is no special case, so threshold 0 lets through 0 and -1 but stops 1.
TEST_P(MemoAppenderThreshold, FormatsAndFilters) {
  const auto& c = GetParam();
  TFakeControl control(true);
  TMemoLogAppender appender(c.threshold, &control);
  appender.Send(c.level, std::make_shared<TLogMessage>(c.text));
  if (!c.shown) {
    EXPECT_TRUE(control.appended.empty());
    return;
  }
  ASSERT_EQ(control.appended.size(), 1u);
  const std::string& line = control.appended[0];
  if (c.text.empty()) {
    EXPECT_EQ(line, "");
    return;
  }
  static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  // The stamp takes 25 characters: 10 for the date, 1 space, 12 for the time and 2 brackets. The
  // level follows without a space, leaving "[1] one".
  EXPECT_EQ(line.substr(25), c.expectedSuffix);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoAppenderThreshold,
                         ::testing::Values(ThresholdCase{3, 1, "one", true, "[1] one"},
                                           ThresholdCase{3, 2, "T", true, "[2] T"},
                                           ThresholdCase{3, 3, "three", true, "[3] three"},
                                           ThresholdCase{3, 4, "four", false, ""},
                                           ThresholdCase{3, 5, "five", false, ""},
                                           ThresholdCase{3, 1, "", true, ""},
                                           ThresholdCase{3, 4, "", false, ""},
                                           ThresholdCase{0, 1, "x", false, ""},
                                           ThresholdCase{0, -1, "neg", true, "[-1] neg"},
                                           ThresholdCase{0, 0, "zero", true, "[0] zero"}));

TEST(MemoAppender, OffOwnerThreadLinesAreHandedOver) {
  TFakeControl control(false);
  TMemoLogAppender appender(5, &control);
  appender.Send(1, std::make_shared<TLogMessage>("a"));
  EXPECT_TRUE(control.appended.empty());
  ASSERT_EQ(control.posted.size(), 1u);
}

TEST(MemoAppender, MessageTextIsProducedEvenWhenDropped) {
  struct TCounting final : ILog {
    mutable int calls = 0;
    std::string GetMessage() const override { return ++calls, "x"; }
  };
  TFakeControl control(true);
  TMemoLogAppender appender(1, &control);
  auto msg = std::make_shared<TCounting>();
  appender.Send(5, msg);
  // Level 5 is over the threshold of 1, yet the text is fetched exactly once: filtering does not
  // skip GetMessage.
  EXPECT_EQ(msg->calls, 1);
  EXPECT_TRUE(control.appended.empty());
}

TEST(MemoAppender, TwoThreadsGiveWholeLinesInStampOrder) {
  // Records from any thread; the appender's lock is what must keep lines whole and ordered.
  class TSharedControl final : public ILogControl {
  public:
    bool IsOwnerThread() const override { return false; }
    void AppendLine(const std::string&) override {}
    // A plain vector cannot take push_back from two threads at once, so this holds only while the
    // appender calls PostLine under its lock.
    void PostLine(std::string line) override { lines.push_back(std::move(line)); }
    std::vector<std::string> lines;
  } control;
  TMemoLogAppender appender(5, &control);
  const std::string textA(200, 'a'), textB(200, 'b');
  auto worker = [&](const std::string& text) {
    for (int i = 0; i < 2000; ++i) appender.Send(1, std::make_shared<TLogMessage>(text));
  };
  std::thread t1(worker, textA), t2(worker, textB);
  t1.join();
  t2.join();
  ASSERT_EQ(control.lines.size(), 4000u);
  std::string previous;
  for (const auto& line : control.lines) {
    const std::string body = line.substr(25);
    EXPECT_TRUE(body == "[1] " + textA || body == "[1] " + textB);
    const std::string stamp = line.substr(0, 25);
    // Fixed-width fields from year down to millisecond make text order equal time order. Lines may
    // share a millisecond, hence "less or equal". Stamping outside the lock that covers the
    // hand-over could let a later stamp be posted first.
    EXPECT_LE(previous, stamp);
    previous = stamp;
  }
}
