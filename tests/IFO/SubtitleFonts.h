#pragma once
// Text drawing in tests: the application's font database and a known font.

#include <QString>

namespace subtitlefonts {

// Creates the application object text drawing needs, once per test program.
void EnsureGuiApplication();
// "DejaVu Sans" (it has Latin and Hebrew; package fonts-dejavu-core); empty when it is not installed.
QString PinnedFamily();

}  // namespace subtitlefonts
