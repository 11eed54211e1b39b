#include "SubtitleFonts.h"

#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>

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
  // The installed family rather than an application font: application fonts are removed when the
  // application object is destroyed, which for a static object happens after Qt's own clean-up.
  const QString family = QStringLiteral("DejaVu Sans");
  QFont font(family);
  font.setPixelSize(32);
  return QFontInfo(font).family() == family && QFontInfo(font).exactMatch() ? family : QString();
}

}  // namespace subtitlefonts
