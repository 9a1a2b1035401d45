// The main window's logic: the one-shot start step, the start-up banner and settings echo, the
// two status lines and the release of everything at close. The window itself (a Qt widget
// around this) comes later; until then the log control is standard output.
#pragma once

#include <QTimer>

#include <functional>
#include <memory>
#include <string>

#include "api/Api.Server.Module.h"
#include "app/ExeInfo.h"
#include "auth/Auth.Server.Module.h"
#include "logging/Common.Logging.h"
#include "webapp/App.Server.Module.h"

class TFMain {
public:
  // memoInfo is not owned and must outlive the window.
  explicit TFMain(ILogControl* memoInfo);
  ~TFMain();
  TFMain(const TFMain&) = delete;
  TFMain& operator=(const TFMain&) = delete;

  // The window's caption; gains " ver " + the file version in the start step.
  std::string Caption = "Tarn Web Server";
  TExeInfo ExeInfo1;
  QTimer initTimer;
  ILogControl* memoInfo;

  // Server modules, owned by the window; each is stored before its start is called, so a
  // module whose start fails is still freed at close.
  std::unique_ptr<TAuthServerModule> AuthServerModule;
  std::unique_ptr<TApiServerModule> ApiServerModule;
  std::unique_ptr<TAppServerModule> AppServerModule;

  // Receives the message of an error that ends the start step (the toolkit's default error
  // report: a message box with a window, standard error in console mode).
  std::function<void(const std::string& message)> OnStartError;

  // The start step, fired once by initTimer.
  void initTimerTimer();
  void StartServers();
  // Writes the two status lines straight to the log control.
  void UpdateGUI();
  // Frees the server modules, then the server configuration. Safe to call more than once.
  void FormClose();
};
