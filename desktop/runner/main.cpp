// tarvo_app: the desktop runner.

#include <QApplication>

#include "desktop/runner/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tarvo::runner::WindowOptions options;
  QStringList args = QApplication::arguments();
  if (!args.isEmpty()) args.removeFirst();
  options.arguments = args;
  tarvo::runner::AppWindow window(std::move(options));
  // There is no show() here: the UI's first frame shows the window. The window's exit code is
  // returned, not exec()'s.
  app.exec();
  return window.exit_code();
}
