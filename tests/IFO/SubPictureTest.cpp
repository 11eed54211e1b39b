// Sub-picture units: run-length codes, display control sequences, and units decoded back by
// libavcodec's dvdsub decoder.

#include "IFO/subtitles/U_SubPicture.h"

#include "Common/U_Exceptions.h"
#include "SpuDecoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Encodes a single row into an empty buffer, so the expected bytes start at a byte boundary.
std::vector<uint8_t> EncodeRow(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  EncodeRleRow(row.data(), int(row.size()), out);
  return out;
}

// Spells a row out from (count, value) pairs, which keeps the long test rows readable.
std::vector<uint8_t> Runs(std::initializer_list<std::pair<int, uint8_t>> runs) {
  std::vector<uint8_t> row;
  for (auto [count, value] : runs) row.insert(row.end(), count, value);
  return row;
}

std::vector<uint8_t> Alternating(int width, uint8_t a, uint8_t b) {
  std::vector<uint8_t> row(width);
  for (int i = 0; i < width; ++i) row[i] = i % 2 ? b : a;
  return row;
}

// Compares encoded rows byte for byte. A code is a run length followed by a 2-bit value, and takes
// 4 bits for runs up to 3, 8 up to 15, 12 up to 63 and 16 up to 255. A 16-bit code with length 0
// fills the rest of the row with its value.
TEST(SubPictureRle, GoldenRows) {
  std::vector<uint8_t> alternatingCodes(178, 0x45);  // 356 four-bit codes (run 1 of 0, run 1 of 1)
  // The end-of-row code needs 16 of the 1440 bits, which leaves 1424 bits, or 356 codes of 4 bits.
  // Pixels after those are covered by the end code with value 0.
  alternatingCodes.insert(alternatingCodes.end(), {0x00, 0x00});
  std::vector<uint8_t> eightBitCodes;  // runs of 4: 8 bits each; the budget leaves room for 178
  for (int i = 0; i < 178; ++i) eightBitCodes.push_back(i % 2 ? 0x11 : 0x12);
  eightBitCodes.insert(eightBitCodes.end(), {0x00, 0x00});
  // 180 runs of 4 make 720 pixels, but only 178 of their codes fit, so the last 8 pixels are lost
  // to the end code.
  std::vector<uint8_t> fours;
  for (int i = 0; i < 180; ++i) fours.insert(fours.end(), 4, uint8_t(i % 2 ? 1 : 2));

  struct TCase {
    const char* name;
    std::vector<uint8_t> row;
    std::vector<uint8_t> expected;
  };
  // Codes follow each other without alignment, and only the end of the row is padded to a byte. In
  // the row of 300 threes, 255 give 03 FF, the other 45 give 0B7 and the 20 zeros give 050, which
  // packs to 03 FF 0B 70 50. That closing run of 20 keeps its ordinary 12-bit code, while a
  // closing run of 64 becomes the end-of-row code.
  const TCase cases[] = {
      {"720 equal pixels: end-of-row code with the value", std::vector<uint8_t>(720, 2), {0x00, 0x02}},
      {"100 of 1 then 620 of 0", Runs({{100, 1}, {620, 0}}), {0x01, 0x91, 0x00, 0x00}},
      {"alternating pixels stop at the 1440-bit budget", Alternating(720, 0, 1), alternatingCodes},
      {"8-bit codes stop at the budget", fours, eightBitCodes},
      {"runs of 3, 4, 16 and a short tail", Runs({{3, 3}, {4, 2}, {16, 1}, {2, 0}}),
       {0xF1, 0x20, 0x41, 0x80}},
      {"run of 300 before the end is cut at 255", Runs({{300, 3}, {20, 0}}),
       {0x03, 0xFF, 0x0B, 0x70, 0x50}},
      {"run of 64 reaching the end", Runs({{1, 2}, {64, 1}}), {0x60, 0x00, 0x10}},
      {"short row padded to a byte", Runs({{1, 1}}), {0x50}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(EncodeRow(c.row), c.expected) << c.name;
  }
}

// A pixel has two bits in a code, so 4 cannot be written without spilling into the run length.
TEST(SubPictureRle, PixelAboveThreeIsAnAssertion) {
  EXPECT_THROW(EncodeRow({0, 1, 4}), EOrvAssertion);
}

// A tick is 1024/90,000 s, about 11.4 ms. The expected values are sums of parts that are each
// rounded down, so they can fall short of a direct division: 12345 ms gives 878 for ten seconds,
// 175 for two seconds and 28 for the rest, 1081 in total, where dividing once gives 1085.
TEST(SubPictureRle, MsToSpuDelayTable) {
  struct TCase {
    bool pal;
    uint32_t ms;
    uint32_t ticks;
  };
  const TCase cases[] = {
      {true, 0, 0},        {true, 1, 0},          {false, 1, 0},         {true, 40, 3},
      {false, 34, 2},      {true, 2000, 175},     {false, 2000, 175},    {true, 12345, 878 + 175 + 28},
      {true, 60000, 5273}, {false, 61999, 5273 + 87 + 84}, {true, 745000, 12 * 5273 + 1757 + 439},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(MsToSpuDelay(c.pal, c.ms), c.ticks) << (c.pal ? "PAL " : "NTSC ") << c.ms;
  }
}

// Covers the palette's limits: an empty one answers 0 for the nearest colour, the top byte of a
// colour is ignored when adding and searching, and colours that arrive after the 16th are dropped.
TEST(DvdPalette, AddIndexNearest) {
  TDVDPalette palette;
  EXPECT_EQ(palette.NearestIndex(0x123456), 0);
  palette.AddColor(0x000000);
  palette.AddColor(0xFFFFFF);
  palette.AddColor(0x7F000000);  // same low 24 bits as black: nothing added
  EXPECT_EQ(palette.Count(), 2);
  palette.AddColor(0x0000FF);  // red
  EXPECT_EQ(palette.IndexOf(0xAA0000FF), 2);
  EXPECT_EQ(palette.IndexOf(0x00FF00), -1);
  EXPECT_EQ(palette.NearestIndex(0x1010E0), 2);
  EXPECT_EQ(palette.NearestIndex(0xEEEEEE), 1);
  // The new colour 0x0200FF gets index 3. The colour asked for, 0x0100FF, is one step of blue away
  // from both index 2 and index 3.
  palette.AddColor(0x0000FF + 0x020000);  // two colours at the same distance: the first wins
  EXPECT_EQ(palette.NearestIndex(0x0000FF + 0x010000), 2);
  // Four colours are present, so the first twelve of these fill indexes 4 to 15. The one with
  // factor 13 is the first that finds no room, which the search for it confirms.
  for (uint32_t i = 0; i < 20; ++i) palette.AddColor(0x101010 * (i + 1) + 1);
  EXPECT_EQ(palette.Count(), 16);
  EXPECT_EQ(palette.IndexOf(0x101010 * 13 + 1), -1);

  // The palette is already full here, so loading has to replace the entries; if it appended, index
  // 15 would keep its old colour.
  std::array<uint32_t, 16> loaded{};
  for (int i = 0; i < 16; ++i) loaded[i] = 0x010101u * i;
  palette.LoadEntries(loaded);
  EXPECT_EQ(palette.Count(), 16);
  EXPECT_EQ(palette.GetColor(15), 0x0F0F0Fu);
}

// A 2-bit picture with runs of every code length and all four values.
struct TPicture {
  int width, height;
  std::vector<uint8_t> pixels;
};

// The fixed seed gives the same picture on each run, so a failure can be repeated. At least 10
// columns at the sides and 4 rows at top and bottom stay 0, which gives the builder something to
// crop. With a height of 8 or less no row is drawn and the whole picture is 0.
TPicture MakePicture(int width, int height) {
  TPicture p{width, height, std::vector<uint8_t>(size_t(width) * height, 0)};
  uint32_t seed = 12345;
  for (int y = 4; y < height - 4; ++y) {
    int x = 10 + (y % 7);
    while (x < width - 10) {
      seed = seed * 1103515245 + 12345;
      // Every third row gets runs of up to 90 pixels, which reach the 16-bit codes; the other rows
      // stay at 12 or below.
      const int run = 1 + int((seed >> 16) % (y % 3 == 0 ? 90 : 12));
      const uint8_t value = uint8_t((seed >> 8) % 4);
      for (int i = 0; i < run && x < width - 10; ++i, ++x) p.pixels[size_t(y) * width + x] = value;
    }
  }
  return p;
}

// The top byte is transparency, so 0xFF is clear and 0x00 opaque; the low three bytes hold the
// colour with red lowest.
const uint32_t kColours[4] = {0xFF000000, 0x000000FF, 0x00FFFFFF, 0x00000000};  // clear, red, white, black

// Black is index 0, white 1 and red 2. The golden unit below depends on this order.
TDVDPalette TitlePalette() {
  TDVDPalette palette;
  palette.AddColor(0x000000);
  palette.AddColor(0xFFFFFF);
  palette.AddColor(0x0000FF);
  return palette;
}

// The area only points at the picture's pixels, so the picture must outlive the area and must not
// be resized while it is in use.
TSubPictureArea AreaOf(const TPicture& p, uint16_t x, uint16_t y) {
  TSubPictureArea area;
  area.x = x;
  area.y = y;
  area.width = uint16_t(p.width);
  area.height = uint16_t(p.height);
  area.lineStride = p.width;
  area.colourTable = kColours;
  area.pixels = p.pixels.data();
  return area;
}

// Compares in source coordinates. The decoded rectangle may be smaller than the source, and source
// pixels outside it are expected to be 0, so cropping passes only if it removed nothing but
// background. The rectangle is checked to lie inside the source before it is used for indexing.
void ExpectSamePixels(const spucheck::TDecodedUnit& decoded, const TPicture& source, int areaX, int areaY) {
  ASSERT_TRUE(decoded.decoded) << decoded.error;
  const int dx = decoded.x - areaX, dy = decoded.y - areaY;
  ASSERT_GE(dx, 0);
  ASSERT_GE(dy, 0);
  ASSERT_LE(dx + decoded.width, source.width);
  ASSERT_LE(dy + decoded.height, source.height);
  int mismatches = 0;
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      const uint8_t want = source.pixels[size_t(y) * source.width + x];
      const bool inside = x >= dx && x < dx + decoded.width && y >= dy && y < dy + decoded.height;
      const uint8_t got = inside ? decoded.pixels[size_t(y - dy) * decoded.width + (x - dx)] : 0;
      // Reports the first four differences only, but keeps counting for the final check.
      if (want != got && ++mismatches < 5) ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(got) << " != " << int(want);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Builds the same picture for both standards, forced and unforced, and decodes it again. The odd
// height of 81 gives the two fields different row counts, 41 and 40, and the y positions keep the
// picture inside 576 or 480 lines.
TEST(SubPictureUnit, DecodedByDvdsubAsBuilt) {
  const TPicture picture = MakePicture(640, 81);
  for (bool pal : {true, false}) {
    for (uint8_t forced : {0, 1}) {
      SCOPED_TRACE(testing::Message() << (pal ? "PAL" : "NTSC") << " forced " << int(forced));
      TDVDPalette palette = TitlePalette();
      const TSubPictureArea area = AreaOf(picture, 40, pal ? 470 : 380);
      TSubPictureDescription d;
      d.start = 61000;
      d.end = 63000;
      d.areaCount = 1;
      d.areas = &area;
      d.forced = forced;
      d.pal = pal;
      TSPUH unit;
      unit.Palette = &palette;
      const size_t size = unit.BuildSubPictureUnit(&d);
      ASSERT_EQ(size, unit.Size());
      EXPECT_EQ(unit.GetWord(0), size);
      EXPECT_EQ(size % 2, 0u);
      // The time stamp is in 90 kHz ticks, the duration in milliseconds.
      EXPECT_EQ(unit.TimeStamp, 61000 * 90);
      EXPECT_EQ(unit.Duration, 2000);

      const auto decoded = spucheck::DecodeUnit(unit.Bytes(), 720, pal ? 576 : 480, palette);
      ASSERT_TRUE(decoded.decoded) << decoded.error;
      EXPECT_EQ(decoded.startMs, 0u);
      EXPECT_EQ(decoded.endMs, 2002u);  // 176 ticks of 1024/90,000 s
      EXPECT_EQ(decoded.forced, forced == 1);
      if (forced) {  // forced units are not cropped
        EXPECT_EQ(decoded.x, area.x);
        EXPECT_EQ(decoded.width, picture.width);
        EXPECT_EQ(decoded.height, picture.height);
      } else {
        // The empty side columns must be gone, at least in part; ExpectSamePixels then shows that
        // nothing visible went with them.
        EXPECT_LT(decoded.width, picture.width);
      }
      ExpectSamePixels(decoded, picture, area.x, area.y);
      // Colour and contrast: value 0 clear, 1 red, 2 white, 3 black, all others opaque.
      EXPECT_EQ(decoded.colours[0] >> 24, 0u);
      // The decoder puts red in the third byte and opacity on top, so our 0x000000FF comes back as
      // 0xFFFF0000.
      EXPECT_EQ(decoded.colours[1], 0xFFFF0000u);
      EXPECT_EQ(decoded.colours[2], 0xFFFFFFFFu);
      EXPECT_EQ(decoded.colours[3], 0xFF000000u);
    }
  }
}

// A row that runs out of budget must still decode, with its tail as background. The unit is
// forced, so the decoded rectangle keeps the full width.
TEST(SubPictureUnit, OverBudgetRowDecodesCut) {
  TPicture picture{720, 3, {}};
  for (int y = 0; y < 3; ++y) {
    const auto row = Alternating(720, 2, 1);
    picture.pixels.insert(picture.pixels.end(), row.begin(), row.end());
  }
  TDVDPalette palette = TitlePalette();
  const TSubPictureArea area = AreaOf(picture, 0, 10);
  TSubPictureDescription d{0, 500, 1, &area, 1, 1};
  TSPUH unit;
  unit.Palette = &palette;
  unit.BuildSubPictureUnit(&d);
  const auto decoded = spucheck::DecodeUnit(unit.Bytes(), 720, 576, palette);
  ASSERT_TRUE(decoded.decoded) << decoded.error;
  TPicture expected = picture;
  for (int y = 0; y < 3; ++y) {
    // 356 single-pixel codes fit beside the end-of-row code, so value 0 is expected from column
    // 356 on.
    for (int x = 356; x < 720; ++x) expected.pixels[size_t(y) * 720 + x] = 0;
  }
  ExpectSamePixels(decoded, expected, 0, 10);
}

// Pins the unit's bytes. The stride of 8 is wider than the picture's 4 pixels, so the zeros after
// each row must not be encoded.
TEST(SubPictureUnit, GoldenSmallUnitLayout) {
  const uint32_t colours[4] = {0xFF000000, 0x80FFFFFF, 0x000000FF, 0x00000000};
  const uint8_t pixels[] = {1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 2, 2, 0, 0, 0, 0};
  TSubPictureArea area;
  area.x = 0x123;
  area.y = 0x045;
  area.width = 4;
  area.height = 2;
  area.lineStride = 8;
  area.colourTable = colours;
  area.pixels = pixels;
  TDVDPalette palette = TitlePalette();
  TSubPictureDescription d{1000, 3000, 1, &area, 0, 1};
  TSPUH unit;
  unit.Palette = &palette;
  ASSERT_EQ(unit.BuildSubPictureUnit(&d), 36u);
  // Each row is one run of 4 and takes one byte, at offsets 4 and 5, so the control sequences
  // start at 6. The first one is 24 bytes long, which puts the second at 30 (0x1E), and its 6
  // bytes bring the size to 36 (0x24). The last sequence names its own offset as the next. Area
  // corners are inclusive: x 0x123 with width 4 ends at 0x126.
  const std::vector<uint8_t> expected = {
      0x00, 0x24, 0x00, 0x06,                          // size, first control sequence
      0x11, 0x12,                                      // row 0 (top field), row 1 (bottom field)
      0x00, 0x00, 0x00, 0x1E,                          // delay 0, next sequence
      0x01,                                            // start display
      0x03, 0x02, 0x10,                                // colours: 3 -> 0, 2 -> 2, 1 -> 1, 0 -> 0
      0x04, 0xFF, 0x70,                                // contrast: opaque, opaque, half, clear
      0x05, 0x12, 0x31, 0x26, 0x04, 0x50, 0x46,        // area x 0x123-0x126, y 0x045-0x046
      0x06, 0x00, 0x04, 0x00, 0x05,                    // field offsets
      0xFF,                                            // end of sequence
      0x00, 0xB0, 0x00, 0x1E, 0x02, 0xFF,              // after 176 ticks: stop display
  };
  EXPECT_EQ(unit.Bytes(), expected);
}

// A stop sequence is written only when the end lies after the start. Showing for 1 ms still gets a
// delay, 3 ticks in PAL and 2 in NTSC, and 800,000 ms would be over 70,000 ticks, so it is held at
// the 16-bit maximum.
TEST(SubPictureUnit, StopSequenceRules) {
  const TPicture picture = MakePicture(8, 2);
  TDVDPalette palette = TitlePalette();
  const TSubPictureArea area = AreaOf(picture, 0, 0);
  struct TCase {
    uint32_t start, end;
    bool pal;
    int stopDelay;  // -1: no stop sequence
  };
  const TCase cases[] = {
      {500, 500, true, -1},   {500, 400, true, -1},       {500, 501, true, 3},
      {500, 501, false, 2},   {0, 2000, true, 176},       {0, 800000, true, 0xFFFF},
  };
  for (const TCase& c : cases) {
    TSubPictureDescription d{c.start, c.end, 1, &area, 0, uint8_t(c.pal)};
    TSPUH unit;
    unit.Palette = &palette;
    const size_t size = unit.BuildSubPictureUnit(&d);
    // The word at offset 2 leads to the first control sequence, and the second word of a sequence
    // leads to the next one. A sequence that points at itself is the last.
    const size_t first = unit.GetWord(2);
    const size_t next = unit.GetWord(first + 2);
    if (c.stopDelay < 0) {
      EXPECT_EQ(next, first) << c.start << "-" << c.end;
      EXPECT_EQ(size, first + 24u);
    } else {
      EXPECT_EQ(next, first + 24u) << c.start << "-" << c.end;
      EXPECT_EQ(unit.GetWord(next), c.stopDelay) << c.start << "-" << c.end;
      // The stop sequence ends the chain by pointing at itself, and its command follows the two
      // header words.
      EXPECT_EQ(unit.GetWord(next + 2), next);
      EXPECT_EQ(unit.Data()[next + 4], 0x02);
    }
  }
}

// The stop time read back from a unit's control sequences agrees with libavcodec's decoder.
TEST(SubPictureUnit, DisplayDurationReadBack) {
  const std::vector<uint8_t> head = {0x11, 0x12, 0x00, 0x00};  // rows, then delay 0 of the first sequence
  const std::vector<uint8_t> show = {0x01, 0x03, 0x02, 0x10, 0x04, 0xFF, 0x70, 0x05, 0x00, 0x00, 0x03,
                                     0x00, 0x00, 0x01, 0x06, 0x00, 0x04, 0x00, 0x05};
  // Puts a unit together: size word, offset 6 of the first sequence, then rows and sequences. The
  // size is filled in last, when the length is known, so even the shortened units state their true
  // length.
  auto unit = [&](std::vector<uint8_t> sequences) {
    std::vector<uint8_t> bytes = {0x00, 0x00, 0x00, 0x06};
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.insert(bytes.end(), sequences.begin(), sequences.end());
    bytes[0] = uint8_t(bytes.size() >> 8), bytes[1] = uint8_t(bytes.size());
    return bytes;
  };
  auto with = [&](std::vector<uint8_t> before, std::vector<uint8_t> after) {
    before.insert(before.end(), show.begin(), show.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  // The first sequence (at 6) holds its next offset, "show" and what follows; 30 is right after it.
  struct TCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t ticks;
  };
  // Delays count from the start of the unit and do not add up: in the second case sequences at 10
  // and 100 ticks give 100, not 110. A chain that breaks off, has an unknown command or points
  // backwards gives 0, so it cannot loop forever.
  const TCase cases[] = {
      {"stop after 176 ticks", unit(with({0x00, 0x1E}, {0xFF, 0x00, 0xB0, 0x00, 0x1E, 0x02, 0xFF})), 176 * 1024},
      {"colour changes, an empty sequence, then the stop",
       unit(with({0x00, 0x25}, {0x07, 0x00, 0x06, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x0A, 0x00, 0x2A, 0xFF,
                                0x00, 0x64, 0x00, 0x2A, 0x02, 0xFF})),
       100 * 1024},
      {"no stop", unit(with({0x00, 0x06}, {0xFF})), 0},
      {"cut before the stop", unit(with({0x00, 0x1E}, {0xFF, 0x00, 0xB0})), 0},
      {"unknown command", unit(with({0x00, 0x1E}, {0x09, 0xFF, 0x00, 0xB0, 0x00, 0x1E, 0x02, 0xFF})), 0},
      {"sequence pointing back", unit(with({0x00, 0x1E}, {0xFF, 0x00, 0xB0, 0x00, 0x06, 0xFF})), 0},
  };
  TDVDPalette palette = TitlePalette();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpuDisplayDuration(c.bytes.data(), c.bytes.size()), c.ticks);
    if (c.ticks == 0) continue;
    const auto decoded = spucheck::DecodeUnit(c.bytes, 720, 576, palette);
    ASSERT_TRUE(decoded.decoded) << decoded.error;
    // The duration is in 90 kHz ticks, and dividing by 90 gives the decoder's whole milliseconds:
    // 176 * 1024 / 90 is 2002.
    EXPECT_EQ(int64_t(decoded.endMs), c.ticks / 90);
  }
  // Three bytes do not even hold the two header words, so the answer must be 0 without reading on.
  EXPECT_EQ(SpuDisplayDuration(cases[0].bytes.data(), 3), 0);
}

// The unit's size field has 16 bits, so this picture cannot be stored at all. BuildSubPictureUnit
// treats that as an assertion, while TryBuildSubPictureUnit returns 0 and reports the size it
// would have needed.
TEST(SubPictureUnit, SizeLimits) {
  // Every row at its 180-byte budget: 572 rows need 102,960 bytes.
  TPicture picture{720, 572, {}};
  for (int y = 0; y < 572; ++y) {
    const auto row = Alternating(720, 0, 3);
    picture.pixels.insert(picture.pixels.end(), row.begin(), row.end());
  }
  TDVDPalette palette = TitlePalette();
  TSubPictureArea area = AreaOf(picture, 0, 2);
  TSubPictureDescription d{0, 1000, 1, &area, 0, 1};
  TSPUH unit;
  unit.Palette = &palette;
  EXPECT_THROW(unit.BuildSubPictureUnit(&d), EOrvAssertion);

  size_t needed = 0;
  EXPECT_EQ(unit.TryBuildSubPictureUnit(d, MaxPlayableSubPictureUnit, needed), 0u);
  // Header, rows, then 24 bytes for the first control sequence and 6 for the stop: 102,994 in
  // total.
  EXPECT_EQ(needed, 4 + 572 * 180 + 11 + 12 + 1 + 6u);

  // The description points at `area`, so changing the height here is enough for the next build.
  // The control data adds 34 bytes, so the limit must lie between 52,234 and 54,034.
  area.height = 290;  // 52,200 bytes of rows: playable
  EXPECT_GT(unit.TryBuildSubPictureUnit(d, MaxPlayableSubPictureUnit, needed), 0u);
  area.height = 300;  // 54,000: not playable
  EXPECT_EQ(unit.TryBuildSubPictureUnit(d, MaxPlayableSubPictureUnit, needed), 0u);
  EXPECT_EQ(unit.BuildSubPictureUnit(nullptr), 0u);
}

}  // namespace
