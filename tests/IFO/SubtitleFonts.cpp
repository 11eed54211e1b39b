#include "SubtitleFonts.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

namespace subtitlefonts {

void EnsureGuiApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "test_IFO";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

QString PinnedFamily() {
  EnsureGuiApplication();
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
  }();
  return family;
}

}  // namespace subtitlefonts
