/*
 * Feeds hand-built MPEG-2 pictures to TPulldown and checks the bits it changes in place and the
 * fields it counts, so no encoder is needed. The constructor takes the target rate, then the
 * source rate; BuildFieldPattern comes next, and PatchPicture is then called once per picture in
 * turn. The remaining cases check the choice of encoder rate, the black bands and the rate setters
 * of AvConverter through their resulting numbers.
 */
#include "Common/U_Exceptions.h"
#include "conversion/U_AvConverter.h"
#include "conversion/U_Pulldown.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A coded picture as the encoder writes it: optional sequence header + extension and GOP header,
// then the picture header and its coding extension.
std::vector<uint8_t> CodedPicture(int temporalReference, bool withHeaders) {
  std::vector<uint8_t> d;
  if (withHeaders) {
    d.insert(d.end(), {0, 0, 1, 0xB3, 0x2D, 0x01, 0xE0, 0x24});           // 720x480, aspect 2, code 4
    d.insert(d.end(), {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00});  // sequence extension, progressive
    d.insert(d.end(), {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40});           // GOP, closed
  }
  // The 10-bit temporal reference is split 8 + 2 over two bytes, and 0x08 puts picture type 1 (I)
  // into bits 5 to 3. Reference 11 gives 0x02, 0xC8.
  d.insert(d.end(), {0, 0, 1, 0x00, static_cast<uint8_t>(temporalReference >> 2),
                     static_cast<uint8_t>(((temporalReference & 3) << 6) | 0x08), 0xFF, 0xF8});
  // Top-field-first (0x80) and repeat-first-field (0x02) in byte 7 and progressive-frame (0x80) in
  // byte 8 all start clear, so a set bit later comes from PatchPicture.
  d.insert(d.end(), {0, 0, 1, 0xB5, 0x8F, 0xFF, 0xF3, 0x41, 0x00});  // picture coding extension
  d.insert(d.end(), {0, 0, 1, 0x01, 0x12, 0x34});                     // a slice
  return d;
}

TEST(Pulldown, FilmToNtscPatternAndTiming) {
  TPulldown pd(29.97, 24000.0 / 1001);
  EXPECT_EQ(pd.FrameDuration(), 3003);
  pd.BuildFieldPattern(true);
  // Bit 0 repeats the first field, bit 1 starts on the top field. Four pictures last 3 + 2 + 3 + 2
  // = 10 fields.
  const uint8_t expected[] = {3, 0, 1, 2};
  for (int k = 0; k < 40; ++k) EXPECT_EQ(pd.PatternEntry(k), expected[k % 4]) << k;
  // The pattern holds for any index, far beyond a fixed table.
  EXPECT_EQ(pd.PatternEntry(4000000001LL), expected[1]);

  int fields = 0;
  for (int k = 0; k < 1000; ++k) {
    std::vector<uint8_t> picture = CodedPicture(k % 12, k % 12 == 0);
    ASSERT_TRUE(pd.PatchPicture(picture.data(), picture.size()));
    fields += pd.CurrentFields();
  }
  // 250 groups of 10 fields. At 3003 / 2 ticks a field that is 3753750 ticks, exactly 1000
  // pictures at 24000/1001.
  EXPECT_EQ(fields, 2500);
  EXPECT_EQ(pd.FieldsWritten(), 2500);
  EXPECT_EQ(pd.FieldsWritten() * pd.FrameDuration() / 2, 2500 * 3003 / 2);
}

TEST(Pulldown, PatchesHeadersInPlace) {
  TPulldown pd(29.97, 24000.0 / 1001);
  pd.BuildFieldPattern(false);
  std::vector<uint8_t> picture = CodedPicture(0, true);
  ASSERT_TRUE(pd.PatchPicture(picture.data(), picture.size()));
  EXPECT_EQ(picture[7] & 0x0F, 4);        // frame-rate code of 29.97
  EXPECT_EQ(picture[13] & 0x08, 0);       // progressive sequence cleared
  // First picture without top-field-first start: repeat, bottom first; progressive frame set.
  const size_t ext = picture.size() - 6 - 9;
  EXPECT_EQ(picture[ext + 7] & 0x82, 0x02);
  EXPECT_EQ(picture[ext + 8] & 0x80, 0x80);
  EXPECT_EQ(pd.CurrentFields(), 3);

  // A GOP header after 2500 fields carries frame 1250 as a drop-frame time code: 00:00:41.20.
  uint8_t code[4];
  // Frame 1250 is 41 x 30 + 20, and no numbers are dropped within the first minute. The 0x40 must
  // survive in the low seven bits of the last byte, beside the lowest picture bit.
  TPulldown::EncodeTimeCode(1250, 30, true, 0x40, code);
  const int hours = (code[0] >> 2) & 0x1F;
  const int minutes = ((code[0] & 3) << 4) | (code[1] >> 4);
  const int seconds = ((code[1] & 7) << 3) | (code[2] >> 5);
  const int pictures = ((code[2] & 0x1F) << 1) | (code[3] >> 7);
  EXPECT_EQ(code[0] & 0x80, 0x80);
  EXPECT_EQ(code[1] & 0x08, 0x08);  // marker bit
  EXPECT_EQ(hours, 0);
  EXPECT_EQ(minutes, 0);
  EXPECT_EQ(seconds, 41);
  EXPECT_EQ(pictures, 20);
  EXPECT_EQ(code[3] & 0x7F, 0x40);
}

TEST(Pulldown, FilmToPalRepeatsAboutOnePictureInTwelve) {
  TPulldown pd(25.0, 24000.0 / 1001);
  // Both rates times 2002, which makes them whole: 25 x 2002 and 24000/1001 x 2002.
  EXPECT_EQ(pd.TargetNum(), 50050);
  EXPECT_EQ(pd.SourceNum(), 48000);
  EXPECT_EQ(pd.FrameDuration(), 3600);
  pd.BuildFieldPattern(true);
  int repeats = 0;
  for (int k = 0; k < 48000; ++k) repeats += pd.PatternEntry(k) & 1;
  EXPECT_EQ(repeats, 4100);  // 2 x (T - S) / S per picture: one in 11.7
  // Field order stays continuous: after a repeated field the next picture starts on the other field.
  for (int k = 0; k < 2000; ++k) {
    const uint8_t a = pd.PatternEntry(k), b = pd.PatternEntry(k + 1);
    const bool nextTop = (a & 1) ? !(a & 2) : (a & 2);
    EXPECT_EQ(bool(b & 2), nextTop) << k;
  }
}

TEST(Pulldown, RefusesIllegalRates) {
  EXPECT_THROW(TPulldown(26.0, 24.0), EOrvError);
  // 25 from 15 would need 3.33 fields a picture, more than the three that one repeated field
  // gives.
  EXPECT_THROW(TPulldown(25.0, 15.0), EOrvError);
  // Repeating fields can only raise the rate, so a target below the source is refused; equal rates
  // are accepted.
  EXPECT_THROW(TPulldown(24.0, 25.0), EOrvError);
  EXPECT_NO_THROW(TPulldown(25.0, 25.0));
}

TEST(EncoderFrameRate, OnlyDvdEncoderRatesNeverAboveTheStandard) {
  // A rate near a standard one snaps to it (2995/100 becomes 30000/1001), and an unknown rate of 0
  // gives the NTSC rate.
  struct Case {
    AVRational source;
    bool pal;
    AVRational expected;
  } cases[] = {
      {{17, 1}, true, {24000, 1001}},   {{50, 1}, true, {25, 1}},          {{25, 1}, true, {25, 1}},
      {{30000, 1001}, true, {25, 1}},   {{24000, 1001}, true, {24000, 1001}}, {{24, 1}, true, {24, 1}},
      {{2995, 100}, false, {30000, 1001}}, {{25, 1}, false, {25, 1}},     {{60, 1}, false, {30000, 1001}},
      {{0, 1}, false, {30000, 1001}},
  };
  for (const Case& c : cases) {
    const AVRational r = ChooseEncoderFrameRate(c.source, c.pal);
    EXPECT_EQ(av_cmp_q(r, c.expected), 0) << c.source.num << "/" << c.source.den << " pal " << c.pal;
  }
}

// Bands go down to a multiple of 8: 2.35 in PAL 16:9 leaves 70.1 lines on each side and gets 64,
// 4:3 leaves 90 columns and gets 88. Thin ones vanish: 1.85 would leave 11 lines and gets none.
TEST(Bands, LetterboxAndPillarbox) {
  struct Case {
    bool pal;
    float output, source;
    int top, left;
  } cases[] = {
      {true, 16.f / 9, 2.35f, 64, 0},   {false, 16.f / 9, 4.f / 3, 0, 88}, {true, 16.f / 9, 4.f / 3, 0, 88},
      {true, 4.f / 3, 16.f / 9, 72, 0}, {true, 16.f / 9, 1.79f, 0, 0},     {true, 16.f / 9, 1.85f, 0, 0},
      {true, 4.f / 3, 1.2f, 0, 32},  {true, 4.f / 3, 1.3f, 0, 0},
  };
  for (const Case& c : cases) {
    AvConverter conv;
    conv.Pal = c.pal;
    conv.SetDvdProfile();
    conv.Settings().displayAspect = c.output;
    conv.ComputeBands(c.source);
    EXPECT_EQ(conv.Settings().padTop, c.top) << c.source;
    EXPECT_EQ(conv.Settings().padBottom, c.top) << c.source;
    EXPECT_EQ(conv.Settings().padLeft, c.left) << c.source;
    EXPECT_EQ(conv.Settings().padRight, c.left) << c.source;
  }
}

TEST(EncoderSettings, RateSetters) {
  AvConverter conv;
  EXPECT_EQ(conv.Settings().videoBitRate, 6000000);
  conv.SetVideoBitRate(9000000);  // no title set: no audio deducted
  EXPECT_EQ(conv.Settings().maxRate, 8500000);
  EXPECT_EQ(conv.Settings().videoBitRate, 8500000);
  EXPECT_EQ(conv.Settings().bitRateTolerance, 8500000);
  conv.SetVideoBitRate(0);
  EXPECT_EQ(conv.Settings().videoBitRate, 8500000);
  // Minimum and maximum push each other: a minimum above the maximum raises it, and a maximum
  // below the minimum lowers that.
  conv.SetMinRate(9000000);
  EXPECT_EQ(conv.Settings().maxRate, 9000000);
  conv.SetMaxRate(100);
  EXPECT_EQ(conv.Settings().minRate, 100);
  conv.SetQMin(3);
  // Quantizer 3 in libavcodec's lambda units, 118 per step.
  EXPECT_EQ(conv.Settings().lmin, 354);
  EXPECT_EQ(conv.Settings().mbLmin, 354);
}

}  // namespace
