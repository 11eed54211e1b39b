#pragma once
// Drawing tools of the menu pages on 32-bit pictures (QImage::Format_ARGB32, one TColor32 per pixel):
// a separable box blur, a stepped colour gradient for the default background, and text with a
// blurred drop shadow.

#include <QFont>
#include <QImage>
#include <QString>

#include <cstdint>

// Alpha in bits 24-31, red 16-23, green 8-15, blue 0-7: the pixel word of QImage::Format_ARGB32.
using TColor32 = uint32_t;

// Rounds half to even, as the arithmetic of the drawing code expects.
int RoundToInt(double value);

// A font as the settings describe it; colour in the platform order (red in the low byte).
struct TFont {
  QString name;
  int size = 16;  // points, at 96 dots per inch
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  uint32_t color = 0;

  bool operator==(const TFont&) const = default;
};

// The Qt font of a TFont; antialiasing off when the level is 0 or below.
QFont ToQFont(const TFont& font, int antiAliasLevel);
// A platform-order colour as an opaque TColor32.
TColor32 PlatformToColor32(uint32_t color);

// (2 radius + 1)-pixel moving average over rows, then over columns, `passes` times each, with
// clamped edges; all four channels, in place. Nothing happens for radius 0.
void BoxBlur(QImage& picture, int radius, int passes);

// The destination takes the source's alpha pixel by pixel, its colour bytes untouched; a destination
// of another size first becomes a cleared picture of the source's size.
void CopyAlpha(QImage& destination, const QImage& source);

// Source-over of `source` onto `target` at (x, y), the source's alpha scaled by `opacity`.
void BlendOnto(QImage& target, const QImage& source, int x, int y, int opacity = 255);

// A picture of the given size, every pixel 0 (transparent black).
QImage TransparentPicture(int width, int height);

// Paints a stepped gradient over the whole target.
class TBitmap32Gradient {
public:
  enum : uint8_t { Solid = 0, Ellipses = 1, VerticalBands = 2, HorizontalBands = 3, Rectangles = 4, RoundRects = 5 };

  explicit TBitmap32Gradient(QImage& target) : m_target(target) {}

  void SetStartColor(TColor32 color) { m_start = color; }
  void SetEndColor(TColor32 color) { m_end = color; }
  void SetSteps(uint16_t steps) { m_steps = steps; }
  void SetType(uint8_t type) { m_type = type; }

  void Paint();

private:
  TColor32 StepColour(int k, int steps) const;
  void PaintBands(bool vertical);
  void PaintNested(int steps);

  QImage& m_target;
  TColor32 m_start = 0;
  TColor32 m_end = 0;
  uint16_t m_steps = 0;
  uint8_t m_type = 0;
};

// Where a shadowed text's work pictures lie around the text.
struct TShadowGeometry {
  int margin = 0;  // |XOffset| + Radius x Passes
  int width = 0;   // text width + 2 margin + 10
  int height = 0;  // text height + 2 margin
};

// A text drawn over a blurred shadow of itself.
class TShadowedText {
public:
  TFont Font{QString(), 16};
  QString Text;
  int AntiAlias_Level = 3;
  int Radius = 2;
  int Passes = 4;
  TColor32 ShadowColor = 0xFF000000;
  float ShadowStrength = 1.8f;
  int XOffset = -4;
  int YOffset = -3;

  void SetFont(const TFont& font) { Font = font; }

  TShadowGeometry Geometry(int textWidth, int textHeight) const;
  // True when DrawAt draws the text at its own width for this maximum width.
  static bool DrawsUnscaled(const TShadowGeometry& geometry, int maxWidth);

  // Centred on (x, y).
  void DrawCentred(QImage& picture, int x, int y) const;
  // From x, vertically centred on y; squeezed horizontally into maxWidth when it does not fit.
  void DrawAt(QImage& picture, int x, int y, int maxWidth) const;

private:
  struct TWork {
    TShadowGeometry geometry;
    int textHeight = 0;
    QImage shadow;
    QImage text;
  };
  TWork Prepare() const;
};
