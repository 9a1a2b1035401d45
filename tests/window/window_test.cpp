// The main window on Qt's offscreen platform: its form, the buttons, the start step through the
// real servers, and the log hand-over from worker threads.
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "HostProcess.h"
#include "app/FMain.MemoLog.h"
#include "app/FMain.h"
#include "config/Common.Config.h"
#include "config/uLibrary.h"

namespace {

// The program's log controls live as long as the process logger that points at them; a test's
// does too. Each window gets its own, registered once with its threshold; a control whose
// window is gone drops what the start steps of later tests log.
TMemoLogControl* NewLogControl(int threshold) {
  static std::deque<TMemoLogControl> controls;
  TMemoLogControl* control = &controls.emplace_back();
  Logger()->AddAppender(std::make_shared<TMemoLogAppender>(threshold, control));
  return control;
}

QStringList MemoLines(const QPlainTextEdit* memo) {
  const QString text = memo->toPlainText();
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QString Stripped(const QString& line) {
  return QString::fromStdString(kwtest::StripLogPrefix(line.toStdString()));
}

// A fake executable (a link to the real one, so its version block is read) in a folder of its
// own, with the settings and configuration files written beside it.
class TExeFolder {
public:
  TExeFolder() {
    FExe = FDir.filePath(QStringLiteral("KestrelwickHost")).toStdString();
    std::filesystem::create_symlink(KW_HOST_BINARY, FExe);
    SetExePath(FExe);
  }
  ~TExeFolder() { SetExePath({}); }
  const std::string& Exe() const { return FExe; }
  void Write(const std::string& ext, const std::string& text) const { std::ofstream(FExe + ext) << text; }

private:
  QTemporaryDir FDir;
  std::string FExe;
};

// A window with its own log control beside a fake executable whose configuration listens on a
// free port; the URLs it opens are recorded instead of going to a browser.
struct TWindowFixture {
  explicit TWindowFixture(int threshold = 3, const std::string& urlSuffix = "")
      : window(NewLogControl(threshold), [this](const QUrl& url) { opened << url.toString(); }) {
    exe.Write(".json", R"({"url":")" + base + urlSuffix + R"("})");
  }
  // What UpdateGUI writes after a start on base.
  QStringList StatusLines() const {
    return {QString::fromStdString("AuthServer started at: " + base + "/auth"),
            QString::fromStdString("ApiServer started at: " + base + "/api")};
  }

  TExeFolder exe;  // first: the window reads the executable's version when it is made
  const std::string base = "http://localhost:" + std::to_string(kwtest::FreeTcpPort()) + "/kw";
  QStringList opened;
  TFMain window;
};

bool Refused(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  close(fd);
  return refused;
}

// What a reader sees of a monospaced font: each printable ASCII character as wide as the blank.
bool EvenWidths(const QFont& font) {
  const QFontMetrics metrics(font);
  for (char c = '!'; c <= '~'; ++c)
    if (metrics.horizontalAdvance(QLatin1Char(c)) != metrics.horizontalAdvance(QLatin1Char(' '))) return false;
  return true;
}

// An installed family whose characters differ in width, if the machine has one.
QString ProportionalFamily() {
  for (const QString& family : QFontDatabase::families()) {
    QFont font(family);
    font.setPixelSize(11);
    if (QFontInfo(font).family() == family && !EvenWidths(font)) return family;
  }
  return {};
}

int PortOf(const std::string& url) { return QUrl(QString::fromStdString(url)).port(); }

// A message whose text takes its number when the appender asks for it, which it does under its
// lock: the numbers count the Send calls in lock order.
class TNumberedLog final : public ILog {
public:
  TNumberedLog(std::string ATag, std::atomic<int>& ACounter) : FTag(std::move(ATag)), FCounter(ACounter) {}
  std::string GetMessage() const override { return FTag + " " + std::to_string(FCounter++); }

private:
  std::string FTag;
  std::atomic<int>& FCounter;
};

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

private Q_SLOTS:
  void initTestCase() {
    // Closing a window must not end the test run.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void formHasItsLayoutCaptionsAndFonts() {
    TWindowFixture f;
    TFMain& w = f.window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Tarn Web Server"));
    QCOMPARE(w.size(), QSize(773, 597));
    QCOMPARE(w.memoInfo->geometry(), QRect(12, 44, 753, 549));
    const std::map<QPushButton*, std::pair<QString, QRect>> buttons = {
        {w.btnAuthSwaggerUI, {QStringLiteral("Auth SwaggerUI"), QRect(169, 8, 100, 25)}},
        {w.btnApiSwaggerUI, {QStringLiteral("Api SwaggerUI"), QRect(297, 8, 100, 25)}},
        {w.btnExit, {QStringLiteral("Exit"), QRect(671, 8, 75, 25)}},
    };
    for (const auto& [button, expected] : buttons) {
      QCOMPARE(button->text(), expected.first);
      QCOMPARE(button->geometry(), expected.second);
    }
    QVERIFY2(EvenWidths(w.memoInfo->font()), qPrintable(QFontInfo(w.memoInfo->font()).family()));
    QCOMPARE(w.memoInfo->font().pixelSize(), 11);
    QCOMPARE(w.memoInfo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(w.memoInfo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(w.initTimer.isActive());
    QVERIFY(w.initTimer.isSingleShot());
    QCOMPARE(w.initTimer.interval(), 1000);
  }

  // An installed family that is not monospaced is passed over, whatever its name promises.
  void monospacedFontSkipsProportionalFamilies() {
    const QString proportional = ProportionalFamily();
    if (proportional.isEmpty()) QSKIP("no proportional font installed");
    const QFont font = FirstMonospacedFont({proportional, QStringLiteral("No Such Family")}, 11);
    QVERIFY(QFontInfo(font).family() != proportional);
    QVERIFY(EvenWidths(font));
    QCOMPARE(font.pixelSize(), 11);
  }

  void resizingMovesOnlyTheLogView_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("larger") << QSize(1200, 900);
    QTest::newRow("smaller") << QSize(500, 300);
    QTest::newRow("narrower than the buttons") << QSize(200, 100);
  }
  void resizingMovesOnlyTheLogView() {
    QFETCH(QSize, size);
    TWindowFixture f;
    TFMain& w = f.window;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect exit = w.btnExit->geometry(), auth = w.btnAuthSwaggerUI->geometry(),
                api = w.btnApiSwaggerUI->geometry();
    w.resize(size);
    QTRY_COMPARE(w.size(), size);
    // Anchored on all four sides: the distances 12, 44, 8 and 4 to the edges stay.
    QCOMPARE(w.memoInfo->geometry(), QRect(12, 44, size.width() - 20, size.height() - 48));
    QCOMPARE(w.btnExit->geometry(), exit);
    QCOMPARE(w.btnAuthSwaggerUI->geometry(), auth);
    QCOMPARE(w.btnApiSwaggerUI->geometry(), api);
    w.resize(773, 597);
    QTRY_COMPARE(w.memoInfo->geometry(), QRect(12, 44, 753, 549));
  }

  void tabGoesLogViewApiExitAuthAndRoundAgain() {
    TWindowFixture f;
    TFMain& w = f.window;
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.memoInfo));
    for (QWidget* next : std::initializer_list<QWidget*>{w.btnApiSwaggerUI, w.btnExit, w.btnAuthSwaggerUI, w.memoInfo}) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  void operatorCannotEditTheLog() {
    TWindowFixture f;
    TFMain& w = f.window;
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.memoInfo->appendPlainText(QStringLiteral("a line"));
    QTest::keyClicks(w.memoInfo, QStringLiteral("typed"));
    QTest::keyClick(w.memoInfo, Qt::Key_Backspace);
    QTest::keyClick(w.memoInfo, Qt::Key_Return);
    QTest::keySequence(w.memoInfo, QKeySequence::SelectAll);
    QTest::keySequence(w.memoInfo, QKeySequence::Cut);
    QTest::keySequence(w.memoInfo, QKeySequence::Paste);
    QCOMPARE(w.memoInfo->toPlainText(), QStringLiteral("a line"));
    QVERIFY(w.memoInfo->isReadOnly());
  }

  // Before the start step the buttons have no server to open, and a window closed within the
  // first second never starts one.
  void closedBeforeTheTickStartsNothing() {
    TWindowFixture f;
    TFMain& w = f.window;
    w.show();
    QTest::mouseClick(w.btnAuthSwaggerUI, Qt::LeftButton);
    QTest::mouseClick(w.btnApiSwaggerUI, Qt::LeftButton);
    QCOMPARE(f.opened, QStringList());
    QTest::mouseClick(w.btnExit, Qt::LeftButton);
    QVERIFY(!w.isVisible());
    QTest::qWait(1300);  // past the timer's tick
    QVERIFY(!w.Runtime);
    QCOMPARE(MemoLines(w.memoInfo), QStringList());
    QCOMPARE(w.windowTitle(), QStringLiteral("Tarn Web Server"));
  }

  // The real tick starts the servers once; the log holds the start-up lines, then the status
  // lines without stamp.
  void timerStartsTheServersOnce() {
    TWindowFixture f;
    TFMain& w = f.window;
    w.show();
    const QStringList status = f.StatusLines();
    QTRY_VERIFY_WITH_TIMEOUT(MemoLines(w.memoInfo).contains(status.last()), 20000);
    QVERIFY(!w.initTimer.isActive());
    QCOMPARE(w.windowTitle(), QStringLiteral("Tarn Web Server ver " KW_PROJECT_VERSION));

    const QStringList lines = MemoLines(w.memoInfo);
    QVERIFY(lines.size() > 3);
    QStringList texts;
    for (const QString& line : lines) texts << Stripped(line);
    QCOMPARE(texts.mid(texts.size() - 3),
             QStringList({QString::fromStdString("Exe=" + f.exe.Exe())}) + status);
    // Logger lines carry stamp and level; the status lines are written as they are.
    QVERIFY(lines[lines.size() - 3] != texts[texts.size() - 3]);
    QCOMPARE(lines.mid(lines.size() - 2), texts.mid(texts.size() - 2));
    QCOMPARE(texts.count(QStringLiteral("*                  KestrelwickHost                   *")), 1);
  }

  void thresholdZeroShowsOnlyTheStatusLines() {
    TWindowFixture f(0);
    f.window.initTimerTimer();
    QCoreApplication::processEvents();
    QCOMPARE(MemoLines(f.window.memoInfo), f.StatusLines());
  }

  void swaggerButtonsOpenTheirServersPages_data() {
    QTest::addColumn<QString>("suffix");
    QTest::newRow("base URL without /") << QString();
    QTest::newRow("base URL with /") << QStringLiteral("/");
  }
  void swaggerButtonsOpenTheirServersPages() {
    QFETCH(QString, suffix);
    TWindowFixture f(3, suffix.toStdString());
    TFMain& w = f.window;
    w.show();
    w.initTimerTimer();
    QTest::mouseClick(w.btnAuthSwaggerUI, Qt::LeftButton);
    QTest::mouseClick(w.btnApiSwaggerUI, Qt::LeftButton);
    QCOMPARE(f.opened, QStringList({QString::fromStdString(f.base + "/auth/swaggerui"),
                                    QString::fromStdString(f.base + "/api/swaggerui")}));
  }

  void swaggerUiUrlRule_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("page");
    QTest::newRow("no slash") << "http://h:1/a/auth" << "http://h:1/a/auth/swaggerui";
    QTest::newRow("one slash") << "http://h:1/a/auth/" << "http://h:1/a/auth/swaggerui";
    QTest::newRow("empty") << "" << "swaggerui";
  }
  void swaggerUiUrlRule() {
    QFETCH(QString, base);
    QFETCH(QString, page);
    QCOMPARE(QString::fromStdString(SwaggerUiUrl(base.toStdString())), page);
  }

  void exitClosesTheWindowAndStopsTheServers() {
    TWindowFixture f;
    TFMain& w = f.window;
    w.show();
    w.initTimerTimer();
    QVERIFY(w.Runtime && w.Runtime->AuthServerModule->DispatcherActive());
    QVERIFY(!Refused(PortOf(f.base)));
    QTest::mouseClick(w.btnExit, Qt::LeftButton);
    QVERIFY(!w.isVisible());
    QVERIFY(!w.Runtime);
    QVERIFY(Refused(PortOf(f.base)));
    // Nothing there to open any more.
    w.btnAuthSwaggerUIClick();
    w.btnApiSwaggerUIClick();
    QCOMPARE(f.opened, QStringList());
  }

  void failedStartShowsTheMessageAndKeepsTheWindow() {
    TWindowFixture f;
    f.exe.Write(".ini", "[Settings]\nLogFileNum=abc\n");
    TFMain& w = f.window;
    w.show();
    w.initTimerTimer();
    auto* box = w.findChild<QMessageBox*>();
    QVERIFY(box);
    QTRY_VERIFY(box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("'abc' is not a valid integer value"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QVERIFY(w.isVisible());
    QVERIFY(w.Runtime && !w.Runtime->AuthServerModule);
    const QStringList lines = MemoLines(w.memoInfo);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.last(), QString());  // the empty line below fileLogLevel; no status lines
    box->accept();
    QTRY_VERIFY(!w.findChild<QMessageBox*>());
    QVERIFY(w.isVisible());
  }

  // Four workers log 2,500 lines each while the GUI thread logs too: every line arrives, in the
  // order the appender's lock was taken, with stamps that never go back.
  void linesFromWorkerThreadsArriveCompleteAndInOrder() {
    QPlainTextEdit memo;
    memo.setUndoRedoEnabled(false);
    TMemoLogControl control;
    control.Attach(&memo);
    TMemoLogAppender appender(5, &control);
    std::atomic<int> counter{0};
    constexpr int kThreads = 4, kPerThread = 2500;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        const auto log = std::make_shared<TNumberedLog>("w" + std::to_string(t), counter);
        for (int i = 0; i < kPerThread; ++i) appender.Send(4, log);
        --running;
      });
    }
    const auto guiLog = std::make_shared<TNumberedLog>("gui", counter);
    int guiLines = 0;
    while (running > 0) {
      appender.Send(1, guiLog);
      ++guiLines;
      QCoreApplication::processEvents();
    }
    for (auto& t : workers) t.join();
    const int total = kThreads * kPerThread + guiLines;
    QTRY_COMPARE_WITH_TIMEOUT(MemoLines(&memo).size(), total, 30000);

    const QStringList lines = MemoLines(&memo);
    std::map<QString, int> perTag;
    QString previousStamp;
    for (int i = 0; i < total; ++i) {
      const QString text = Stripped(lines[i]);
      const QStringList parts = text.split(QLatin1Char(' '));
      QCOMPARE(parts.size(), 2);
      QCOMPARE(parts[1], QString::number(i));
      ++perTag[parts[0]];
      const QString stamp = lines[i].left(25);
      QVERIFY2(stamp >= previousStamp, qPrintable(lines[i]));
      previousStamp = stamp;
    }
    for (int t = 0; t < kThreads; ++t) QCOMPARE(perTag[QStringLiteral("w%1").arg(t)], kPerThread);
    QCOMPARE(perTag[QStringLiteral("gui")], guiLines);
    control.Attach(nullptr);
  }

  // Lines still queued when the view goes, and lines that come after, are dropped.
  void linesAfterTheViewIsGoneAreDropped() {
    TMemoLogControl control;
    TMemoLogAppender appender(5, &control);
    auto memo = std::make_unique<QPlainTextEdit>();
    control.Attach(memo.get());
    std::thread([&] { appender.Send(1, std::make_shared<TLogMessage>("queued")); }).join();
    control.Attach(nullptr);
    memo.reset();
    std::thread([&] { appender.Send(1, std::make_shared<TLogMessage>("late")); }).join();
    appender.Send(1, std::make_shared<TLogMessage>("late on the GUI thread"));
    QCoreApplication::processEvents();

    // A view attached again gets what comes from then on, and only that.
    QPlainTextEdit next;
    control.Attach(&next);
    std::thread([&] { appender.Send(1, std::make_shared<TLogMessage>("next")); }).join();
    QTRY_COMPARE(MemoLines(&next).size(), 1);
    QCOMPARE(Stripped(MemoLines(&next)[0]), QStringLiteral("next"));
    control.Attach(nullptr);
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
