/*
 * Writes pixel words directly for the blur, the alpha copy and the gradient bands, and leaves
 * shapes, glyphs and blending to QPainter. A shadowed text goes through Prepare, which renders
 * shadow and text into two pictures of equal size and blurs only the shadow; DrawCentred and
 * DrawAt then blend both at the same place, the shadow first. The gradient keeps a reference to
 * the caller's picture, which must outlive it. Loops that cast scan lines to 32-bit words depend
 * on Format_ARGB32.
 */
#include "IFO/menus/U_Bitmap32Gradient.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

int RoundToInt(double value) { return static_cast<int>(std::nearbyint(value)); }

QFont ToQFont(const TFont& font, int antiAliasLevel) {
  QFont q(font.name);
  // Points to pixels, with 36 added to round to nearest: size 16 gives (1536 + 36) / 72 = 21. The
  // sign of the size is ignored, and the minimum of 1 is there because Qt refuses a pixel size of
  // 0.
  q.setPixelSize(std::max(1, (std::abs(font.size) * 96 + 36) / 72));
  q.setBold(font.bold);
  q.setItalic(font.italic);
  q.setUnderline(font.underline);
  q.setStrikeOut(font.strikeOut);
  q.setStyleStrategy(antiAliasLevel > 0 ? QFont::PreferAntialias : QFont::NoAntialias);
  return q;
}

TColor32 PlatformToColor32(uint32_t color) {
  const uint32_t r = color & 0xFF, g = (color >> 8) & 0xFF, b = (color >> 16) & 0xFF;
  return 0xFF000000u | r << 16 | g << 8 | b;
}

QImage TransparentPicture(int width, int height) {
  QImage picture(std::max(0, width), std::max(0, height), QImage::Format_ARGB32);
  picture.fill(0);
  return picture;
}

// Box blur -------------------------------------------------------------------------------------

namespace {

// One pass of the moving average over `count` pixels spaced `step` words apart.
void BlurLine(uint32_t* first, int count, ptrdiff_t step, int radius, int64_t weight,
              std::vector<std::array<int64_t, 4>>& sums) {
  // The line is treated as if its edge pixels were repeated radius times at both ends. sums[i] is
  // the total of the first i extended pixels, so a window costs one subtraction whatever its
  // radius.
  const int extended = count + 2 * radius;
  sums.assign(size_t(extended) + 1, {0, 0, 0, 0});
  for (int i = 0; i < extended; ++i) {
    const int source = std::clamp(i - radius, 0, count - 1);
    const uint32_t pixel = first[source * step];
    for (int c = 0; c < 4; ++c) sums[i + 1][c] = sums[i][c] + ((pixel >> (8 * c)) & 0xFF);
  }
  // Pixel j averages the extended positions j to j + 2 radius.
  for (int j = 0; j < count; ++j) {
    uint32_t packed = 0;
    for (int c = 0; c < 4; ++c) {
      // The weight is 1 / (2 radius + 1) in 16-bit fixed point, and the shift rounds down: radius
      // 2 gives 13107, and five pixels of 100 give 500 * 13107 >> 16 = 99.
      const int64_t value = ((sums[j + 2 * radius + 1][c] - sums[j][c]) * weight) >> 16;
      packed |= uint32_t(value & 0xFF) << (8 * c);
    }
    first[j * step] = packed;
  }
}

}  // namespace

void BoxBlur(QImage& picture, int radius, int passes) {
  if (radius <= 0 || picture.isNull()) return;
  if (picture.format() != QImage::Format_ARGB32) picture = picture.convertToFormat(QImage::Format_ARGB32);
  const int w = picture.width(), h = picture.height();
  const int64_t weight = RoundToInt(65536.0 / (2 * radius + 1));
  const ptrdiff_t stride = picture.bytesPerLine() / 4;
  // bits() detaches a shared picture, so copies held elsewhere stay unblurred; it has to follow
  // the conversion, which replaces the buffer.
  uint32_t* bits = reinterpret_cast<uint32_t*>(picture.bits());
  std::vector<std::array<int64_t, 4>> sums;
  for (int y = 0; y < h; ++y)
    for (int p = 0; p < passes; ++p) BlurLine(bits + y * stride, w, 1, radius, weight, sums);
  for (int x = 0; x < w; ++x)
    for (int p = 0; p < passes; ++p) BlurLine(bits + x, h, stride, radius, weight, sums);
}

void CopyAlpha(QImage& destination, const QImage& source) {
  const QImage src = source.convertToFormat(QImage::Format_ARGB32);
  // A destination of another size is made anew, cleared.
  if (destination.size() != src.size() || destination.format() != QImage::Format_ARGB32)
    destination = TransparentPicture(src.width(), src.height());
  for (int y = 0; y < src.height(); ++y) {
    const uint32_t* from = reinterpret_cast<const uint32_t*>(src.constScanLine(y));
    uint32_t* to = reinterpret_cast<uint32_t*>(destination.scanLine(y));
    for (int x = 0; x < src.width(); ++x) to[x] = (to[x] & 0x00FFFFFF) | (from[x] & 0xFF000000);
  }
}

void BlendOnto(QImage& target, const QImage& source, int x, int y, int opacity) {
  if (target.isNull() || source.isNull()) return;
  QPainter painter(&target);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setOpacity(std::clamp(opacity, 0, 255) / 255.0);
  painter.drawImage(x, y, source);
}

// Gradient ---------------------------------------------------------------------------------------

TColor32 TBitmap32Gradient::StepColour(int k, int steps) const {
  // Each channel moves k / steps of the way from start to end, and alpha is opaque whatever the
  // two colours hold: from 0 to 255 in 100 steps, k = 1 gives 2.55, rounded to 3.
  TColor32 colour = 0xFF000000;
  for (int shift : {16, 8, 0}) {
    const int from = int((m_start >> shift) & 0xFF), to = int((m_end >> shift) & 0xFF);
    const double change = double(to - from) / steps;
    colour |= uint32_t(std::clamp(RoundToInt(from + k * change), 0, 255)) << shift;
  }
  return colour;
}

void TBitmap32Gradient::PaintBands(bool vertical) {
  const int length = vertical ? m_target.width() : m_target.height();
  // At most one step per pixel keeps bands from being empty, and at least one avoids dividing by
  // zero.
  const int steps = std::max(1, std::min<int>(m_steps, length));
  for (int k = 0; k <= steps; ++k) {
    // Both edges come from the same rounding, so neighbouring bands meet without gaps: 720 pixels
    // in 100 steps give 0-7, 7-14, 14-22. At k = steps the band is empty and skipped, which leaves
    // the last one with the colour of steps - 1.
    const int from = RoundToInt(double(k) * length / steps);
    const int to = std::min(length, RoundToInt(double(k + 1) * length / steps));
    if (from >= to) continue;
    const QRect band = vertical ? QRect(from, 0, to - from, m_target.height())
                                : QRect(0, from, m_target.width(), to - from);
    const TColor32 colour = StepColour(k, steps);
    for (int y = band.top(); y <= band.bottom(); ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(m_target.scanLine(y));
      std::fill(row + band.left(), row + band.right() + 1, colour);
    }
  }
}

void TBitmap32Gradient::PaintNested(int steps) {
  const int w = m_target.width(), h = m_target.height();
  m_target.fill(m_start);
  QPainter painter(&m_target);
  for (int k = 0; k <= steps; ++k) {
    const int x = RoundToInt(double(k) * w / steps / 2), y = RoundToInt(double(k) * h / steps / 2);
    if (x >= w - x || y >= h - y) continue;
    const QRect r(x, y, w - 2 * x, h - 2 * y);
    const TColor32 colour = StepColour(k, steps);
    if (m_type == Rectangles) {
      painter.fillRect(r, QColor::fromRgba(colour));
      continue;
    }
    painter.setPen(QColor::fromRgba(colour));
    painter.setBrush(QColor::fromRgba(colour));
    // A one-pixel pen draws one pixel past the right and bottom of a QRect, so the outline is made
    // smaller to stay inside r.
    const QRect outline = r.adjusted(0, 0, -1, -1);
    if (m_type == Ellipses)
      painter.drawEllipse(outline);
    else
      painter.drawRoundedRect(outline, r.width() / 4.0, r.height() / 4.0);
  }
}

void TBitmap32Gradient::Paint() {
  const int w = m_target.width(), h = m_target.height();
  if (w == 0 || h == 0) return;
  if (m_target.format() != QImage::Format_ARGB32) m_target = m_target.convertToFormat(QImage::Format_ARGB32);
  switch (m_type) {
    case Solid: m_target.fill(m_start); break;
    case VerticalBands: PaintBands(true); break;
    case HorizontalBands: PaintBands(false); break;
    case Ellipses:
    case Rectangles:
    case RoundRects: {
      if (w < 2 || h < 2) return;
      PaintNested(std::max(1, std::min({int(m_steps), w / 2, h / 2})));
      break;
    }
    default: break;
  }
}

// Shadowed text --------------------------------------------------------------------------------

TShadowGeometry TShadowedText::Geometry(int textWidth, int textHeight) const {
  TShadowGeometry g;
  // With the defaults the margin is 4 + 2 x 4 = 12, so a text of 100 x 20 gets pictures of 134 x
  // 44.
  g.margin = std::abs(XOffset) + Radius * Passes;
  g.width = textWidth + 2 * g.margin + 10;
  g.height = textHeight + 2 * g.margin;
  return g;
}

bool TShadowedText::DrawsUnscaled(const TShadowGeometry& geometry, int maxWidth) {
  // The margins count again on top of those inside width: with the defaults a 100-pixel text is
  // 134 wide and needs a maximum above 158.
  return 2 * geometry.margin + geometry.width < maxWidth;
}

TShadowedText::TWork TShadowedText::Prepare() const {
  const QFont font = ToQFont(Font, AntiAlias_Level);
  const QFontMetrics metrics(font);
  TWork work;
  work.textHeight = metrics.height();
  work.geometry = Geometry(metrics.horizontalAdvance(Text), work.textHeight);
  const TShadowGeometry& g = work.geometry;
  work.shadow = TransparentPicture(g.width, g.height);
  work.text = TransparentPicture(g.width, g.height);

  auto render = [&](QImage& into, int left, int top, TColor32 colour) {
    QPainter painter(&into);
    painter.setRenderHint(QPainter::TextAntialiasing, AntiAlias_Level > 0);
    painter.setFont(font);
    painter.setPen(QColor::fromRgba(colour));
    painter.drawText(QPoint(left, top + metrics.ascent()), Text);
  };
  render(work.shadow, g.margin, g.margin, ShadowColor);
  BoxBlur(work.shadow, Radius, Passes);
  for (int y = 0; y < g.height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(work.shadow.scanLine(y));
    for (int x = 0; x < g.width; ++x) {
      // The blur thins the shadow, so its alpha is multiplied and capped: at strength 1.8, 100
      // becomes 180 and 200 becomes 255.
      const int alpha = std::min(RoundToInt((row[x] >> 24) * double(ShadowStrength)), 255);
      row[x] = (row[x] & 0x00FFFFFF) | uint32_t(alpha) << 24;
    }
  }
  // The offsets move the text, not the shadow; the default -4, -3 puts the text up and to the left
  // of its shadow.
  render(work.text, g.margin + XOffset, g.margin + YOffset, PlatformToColor32(Font.color));
  return work;
}

void TShadowedText::DrawCentred(QImage& picture, int x, int y) const {
  const TWork work = Prepare();
  // The whole work picture is centred, not the text: with the defaults the text's middle lies
  // about 9 pixels left of x and 3 above y.
  const int left = x - work.geometry.width / 2, top = y - work.geometry.height / 2;
  BlendOnto(picture, work.shadow, left, top);
  BlendOnto(picture, work.text, left, top);
}

void TShadowedText::DrawAt(QImage& picture, int x, int y, int maxWidth) const {
  const TWork work = Prepare();
  const TShadowGeometry& g = work.geometry;
  const int top = y - (work.textHeight + 1) / 2 - g.margin;
  if (DrawsUnscaled(g, maxWidth)) {
    BlendOnto(picture, work.shadow, x, top);
    BlendOnto(picture, work.text, x, top);
    return;
  }
  // Squeezed: fast scaling without smoothing, the height unchanged.
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  const QRect into(x, top, std::max(0, maxWidth), g.height);
  painter.drawImage(into, work.shadow);
  painter.drawImage(into, work.text);
}
