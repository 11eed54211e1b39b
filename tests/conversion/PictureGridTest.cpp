// Which source picture each output picture shows, from the pictures' start times as containers
// store them.

#include "conversion/U_AvOutputStream.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct TCounts {
  int dropped = 0, duplicated = 0;
};

// Source pictures at `rate` with times rounded to `timeBase`, shown at `outputPeriod`: the pictures
// no output picture shows and the extra copies, as the converter counts them.
TCounts ShowOnOutput(AVRational rate, AVRational timeBase, AVRational outputPeriod, int pictures) {
  const auto startOf = [&](int64_t picture) {
    TPictureStart start;
    start.ticks = std::llround(double(picture) * rate.den * timeBase.den / (double(rate.num) * timeBase.num));
    start.timeBase = timeBase;
    return OnPictureGrid(start, rate);
  };
  TCounts counts;
  int64_t shown = PicturesBefore(startOf(0), outputPeriod);
  for (int64_t i = 0; i < pictures; ++i) {
    const int64_t next = PicturesBefore(startOf(i + 1), outputPeriod);
    if (next == shown) ++counts.dropped;
    if (next - shown > 1) counts.duplicated += int(next - shown - 1);
    shown = next;
  }
  return counts;
}

TEST(PictureGrid, RatesCloseToTheOutputsDropOrRepeatOncePerPictureOfDrift) {
  const AVRational ms{1, 1000}, ntsc{1001, 30000}, film{1001, 24000}, pal{1, 25};
  struct Case {
    const char* name;
    AVRational rate, timeBase, outputPeriod;
    TCounts expected;  // over 2,000 source pictures
  } cases[] = {
      {"30 in milliseconds as 29.97", {30, 1}, ms, ntsc, {2, 0}},
      {"24 in milliseconds as 23.976", {24, 1}, ms, film, {2, 0}},
      {"29.97 in milliseconds as 30", {30000, 1001}, ms, {1, 30}, {0, 2}},
      {"25 in milliseconds as 25", {25, 1}, ms, pal, {0, 0}},
      {"29.97 at 90 kHz as 29.97", {30000, 1001}, {1, 90000}, ntsc, {0, 0}},
      {"50 in milliseconds as 25", {50, 1}, ms, pal, {1000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TCounts counts = ShowOnOutput(c.rate, c.timeBase, c.outputPeriod, 2000);
    EXPECT_EQ(counts.dropped, c.expected.dropped);
    EXPECT_EQ(counts.duplicated, c.expected.duplicated);
  }
}

TEST(PictureGrid, StartsOffTheGridKeepTheirTime) {
  const AVRational ms{1, 1000};
  struct Case {
    const char* name;
    int64_t ticks;
    AVRational timeBase, rate;
    bool moved;
  } cases[] = {
      {"a millisecond from the grid", 34, ms, {30, 1}, true},        // picture 1 at 33.33 ms
      {"two milliseconds from it", 35, ms, {30, 1}, false},          // a variable rate
      {"on the grid of a fine time base", 3003, {1, 90000}, {30000, 1001}, true},
      {"off the grid of a fine time base", 3100, {1, 90000}, {30000, 1001}, false},
      {"a time base coarser than the rate", 1, {1, 10}, {30, 1}, false},
      {"before the stream's first picture", -33, ms, {30, 1}, false},
      {"no rate", 40, ms, {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TPictureStart start;
    start.ticks = c.ticks;
    start.timeBase = c.timeBase;
    start.offset = 500;
    const TPictureStart grid = OnPictureGrid(start, c.rate);
    EXPECT_EQ(grid.offset, 500);
    if (!c.moved) {
      EXPECT_EQ(grid.ticks, c.ticks);
      EXPECT_EQ(av_cmp_q(grid.timeBase, c.timeBase), 0);
      continue;
    }
    // On the grid: a whole number of the rate's periods.
    const AVRational seconds = av_mul_q(AVRational{int(grid.ticks), 1}, grid.timeBase);
    const AVRational periods = av_mul_q(seconds, c.rate);
    EXPECT_EQ(periods.den, 1) << periods.num << "/" << periods.den;
    EXPECT_NEAR(av_q2d(seconds), double(c.ticks) * av_q2d(c.timeBase), av_q2d(c.timeBase));
  }
}

TEST(PictureGrid, StartAfterADurationInAnotherTimeBase) {
  TPictureStart start;
  start.ticks = 1000;  // picture 1 of 30 per second, in thousandths of a picture
  start.timeBase = AVRational{1, 30000};
  const TPictureStart later = PictureStartAfter(start, 33, AVRational{1, 1000});
  EXPECT_EQ(later.ticks, 1990);
  const TPictureStart same = PictureStartAfter(start, 7, AVRational{1, 30000});
  EXPECT_EQ(same.ticks, 1007);
}

}  // namespace
