#pragma once
// Text drawing in tests: the application's font database and a known font.

#include <QString>

#include <cstdint>
#include <vector>

namespace subtitlefonts {

// Creates the application object text drawing needs, once per test program.
void EnsureGuiApplication();
// "DejaVu Sans" (it has Latin and Hebrew; package fonts-dejavu-core); empty when it is not installed.
QString PinnedFamily();
// "WenQuanYi Micro Hei" (CJK ideographs, kana, full-width forms; package fonts-wqy-microhei); empty
// when it is not installed.
QString CjkFamily();

// The pixels of a drawn text, cropped to their bounding box.
struct TGlyphMask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> set;  // 1 where the text is drawn, rows top first

  bool operator==(const TGlyphMask&) const = default;
};

// Qt's own drawing of one line at 24 points (style bits: bold 1, italic 2), with the given
// paragraph direction, in the family given or else the pinned font.
TGlyphMask QtRendering(const QString& text, Qt::LayoutDirection direction, uint8_t style,
                       const QString& family = QString());
// The pixels of a picture (one byte per pixel) holding `value`.
TGlyphMask CropValue(const std::vector<uint8_t>& pixels, int width, int height, int stride, uint8_t value);

}  // namespace subtitlefonts
