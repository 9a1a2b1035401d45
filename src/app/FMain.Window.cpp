// The main window's widgets, laid out in pixels as the form declares them.
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>

#include "app/FMain.MemoLog.h"
#include "app/FMain.h"

namespace {

constexpr int kClientWidth = 773, kClientHeight = 597;
// memoInfo sits at 12,44 sized 753 x 549 and keeps these distances to all four sides.
constexpr int kMemoLeft = 12, kMemoTop = 44;
constexpr int kMemoRight = kClientWidth - kMemoLeft - 753, kMemoBottom = kClientHeight - kMemoTop - 549;

QFont PixelFont(QFont font, int pixelSize) {
  font.setPixelSize(pixelSize);
  return font;
}

// Whether every character the log writes (printable ASCII: time stamps, levels, URLs, messages)
// takes the same width, which is what lets the log's columns line up for a reader.
bool HasEvenAdvances(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QLatin1Char(' '));
  for (char c = '!'; c <= '~'; ++c)
    if (metrics.horizontalAdvance(QLatin1Char(c)) != width) return false;
  return true;
}

}  // namespace

QFont FirstMonospacedFont(const QStringList& AFamilies, int APixelSize) {
  for (const QString& family : AFamilies) {
    if (!QFontDatabase::hasFamily(family)) continue;
    QFont font = PixelFont(QFont(family), APixelSize);
    if (HasEvenAdvances(font)) return font;
  }
  return PixelFont(QFontDatabase::systemFont(QFontDatabase::FixedFont), APixelSize);
}

namespace {

// Lucida Console where it is installed, else the monospaced families of stock Linux desktops.
// Measured, not taken on fontconfig's word: it does not flag every monospaced family fixed pitch.
QFont MemoFont() {
  return FirstMonospacedFont({QStringLiteral("Lucida Console"), QStringLiteral("DejaVu Sans Mono"),
                              QStringLiteral("Liberation Mono"), QStringLiteral("Noto Sans Mono")},
                             11);
}

QPushButton* Button(QWidget* parent, const char* caption, int x, int y, int width, int height) {
  auto* button = new QPushButton(QString::fromUtf8(caption), parent);
  button->setGeometry(x, y, width, height);
  return button;
}

}  // namespace

TFMain::TFMain(TMemoLogControl* ALogControl, TUrlOpener AOpenUrl)
    : TFMainLogic(ALogControl), FLogControl(ALogControl), FOpenUrl(std::move(AOpenUrl)) {
  if (!FOpenUrl) FOpenUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  OnStartError = [this](const std::string& message) { ShowStartError(message); };

  setWindowTitle(QString::fromStdString(Caption));
  setFont(PixelFont(QFont(QStringLiteral("Tahoma")), 11));
  resize(kClientWidth, kClientHeight);

  memoInfo = new QPlainTextEdit(this);
  memoInfo->setObjectName(QStringLiteral("memoInfo"));
  memoInfo->setGeometry(kMemoLeft, kMemoTop, 753, 549);
  memoInfo->setFont(MemoFont());
  memoInfo->setReadOnly(true);
  // The operator may select and copy with mouse and keyboard; Tab moves on to the buttons.
  memoInfo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  memoInfo->setTabChangesFocus(true);
  memoInfo->setFocusPolicy(Qt::StrongFocus);
  // The log keeps every line for the whole run; an undo history of it would only cost memory.
  memoInfo->setUndoRedoEnabled(false);
  memoInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memoInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memoInfo->setLineWrapMode(QPlainTextEdit::WidgetWidth);

  btnAuthSwaggerUI = Button(this, "Auth SwaggerUI", 169, 8, 100, 25);
  btnApiSwaggerUI = Button(this, "Api SwaggerUI", 297, 8, 100, 25);
  btnExit = Button(this, "Exit", 671, 8, 75, 25);
  btnAuthSwaggerUI->setObjectName(QStringLiteral("btnAuthSwaggerUI"));
  btnApiSwaggerUI->setObjectName(QStringLiteral("btnApiSwaggerUI"));
  btnExit->setObjectName(QStringLiteral("btnExit"));
  QObject::connect(btnAuthSwaggerUI, &QPushButton::clicked, this, [this] { btnAuthSwaggerUIClick(); });
  QObject::connect(btnApiSwaggerUI, &QPushButton::clicked, this, [this] { btnApiSwaggerUIClick(); });
  QObject::connect(btnExit, &QPushButton::clicked, this, [this] { btnExitClick(); });

  QWidget::setTabOrder(memoInfo, btnApiSwaggerUI);
  QWidget::setTabOrder(btnApiSwaggerUI, btnExit);
  QWidget::setTabOrder(btnExit, btnAuthSwaggerUI);

  FLogControl->Attach(memoInfo);
}

TFMain::~TFMain() {
  // memoInfo goes with this window; the control outlives it and drops what comes later.
  FLogControl->Attach(nullptr);
}

void TFMain::btnAuthSwaggerUIClick() {
  if (Runtime && Runtime->AuthServerModule) OpenSwaggerUi(Runtime->AuthServerModule->BaseUrl());
}

void TFMain::btnApiSwaggerUIClick() {
  if (Runtime && Runtime->ApiServerModule) OpenSwaggerUi(Runtime->ApiServerModule->BaseUrl());
}

void TFMain::btnExitClick() { close(); }

void TFMain::OpenSwaggerUi(const std::string& baseUrl) const {
  // Whether a browser came up is not reported.
  FOpenUrl(QUrl(QString::fromStdString(SwaggerUiUrl(baseUrl))));
}

void TFMain::ShowStartError(const std::string& message) {
  // open(), not exec(): no event loop nested inside the timer's handler.
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), QString::fromStdString(message),
                              QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TFMain::CaptionChanged() { setWindowTitle(QString::fromStdString(Caption)); }

void TFMain::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TFMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!memoInfo) return;
  // Only the log view follows the window; the buttons keep their place at the top left.
  memoInfo->setGeometry(kMemoLeft, kMemoTop, std::max(0, width() - kMemoLeft - kMemoRight),
                        std::max(0, height() - kMemoTop - kMemoBottom));
}
