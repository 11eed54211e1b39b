// The movrana program: converts video files into a DVD-Video folder and burns it.

#include <QApplication>
#include <QMainWindow>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Movrana %s\n", MOVRANA_VERSION);
      return 0;
    }
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("Movrana");
  QMainWindow window;
  window.setObjectName("Frm_MovranaMain");
  window.setWindowTitle("Movrana");
  window.show();
  return QApplication::exec();
}
