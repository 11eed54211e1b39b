/*
 * Draws text with Qt alone and cuts drawings down to comparable masks, giving the subtitle tests a
 * reference for what the program renders. QtRendering paints a string into an image and CropValue
 * takes one pixel value out of a decoded picture; both end in Crop, so position and margins drop
 * out of a comparison. The family functions create the Qt application themselves and return an
 * empty name when a font is missing, which callers must check first.
 */
#include "SubtitleFonts.h"

#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTextOption>

#include <algorithm>

namespace subtitlefonts {

void EnsureGuiApplication() {
  if (QCoreApplication::instance()) return;
  // QGuiApplication keeps references to argc and argv, so they must live as long as the
  // application; hence static.
  static int argc = 1;
  static char name[] = "test_IFO";
  static char* argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
}

namespace {

QString InstalledFamily(const QString& family) {
  EnsureGuiApplication();
  QFont font(family);
  font.setPixelSize(32);
  // Qt silently substitutes a missing font, so the family actually found is compared with the one
  // asked for.
  return QFontInfo(font).family() == family && QFontInfo(font).exactMatch() ? family : QString();
}

}  // namespace

// Installed families rather than application fonts: application fonts are removed when the
// application object is destroyed, which for a static object happens after Qt's own clean-up.
QString PinnedFamily() { return InstalledFamily(QStringLiteral("DejaVu Sans")); }

QString CjkFamily() { return InstalledFamily(QStringLiteral("WenQuanYi Micro Hei")); }

namespace {

TGlyphMask Crop(int width, int height, auto isSet) {
  // Bounds start inside out: the first set pixel fixes all four, and right stays -1 if there is
  // none, which gives an empty mask.
  int left = width, right = -1, top = height, bottom = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!isSet(x, y)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  TGlyphMask mask;
  if (right < 0) return mask;
  mask.width = right - left + 1;
  mask.height = bottom - top + 1;
  for (int y = top; y <= bottom; ++y) {
    for (int x = left; x <= right; ++x) mask.set.push_back(isSet(x, y) ? 1 : 0);
  }
  return mask;
}

}  // namespace

TGlyphMask QtRendering(const QString& text, Qt::LayoutDirection direction, uint8_t style, const QString& family) {
  QFont font(family.isEmpty() ? PinnedFamily() : family);
  font.setPixelSize(32);
  // Bit 1 is bold, bit 2 italic, so 3 is both.
  font.setBold(style & 1);
  font.setItalic(style & 2);
  font.setStyleStrategy(QFont::NoAntialias);
  QImage image(1600, 160, QImage::Format_Grayscale8);
  image.fill(0);
  {
    // The painter's own block ends the painting before the pixels are read.
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // Without AlignAbsolute, Qt would mirror "left" to the right for right-to-left text.
    QTextOption option(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignTop);
    option.setTextDirection(direction);
    option.setWrapMode(QTextOption::NoWrap);
    painter.drawText(QRectF(40, 40, image.width() - 80, image.height() - 80), text, option);
  }
  return Crop(image.width(), image.height(), [&](int x, int y) { return image.constScanLine(y)[x] >= 128; });
}

TGlyphMask CropValue(const std::vector<uint8_t>& pixels, int width, int height, int stride, uint8_t value) {
  // Stride is the distance between rows: with stride 10, pixel (3, 2) is element 23.
  return Crop(width, height, [&](int x, int y) { return pixels[size_t(y) * size_t(stride) + size_t(x)] == value; });
}

}  // namespace subtitlefonts
