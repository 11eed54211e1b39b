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

// ---- output streams ---------------------------------------------------------------------------

TAVOutputStream::~TAVOutputStream() {
  if (AudioFifo) av_audio_fifo_free(AudioFifo);
  av_channel_layout_uninit(&ResamplerInLayout);
}
