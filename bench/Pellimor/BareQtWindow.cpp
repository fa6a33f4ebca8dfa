// The reference of shell_startup_bench: the smallest Qt Widgets program that
// shows a window of the main window's size.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Bare"));
  window.resize(980, 680);
  window.show();
  return QApplication::exec();
}
