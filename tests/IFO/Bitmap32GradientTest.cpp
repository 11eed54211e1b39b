// Menu drawing helpers: the box blur's integer arithmetic, the gradient's bands, the alpha copy and
// the shadowed text's geometry, placement and squeezing.

#include "IFO/menus/U_Bitmap32Gradient.h"

#include "MenuFixture.h"

#include <QFontMetrics>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using menufixture::PinnedFont;

QImage PictureOf(int width, int height, const std::vector<uint32_t>& pixels) {
  QImage picture(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) picture.setPixel(x, y, pixels[size_t(y * width + x)]);
  return picture;
}

std::vector<uint32_t> PixelsOf(const QImage& picture) {
  std::vector<uint32_t> pixels;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) pixels.push_back(picture.pixel(x, y));
  return pixels;
}

TEST(MenuDrawing, BoxBlurAveragesRowsThenColumnsWithIntegerWeights) {
  struct TCase {
    const char* name;
    int width, height, radius, passes;
    std::vector<uint32_t> in, out;
  };
  const uint32_t white = 0xFFFFFFFF;
  const uint32_t w253 = 0xFDFDFDFD, w83 = 0x53535353, w84 = 0x54545454;
  const std::vector<TCase> cases = {
      {"radius 0 changes nothing", 3, 1, 0, 4, {0x12345678, 0x9ABCDEF0, 0x0F0F0F0F}, {0x12345678, 0x9ABCDEF0, 0x0F0F0F0F}},
      // 765 x 21845 >> 16 = 254 after the rows, 254 x 3 x 21845 >> 16 = 253 after the columns.
      {"uniform 255 loses one per direction", 3, 1, 1, 1, {white, white, white}, {w253, w253, w253}},
      // Rows: three pixels of 84; the one-row column then averages three copies of 84 into 83.
      {"white pixel in a row", 5, 1, 1, 1, {0, 0, white, 0, 0}, {0, w83, w83, w83, 0}},
      // Rows first: the lone pixel averages itself into 254, then the column spreads 254 / 3 = 84.
      {"white pixel in a column", 1, 5, 1, 1, {0, 0, white, 0, 0}, {0, w84, w84, w84, 0}},
      // Edges clamp: the edge pixel counts twice in its own window (510 / 3 = 169, then 168).
      {"edge pixel", 3, 1, 1, 1, {white, 0, 0}, {0xA8A8A8A8, w83, 0}},
  };
  for (const TCase& c : cases) {
    QImage picture = PictureOf(c.width, c.height, c.in);
    BoxBlur(picture, c.radius, c.passes);
    EXPECT_EQ(PixelsOf(picture), c.out) << c.name;
  }
}

TEST(MenuDrawing, VerticalBandGradientStepsFromStartToBeforeEnd) {
  QImage target(720, 4, QImage::Format_ARGB32);
  TBitmap32Gradient gradient(target);
  gradient.SetType(TBitmap32Gradient::VerticalBands);
  gradient.SetSteps(100);
  gradient.SetStartColor(0xFF0000FF);
  gradient.SetEndColor(0xFFFFFFFF);
  gradient.Paint();

  // Band k starts at Round(7.2 k) and is 7 or 8 columns wide.
  std::vector<int> starts;
  for (int x = 0; x < 720; ++x)
    if (x == 0 || target.pixel(x, 0) != target.pixel(x - 1, 0)) starts.push_back(x);
  ASSERT_EQ(starts.size(), 100u);
  for (int k = 0; k < 100; ++k) {
    EXPECT_EQ(starts[size_t(k)], RoundToInt(7.2 * k)) << k;
    const int width = (k + 1 < 100 ? starts[size_t(k) + 1] : 720) - starts[size_t(k)];
    EXPECT_TRUE(width == 7 || width == 8) << "band " << k << " is " << width << " wide";
  }
  EXPECT_EQ(target.pixel(0, 0), 0xFF0000FFu);
  EXPECT_EQ(target.pixel(719, 3), 0xFFFCFCFFu);  // band 99: the end colour itself is never shown
  EXPECT_EQ(target.pixel(719, 0), target.pixel(719, 3));
}

TEST(MenuDrawing, GradientTypesOnSmallTargets) {
  struct TCase {
    const char* name;
    uint8_t type;
    int width, height;
    uint16_t steps;
    int distinctColours;  // along the first row (vertical bands), the diagonal (rectangles) or first column
  };
  const std::vector<TCase> cases = {
      {"solid", TBitmap32Gradient::Solid, 8, 8, 50, 1},
      {"more steps than columns: one band per column", TBitmap32Gradient::VerticalBands, 50, 2, 200, 50},
      {"more steps than rows: one band per row", TBitmap32Gradient::HorizontalBands, 2, 30, 200, 30},
      {"nested rectangles limited to half the size", TBitmap32Gradient::Rectangles, 12, 12, 100, 6},
      {"steps 0 still paints one band", TBitmap32Gradient::VerticalBands, 10, 1, 0, 1},
  };
  for (const TCase& c : cases) {
    QImage target = TransparentPicture(c.width, c.height);
    TBitmap32Gradient gradient(target);
    gradient.SetType(c.type);
    gradient.SetSteps(c.steps);
    gradient.SetStartColor(0xFF000000);
    gradient.SetEndColor(0xFFFFFFFF);
    gradient.Paint();
    std::set<uint32_t> colours;
    const bool alongRow = c.type == TBitmap32Gradient::VerticalBands;
    const bool diagonal = c.type == TBitmap32Gradient::Rectangles;
    for (int i = 0; i < (alongRow ? c.width : c.height); ++i)
      colours.insert(target.pixel(alongRow || diagonal ? i : 0, alongRow ? 0 : i));
    EXPECT_EQ(int(colours.size()), c.distinctColours) << c.name;
    EXPECT_EQ(target.pixel(0, 0), 0xFF000000u) << c.name;
  }
  // Ellipses and rounded rectangles brighten towards the centre; an empty target is left alone.
  for (uint8_t type : {TBitmap32Gradient::Ellipses, TBitmap32Gradient::RoundRects}) {
    QImage target = TransparentPicture(40, 40);
    TBitmap32Gradient gradient(target);
    gradient.SetType(type);
    gradient.SetSteps(10);
    gradient.SetStartColor(0xFF000000);
    gradient.SetEndColor(0xFFFFFFFF);
    gradient.Paint();
    EXPECT_EQ(target.pixel(0, 0), 0xFF000000u) << int(type);
    EXPECT_GT(qRed(target.pixel(20, 20)), 200) << int(type);
  }
  QImage empty;
  TBitmap32Gradient(empty).Paint();
  EXPECT_TRUE(empty.isNull());
}

TEST(MenuDrawing, CopyAlphaTakesSizeAndAlphaButKeepsColours) {
  const QImage source = PictureOf(3, 1, {0x0A123456, 0x14123456, 0x1E123456});
  QImage same = PictureOf(3, 1, {0xFFFF0000, 0x8000FF00, 0x000000FF});
  CopyAlpha(same, source);
  EXPECT_EQ(PixelsOf(same), (std::vector<uint32_t>{0x0AFF0000, 0x1400FF00, 0x1E0000FF}));
  QImage smaller = PictureOf(2, 1, {0xFFFF0000, 0xFFFF0000});
  CopyAlpha(smaller, source);
  EXPECT_EQ(PixelsOf(smaller), (std::vector<uint32_t>{0x0A000000, 0x14000000, 0x1E000000}));
}

TEST(MenuDrawing, ShadowedTextGeometryAndSqueezeThreshold) {
  const TShadowedText text;  // defaults: offset -4, radius 2, passes 4
  const TShadowGeometry g = text.Geometry(100, 20);
  EXPECT_EQ(g.margin, 12);
  EXPECT_EQ(g.width, 134);
  EXPECT_EQ(g.height, 44);
  struct TCase {
    int maxWidth;
    bool unscaled;
  };
  for (const TCase& c : {TCase{1000, true}, TCase{159, true}, TCase{158, false}, TCase{134, false}, TCase{10, false}})
    EXPECT_EQ(TShadowedText::DrawsUnscaled(g, c.maxWidth), c.unscaled) << c.maxWidth;
}

// The columns and rows holding pixels that are not fully transparent.
QRect DrawnBounds(const QImage& picture) {
  QRect bounds;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (qAlpha(picture.pixel(x, y)) != 0) bounds |= QRect(x, y, 1, 1);
  return bounds;
}

TEST(MenuDrawing, ShadowedTextLiesOffsetFromItsBlurredShadow) {
  TShadowedText text;
  text.SetFont(PinnedFont(18, true));
  text.Text = "Chapter One";
  QImage withShadow = TransparentPicture(400, 120);
  text.DrawCentred(withShadow, 200, 60);
  text.ShadowStrength = 0;  // the shadow's alpha becomes 0: the text alone
  QImage alone = TransparentPicture(400, 120);
  text.DrawCentred(alone, 200, 60);
  const QRect all = DrawnBounds(withShadow), letters = DrawnBounds(alone);
  ASSERT_FALSE(letters.isEmpty());
  // The shadow lies 4 right and 3 down of the text, blurred by up to 8 pixels around it.
  const int left = letters.left() - all.left(), right = all.right() - letters.right();
  const int top = letters.top() - all.top(), bottom = all.bottom() - letters.bottom();
  EXPECT_NEAR(right - left, 8, 2) << left << " " << right;
  EXPECT_NEAR(bottom - top, 6, 2) << top << " " << bottom;
  EXPECT_LE(right, 12);
  EXPECT_LE(bottom, 11);
  EXPECT_EQ(qRed(withShadow.pixel(all.right(), letters.center().y())), 0);  // black shadow
  // Centred: the text with its shadow spreads evenly around (200, 60), give or take the offset.
  EXPECT_NEAR(all.center().x(), 200, 6);
  EXPECT_NEAR(all.center().y(), 60, 6);
}

TEST(MenuDrawing, DrawAtKeepsOrSqueezesTheTextWidth) {
  TShadowedText text;
  text.SetFont(PinnedFont(18, true));
  text.Text = "A rather long title name";
  const QFontMetrics metrics(ToQFont(text.Font, text.AntiAlias_Level));
  const TShadowGeometry g = text.Geometry(metrics.horizontalAdvance(text.Text), metrics.height());
  struct TCase {
    int maxWidth;
    int expectedRight;  // exclusive bound of the drawn columns, from x
  };
  const int x = 30;
  for (const TCase& c : {TCase{2 * g.margin + g.width + 1, g.width}, TCase{120, 120}}) {
    QImage picture = TransparentPicture(800, 100);
    text.DrawAt(picture, x, 50, c.maxWidth);
    const QRect bounds = DrawnBounds(picture);
    EXPECT_GE(bounds.left(), x) << c.maxWidth;
    EXPECT_LE(bounds.right() + 1, x + c.expectedRight) << c.maxWidth;
    EXPECT_GT(bounds.right() + 1, x + c.expectedRight - g.margin - 10) << c.maxWidth;
    // Vertically centred on y = 50 whether squeezed or not.
    EXPECT_NEAR(bounds.center().y(), 50, 4) << c.maxWidth;
  }
}

}  // namespace
