// The main window: the one-shot start step, the start-up banner and settings echo, the two
// status lines and the release of everything at close (TFMainLogic, also run without a window
// in console mode), and the Qt window around it (TFMain).
#pragma once

#include <QFont>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/ExeInfo.h"
#include "app/Host.Runtime.h"
#include "logging/Common.Logging.h"

class QPlainTextEdit;
class QPushButton;
class TMemoLogControl;

// What the main window does, with or without a window on screen.
class TFMainLogic {
public:
  // ALogControl (the window's log view, or standard output) is not owned and must outlive this.
  explicit TFMainLogic(ILogControl* ALogControl);
  virtual ~TFMainLogic();
  TFMainLogic(const TFMainLogic&) = delete;
  TFMainLogic& operator=(const TFMainLogic&) = delete;

  // The window's caption; gains " ver " + the file version in the start step.
  std::string Caption = "Tarn Web Server";
  TExeInfo ExeInfo1;
  QTimer initTimer;
  ILogControl* LogControl;

  // The configuration and the servers, built by the start step once the configuration is
  // loaded; stored before the servers start, so what started is still stopped at close.
  std::unique_ptr<THostRuntime> Runtime;

  // Receives the message of an error that ends the start step (the toolkit's default error
  // report: a message box with a window, standard error in console mode).
  std::function<void(const std::string& message)> OnStartError;

  // The start step, fired once by initTimer.
  void initTimerTimer();
  void StartServers();
  // Writes the two status lines straight to the log control.
  void UpdateGUI();
  // Runs the runtime's stop and frees it, unless requests outlived the drain deadline: then the
  // runtime is kept as it is for the process to end without freeing it. Safe to call more than
  // once; answers how the stop ended.
  THostStop FormClose();
  // Whether a close left requests running past the drain deadline, with the runtime kept.
  bool LeftRunning() const { return FStop == THostStop::DrainDeadlinePassed; }

protected:
  virtual void CaptionChanged() {}

private:
  THostStop FStop = THostStop::Stopped;
};

// A server's Swagger UI page: its base URL, one "/", then "swaggerui".
std::string SwaggerUiUrl(const std::string& baseUrl);

// The first of AFamilies that is installed and draws every printable ASCII character the same
// width, at APixelSize; the system's fixed font when none does.
QFont FirstMonospacedFont(const QStringList& AFamilies, int APixelSize);

// The operator's window: the log view, the two Swagger UI buttons and Exit. Closing it runs
// FormClose; the application ends with its last window.
class TFMain final : public QWidget, public TFMainLogic {
public:
  using TUrlOpener = std::function<void(const QUrl&)>;

  // ALogControl (not owned) shows its lines in memoInfo while this window lives. AOpenUrl opens
  // the Swagger UI pages; empty means the desktop's web browser.
  explicit TFMain(TMemoLogControl* ALogControl, TUrlOpener AOpenUrl = {});
  ~TFMain() override;

  // Children of the window, which owns them.
  QPlainTextEdit* memoInfo = nullptr;
  QPushButton* btnAuthSwaggerUI = nullptr;
  QPushButton* btnApiSwaggerUI = nullptr;
  QPushButton* btnExit = nullptr;

  void btnAuthSwaggerUIClick();
  void btnApiSwaggerUIClick();
  void btnExitClick();

protected:
  void CaptionChanged() override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void OpenSwaggerUi(const std::string& baseUrl) const;
  // A message box with the error's message; the window stays open.
  void ShowStartError(const std::string& message);

  TMemoLogControl* FLogControl;
  TUrlOpener FOpenUrl;
};
