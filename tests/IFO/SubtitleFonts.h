#pragma once
// Text drawing in tests: the application's font database and a pinned font file.

#include <QString>

namespace subtitlefonts {

// Creates the application object text drawing needs, once per test program.
void EnsureGuiApplication();
// The family of DejaVu Sans loaded from its file (it has Latin and Hebrew); empty when the file
// is missing.
QString PinnedFamily();

}  // namespace subtitlefonts
