#pragma once
// Menu drawing needs the application's font database. Text is measured with DejaVu Sans (package
// fonts-dejavu-core), asked for by name, so that sizes do not depend on what else is installed.

#include "IFO/menus/U_Bitmap32Gradient.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <gtest/gtest.h>

namespace menufixture {

inline void EnsureGuiApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "test_IFO";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

inline TFont PinnedFont(int size, bool bold = false, uint32_t color = 0xFFFFFF) {
  EnsureGuiApplication();
  const TFont font{"DejaVu Sans", size, bold, false, false, false, color};
  EXPECT_EQ(QFontInfo(ToQFont(font, 3)).family(), "DejaVu Sans") << "install fonts-dejavu-core";
  return font;
}

}  // namespace menufixture
