// The floor for the start-up bench: a bare Qt Widgets window of the same size,
// titled "TarvoFloor", with nothing in it. Its time to the mapped window is
// what Qt and the X server take before any of our code runs.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("TarvoFloor"));
  window.resize(1280, 720);
  window.show();
  return app.exec();
}
