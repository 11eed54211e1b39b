#include "conversion/U_AvOutputStream.h"

int64_t PicturesBefore(const TPictureStart& start, AVRational period) {
  // Output picture k is shown before the start when (2k + 1) x period / 2 - tick / 2 < start, that is
  // (2k + 1) A - B < C with everything multiplied by 2,000,000 x both denominators.
  using TWide = __int128;
  const AVRational tb = start.timeBase;
  if (period.num <= 0 || period.den <= 0 || tb.num <= 0 || tb.den <= 0) return 0;
  const TWide million = 1000000;
  const TWide a = TWide(period.num) * tb.den * million;
  const TWide b = TWide(tb.num) * period.den * million;
  const TWide c = 2 * million * start.ticks * tb.num * period.den + TWide(2) * start.offset * tb.den * period.den;
  const TWide numerator = c + b - a, denominator = 2 * a;
  if (numerator <= 0) return 0;
  const TWide pictures = (numerator + denominator - 1) / denominator;
  return pictures > INT64_MAX ? INT64_MAX : static_cast<int64_t>(pictures);
}

TPictureStart OnPictureGrid(const TPictureStart& start, AVRational rate) {
  // Grid times are kept in a thousandth of a picture, so that the half tick PicturesBefore takes
  // off a start still only breaks ties.
  constexpr int kGridSteps = 1000;
  using TWide = __int128;
  const AVRational tb = start.timeBase;
  if (start.ticks < 0 || rate.num <= 0 || rate.den <= 0 || tb.num <= 0 || tb.den <= 0 ||
      rate.num > INT32_MAX / kGridSteps)
    return start;
  // In units of 1 / (tb.den x rate.den) seconds: the time, a picture period and a tick.
  const TWide time = TWide(start.ticks) * tb.num * rate.num;
  const TWide period = TWide(tb.den) * rate.den;
  const TWide tick = TWide(tb.num) * rate.num;
  if (period <= 2 * tick) return start;  // a time base that fine keeps every picture's time
  const TWide picture = (2 * time + period) / (2 * period);
  const TWide distance = time - picture * period;
  if (distance > tick || -distance > tick || picture > INT64_MAX / kGridSteps) return start;
  TPictureStart grid = start;
  grid.ticks = static_cast<int64_t>(picture) * kGridSteps;
  grid.timeBase = AVRational{rate.den, rate.num * kGridSteps};
  return grid;
}

TPictureStart PictureStartAfter(TPictureStart start, int64_t duration, AVRational timeBase) {
  start.ticks += av_cmp_q(timeBase, start.timeBase) == 0 ? duration : av_rescale_q(duration, timeBase, start.timeBase);
  return start;
}

// ---- output streams ---------------------------------------------------------------------------

TAVOutputStream::~TAVOutputStream() {
  if (AudioFifo) av_audio_fifo_free(AudioFifo);
  av_channel_layout_uninit(&ResamplerInLayout);
}
