#include "AppTestSupport.h"
#include "app/widgets/G32_ProgressBar.h"

#include <gtest/gtest.h>

#include <QImage>

namespace {

const QColor kBar(200, 0, 0);
const QColor kBack(0, 0, 200);

// Pixels of the bar's colour family in the middle row of the drawn bar.
int BarPixels(TG32_ProgressBar& bar) {
  const QImage image = bar.grab().toImage();
  int count = 0;
  for (int x = 0; x < image.width(); ++x) {
    const QColor pixel = image.pixelColor(x, image.height() / 2);
    count += pixel.red() > 100 && pixel.blue() < 100;
  }
  return count;
}

}  // namespace

TEST(G32ProgressBar, BarWidthFollowsThePosition) {
  apptest::Application();
  struct TCase {
    int32_t min, max, position;
    bool framed;
    int pixels;
  };
  const TCase cases[] = {
      {0, 65535, 32768, false, 75},
      {0, 65535, 65535, false, 150},
      {0, 65535, 70000, false, 150},     // past Max: the full width
      {0, 65535, 0, false, 0},           // at Min: no bar
      {10, 100, 5, false, 0},            // below Min
      {50, 50, 60, false, 0},            // Max = Min
      {0, 2147483647, 1073741824, false, 75},  // the width product needs 64 bits
      {0, 65535, 32768, true, 74},       // the frame takes a pixel on each side
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max << " at " << c.position << (c.framed ? " framed" : ""));
    TG32_ProgressBar bar;
    bar.resize(150, 16);
    bar.SetColor(kBar);
    bar.SetBackColor(kBack);
    bar.SetFramed(c.framed);
    bar.SetMin(c.min);
    bar.SetMax(c.max);
    bar.SetPosition(c.position);
    EXPECT_EQ(BarPixels(bar), c.pixels);
  }
}

TEST(G32ProgressBar, ShadedLighterAboveTheMiddleWithARaisedEdge) {
  apptest::Application();
  TG32_ProgressBar bar;
  bar.resize(150, 16);
  bar.SetColor(QColor(100, 100, 100));
  bar.SetBackColor(QColor(0, 0, 200));
  bar.SetFramed(false);
  bar.SetPosition(100);
  const QImage image = bar.grab().toImage();
  // Contrast 64 over 16 rows, middle row 8: row 2 is 64 * 6 / 16 = 24 lighter, row 13 20 darker.
  EXPECT_EQ(image.pixelColor(40, 2), QColor(124, 124, 124));
  EXPECT_EQ(image.pixelColor(40, 8), QColor(100, 100, 100));
  EXPECT_EQ(image.pixelColor(40, 13), QColor(80, 80, 80));
  EXPECT_EQ(image.pixelColor(40, 0), QColor(132, 132, 132));  // raised edge: top lighter by 32
  EXPECT_EQ(image.pixelColor(40, 15), QColor(68, 68, 68));    // bottom: darker by 32
  bar.SetContrast(0);
  bar.repaint();
  EXPECT_EQ(bar.grab().toImage().pixelColor(40, 4), QColor(100, 100, 100));
}
