// SubRip event rendering: wrapping with the tags carried over, the layout, the colour values and
// the outline, checked on the units libavcodec's dvdsub decoder reads back.

#include "IFO/subtitles/U_SrtTagParser.h"
#include "IFO/subtitles/U_SubtitleMap.h"

#include "SpuDecoder.h"
#include "SubtitleFonts.h"

#include <gtest/gtest.h>

#include <QFontMetrics>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t White = 0xFFFFFF;
constexpr uint32_t Black = 0x000000;
constexpr uint32_t Red = 0x0000FF;
constexpr uint32_t Green = 0x00FF00;
constexpr uint32_t Transparent = 0xFF000000;

// A map set up as the text packet sets it, in the pinned font.
struct TRendered {
  explicit TRendered(const QStringList& lines, int height = 572, int32_t points = 24, float position = 90,
                     int32_t lineBreak = 47, bool rightToLeft = false, bool directionFromText = false)
      : map(720, palette, height) {
    palette.AddColor(Black);
    palette.AddColor(White);
    TSttFont font;
    font.typeface = subtitlefonts::PinnedFamily();
    font.size = points;
    map.SetFont(font);
    map.SetBackground(Transparent);
    map.SetTextColor(White);
    map.SetOutlineColor(Black);
    map.LineBreak = lineBreak;
    map.RelativePosition = position;
    map.RightToLeft = rightToLeft;
    map.DirectionFromText = directionFromText;
    map.SetLines(lines);
    map.Update();
  }

  // The picture as a sub-picture unit, read back by the independent decoder; not decoded when the
  // unit is larger than a player accepts.
  spucheck::TDecodedUnit Decode(size_t* unitSize = nullptr) {
    TSubPictureArea area = map.GetArea();
    TSubPictureDescription description;
    description.start = 1000;
    description.end = 2000;
    description.areaCount = 1;
    description.areas = &area;
    description.pal = 1;
    TSPUH unit;
    unit.Palette = &palette;
    unit.TimeStamp = 1000 * 90;
    size_t needed = 0;
    if (unit.TryBuildSubPictureUnit(description, MaxPlayableSubPictureUnit, needed) == 0) {
      spucheck::TDecodedUnit tooLarge;
      tooLarge.error = "unit too large";
      return tooLarge;
    }
    if (unitSize) *unitSize = unit.Size();
    return spucheck::DecodeUnit(unit.Bytes(), 720, 576, palette);
  }

  // The decoded unit shows exactly the renderer's picture: the decoder's rectangle holds the
  // picture's pixels (the area starts at row 2) and everything outside it is background.
  void ExpectDecodesToPicture(const spucheck::TDecodedUnit& decoded) const {
    ASSERT_TRUE(decoded.decoded) << decoded.error;
    int differences = 0;
    for (int y = 0; y < map.Height(); ++y) {
      for (int x = 0; x < map.Width(); ++x) {
        const int dx = x - decoded.x, dy = y + 2 - decoded.y;
        const bool inside = dx >= 0 && dy >= 0 && dx < decoded.width && dy < decoded.height;
        const uint8_t got = inside ? decoded.pixels[size_t(dy * decoded.width + dx)] : 0;
        differences += got != map.Pixels()[size_t(y * map.Stride() + x)];
      }
    }
    EXPECT_EQ(differences, 0);
  }

  std::map<uint8_t, int> ValueCounts() const {
    std::map<uint8_t, int> counts;
    for (uint8_t v : map.Pixels()) ++counts[v];
    return counts;
  }

  // First and last column holding the value (-1 when none).
  std::pair<int, int> Columns(uint8_t value) const {
    int first = -1, last = -1;
    for (int x = 0; x < map.Width(); ++x) {
      for (int y = 0; y < map.Height(); ++y) {
        if (map.Pixels()[size_t(y * map.Stride() + x)] != value) continue;
        if (first < 0) first = x;
        last = x;
        break;
      }
    }
    return {first, last};
  }

  TDVDPalette palette;
  TSubtitleMap8 map;
};

class SubtitleMap : public testing::Test {
protected:
  void SetUp() override {
    if (subtitlefonts::PinnedFamily().isEmpty()) GTEST_SKIP() << "DejaVu Sans missing (fonts-dejavu-core)";
  }
};

QString Words(int length) {
  QString text;
  for (int i = 0; text.size() < length; ++i) text += QStringLiteral("w%1 ").arg(i % 100, 2, 10, QLatin1Char('0'));
  text.truncate(length);
  return text;
}

TEST_F(SubtitleMap, LongLinesAreWrappedAtBlanksWithTheirTags) {
  const QString plain = Words(100);
  TRendered r({plain});
  ASSERT_EQ(r.map.LaidOutLines().size(), 3);
  for (const QString& piece : r.map.LaidOutLines()) {
    EXPECT_GE(piece.size(), 28) << piece.toStdString();
    EXPECT_LE(piece.size(), 36) << piece.toStdString();
    EXPECT_TRUE(piece.startsWith(QLatin1Char('w'))) << piece.toStdString();
  }
  EXPECT_EQ(r.map.LaidOutLines().join(QLatin1Char(' ')), plain);

  // Tags stay with their words; a closer at a wrap point ends its style where it was written.
  const QString tagged = QStringLiteral("<i>") + plain.left(39) + QStringLiteral("</i> <font color=\"#ff0000\">") +
                         plain.mid(40, 31) + QStringLiteral("</font>") + plain.mid(71);
  TRendered t({tagged, QStringLiteral("<i>short</i>"), QStringLiteral("plain")}, 572, 24, 90, 47);
  ASSERT_EQ(t.map.LaidOutLines().size(), 5);
  ASSERT_EQ(t.map.SourceLines().size(), 5);
  for (qsizetype i = 0; i < 5; ++i) {
    QString stripped = t.map.SourceLines()[i];
    StripTags(stripped);
    EXPECT_EQ(stripped, t.map.LaidOutLines()[i]) << i;
  }
  EXPECT_TRUE(t.map.SourceLines()[0].startsWith(QStringLiteral("<i>")));
  EXPECT_TRUE(t.map.SourceLines()[1].startsWith(QStringLiteral("w09</i> <font color=\"#ff0000\">w10")))
      << t.map.SourceLines().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(t.map.SourceLines()[1].endsWith(QStringLiteral("</font>")));
  EXPECT_TRUE(t.map.SourceLines()[3].endsWith(QStringLiteral("</i>")));
  EXPECT_EQ(t.map.SourceLines()[4], QStringLiteral("plain"));

  // A word without blanks is cut with a hyphen.
  TRendered w({QString(100, QLatin1Char('l'))});
  ASSERT_EQ(w.map.LaidOutLines().size(), 3);
  EXPECT_EQ(w.map.LaidOutLines()[0], QString(34, QLatin1Char('l')) + QLatin1Char('-'));
}

QStringList WordsOf(const QStringList& lines) {
  return lines.join(QLatin1Char(' ')).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST_F(SubtitleMap, BusyLinesAreWrappedShorterAndDrawnWhole) {
  const QString mum = QStringLiteral("Mmm, William's immense minimalism, mum.");
  QString entry;
  while (entry.size() < 300) entry += mum + QLatin1Char(' ');
  const struct {
    const char* name;
    QString text;
    int lineBreak;
    bool wrapped;
  } cases[] = {
      {"a line of the default length", QStringLiteral("minimum minimum minimum minimum minimum minimum"), 47, true},
      {"a short busy line that fits", mum, 47, false},
      {"seven rows at the default length", entry.trimmed(), 47, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRendered r({c.text}, 572, 24, 90, c.lineBreak);
    EXPECT_FALSE(r.map.IsCut());
    EXPECT_EQ(r.map.RowsOverBudget(), 0);
    EXPECT_EQ(r.map.LaidOutLineBreak() < c.lineBreak, c.wrapped);
    EXPECT_EQ(r.map.LaidOutLines().size() > 1, c.wrapped);
    if (c.text.contains(QLatin1Char(' '))) {
      EXPECT_EQ(WordsOf(r.map.LaidOutLines()), WordsOf({c.text}));
    } else {
      EXPECT_EQ(r.map.LaidOutLines().join(QString()).remove(QLatin1Char('-')), c.text);
    }
    // Nothing runs into the picture's edges, and the unit holds every row whole.
    EXPECT_GT(std::min(r.Columns(2).first, r.Columns(3).first), 0);
    EXPECT_LT(std::max(r.Columns(2).second, r.Columns(3).second), 719);
    size_t unitSize = 0;
    r.ExpectDecodesToPicture(r.Decode(&unitSize));
    EXPECT_LE(unitSize, MaxPlayableSubPictureUnit);
  }
  // An ordinary line keeps the line break.
  TRendered plain({QStringLiteral("An ordinary line, as most subtitles are.")});
  EXPECT_EQ(plain.map.LaidOutLines().size(), 1);
  EXPECT_EQ(plain.map.LaidOutLineBreak(), 47);
}

TEST_F(SubtitleMap, LinesEndAtTheRelativePosition) {
  TRendered two({QStringLiteral("one"), QStringLiteral("two")});
  EXPECT_EQ(SubtitleFontPixelHeight(24), 32);
  EXPECT_EQ(two.map.FirstLineY(), 443);  // 515 - 2 x (32 + 4)
  TRendered ntsc({QStringLiteral("one")}, 476, 24, 50);
  EXPECT_EQ(ntsc.map.FirstLineY(), 238 - 36);

  // The decoder finds the text centred, inside the two line steps below 443 (plus the area's y of 2).
  const spucheck::TDecodedUnit decoded = two.Decode();
  ASSERT_TRUE(decoded.decoded) << decoded.error;
  EXPECT_GE(decoded.y, 2 + 443 - 1);
  EXPECT_LE(decoded.y + decoded.height, 2 + 515 + 8);
  EXPECT_NEAR(decoded.x + decoded.width / 2, 360, 6);
}

// Font tags written in capitals, without quotes or with a colour name are styled like the canonical
// form, not printed on the picture.
TEST_F(SubtitleMap, FontTagsAsPeopleWriteThemAreStyled) {
  TRendered canonical({QStringLiteral("some <font color=\"#ff0000\">red</font> words")});
  const spucheck::TDecodedUnit want = canonical.Decode();
  ASSERT_TRUE(want.decoded) << want.error;
  ASSERT_EQ(want.colours[1], 0xFFFF0000u);
  for (const char* written : {"some <FONT COLOR=\"#FF0000\">red</FONT> words", "some <font color=#ff0000>red</font> words",
                              "some <font color='#ff0000'>red</font> words", "some <Font Color=Red>red</Font> words"}) {
    SCOPED_TRACE(written);
    TRendered r({QString::fromUtf8(written)});
    EXPECT_EQ(r.map.ColourCount(), 2);
    EXPECT_EQ(r.map.ThirdColour(), Red);
    const spucheck::TDecodedUnit got = r.Decode();
    ASSERT_TRUE(got.decoded) << got.error;
    EXPECT_EQ(got.colours[1], want.colours[1]);
    EXPECT_EQ(got.width, want.width);
    EXPECT_TRUE(got.pixels == want.pixels);
  }
  // An unknown tag is still printed: the picture is wider.
  TRendered unknown({QStringLiteral("some <font size=3>red</font> words")});
  EXPECT_EQ(unknown.map.ColourCount(), 1);
  EXPECT_GT(unknown.Decode().width, want.width);
}

TEST_F(SubtitleMap, ColourValuesAndOutline) {
  // White text with one red word: text 2, red 1, outline 3 around both.
  TRendered two({QStringLiteral("some <font color=\"#ff0000\">red</font> words")});
  EXPECT_EQ(two.map.ColourCount(), 2);
  EXPECT_EQ(two.map.TextColour(), White);
  EXPECT_EQ(two.map.ThirdColour(), Red);
  EXPECT_EQ(two.map.OutlineColour(), Black);
  const auto counts = two.ValueCounts();
  for (uint8_t v : {1, 2, 3}) EXPECT_GT(counts.count(v) ? counts.at(v) : 0, 20) << int(v);
  const spucheck::TDecodedUnit decoded = two.Decode();
  ASSERT_TRUE(decoded.decoded) << decoded.error;
  EXPECT_EQ(decoded.colours[0] >> 24, 0u);  // transparent background
  EXPECT_EQ(decoded.colours[1], 0xFFFF0000u);
  EXPECT_EQ(decoded.colours[2], 0xFFFFFFFFu);
  EXPECT_EQ(decoded.colours[3], 0xFF000000u);
  // The red word lies between the white ones.
  const auto [redFirst, redLast] = two.Columns(1);
  const auto [whiteFirst, whiteLast] = two.Columns(2);
  EXPECT_LT(whiteFirst, redFirst);
  EXPECT_GT(whiteLast, redLast);

  // Three text colours: white (2), red (1), green (3) side by side, no outline.
  TRendered three({QStringLiteral("<font color=\"#ff0000\">RRRR</font> <font color=\"#00ff00\">GGGG</font> WWWW")});
  EXPECT_EQ(three.map.ColourCount(), 3);
  EXPECT_EQ(three.map.OutlineColour(), Green);
  const auto red = three.Columns(1), green = three.Columns(3), white = three.Columns(2);
  EXPECT_LT(red.second, green.first);
  EXPECT_LT(green.second, white.first);
  const spucheck::TDecodedUnit three3 = three.Decode();
  ASSERT_TRUE(three3.decoded) << three3.error;
  EXPECT_EQ(three3.colours[3], 0xFF00FF00u);

  // The palette gets background, outline, third and text colour, then the scanned colours.
  TDVDPalette palette;
  TSubtitleMap8 map(720, palette, 572);
  map.SetBackground(Transparent);
  map.SetTextColor(0x123456);
  map.SetOutlineColor(0x654321);
  map.SetLines({QStringLiteral("<font color=\"#0000ff\">blue</font> text")});
  map.Update();
  // The third colour starts black, which the background already holds; the text colour is there
  // before the scan finds it again.
  EXPECT_EQ(std::vector<uint32_t>(palette.Entries().begin(), palette.Entries().begin() + palette.Count()),
            (std::vector<uint32_t>{Transparent, 0x654321, 0x123456, 0xFF0000}));
}

TEST(SubtitleColours, StoredColoursAsRgb) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x00123456, 0x123456},  // a plain colour keeps its low 24 bits
      {0x1FFFFFFF, 0xFFFFFF},  // "no colour"
      {0x80000008, Black},     // window text
      {0x80000005, White},     // window background
      {0x8000000F, 0xC8D0D4},  // button face
      {0x800000FF, Black},     // an index beyond the table
  };
  for (const auto& [stored, rgb] : cases) EXPECT_EQ(ColorToRgb(stored), rgb) << std::hex << stored;
}

TEST_F(SubtitleMap, LineLengthOfAFont) {
  const QString family = subtitlefonts::PinnedFamily();
  const int regular = SubtitleLineCharCountFor(family, 24, false, false);
  EXPECT_EQ(regular, 41);  // "none" is 80 pixels wide in DejaVu Sans of 32 pixels
  EXPECT_LT(SubtitleLineCharCountFor(family, 24, true, false), regular);
  EXPECT_GT(SubtitleLineCharCountFor(family, 12, false, false), regular);
  TSttFont font;
  font.typeface = family;
  EXPECT_EQ(SubtitleLineCharCount(font), regular);
  // A font as wide as the picture still lays out one character per line.
  TRendered huge({QStringLiteral("abc def")}, 572, 2000, 90, 0);
  EXPECT_EQ(huge.map.LineBreak, 1);
  EXPECT_FALSE(huge.map.LaidOutLines().isEmpty());
}

TEST_F(SubtitleMap, WritesStayInsideThePicture) {
  // 30 lines ending at 10 %: most start above row 0.
  QStringList lines;
  for (int i = 0; i < 30; ++i) lines << QStringLiteral("line %1 <i>italic</i>").arg(i);
  TRendered many(lines, 572, 24, 10);
  EXPECT_LT(many.map.FirstLineY(), -900);
  const auto counts = many.ValueCounts();
  EXPECT_GT(counts.count(2) ? counts.at(2) : 0, 20);  // the last lines show at the top
  // Nothing below the block's end.
  for (int y = 58 + 4; y < many.map.Height(); ++y)
    for (int x = 0; x < 720; ++x) ASSERT_EQ(many.map.Pixels()[size_t(y * many.map.Stride() + x)], 0) << x << "," << y;

  EXPECT_TRUE(many.map.IsCut());

  // A 300-character word of busy letters: wrapped into lines within the picture's width until the
  // block would leave the picture; its rows still exceed what a sub-picture row can code.
  TRendered word({QString(300, QLatin1Char('W'))}, 572, 24, 90, 300);
  EXPECT_GT(word.map.LaidOutLines().size(), 1);
  EXPECT_GE(word.map.FirstLineY(), 0);
  EXPECT_TRUE(word.map.IsCut());
  EXPECT_GT(word.map.RowsOverBudget(), 0);

  // A font so wide that shorter lines would leave the picture: the lines run up to the right
  // edge, not past it, and the picture says it is cut.
  TRendered wide({QStringLiteral("WWW WWW")}, 572, 200, 100, 50);
  EXPECT_EQ(std::max(wide.Columns(2).second, wide.Columns(3).second), 719);
  EXPECT_TRUE(wide.map.IsCut());
  EXPECT_TRUE(wide.Decode().decoded);
}

TEST_F(SubtitleMap, RightToLeftLinesAreDrawnWholeWithoutTags) {
  const QString hebrew = QStringLiteral(u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD");
  TRendered rtl({QStringLiteral("<i>") + hebrew + QStringLiteral("</i>")}, 572, 24, 90, 47, true);
  ASSERT_EQ(rtl.map.LaidOutLines(), QStringList{hebrew});
  TRendered plain({hebrew}, 572, 24, 90, 47, true);
  // The tags change nothing: the same pixels as the line without them.
  EXPECT_EQ(rtl.map.Pixels(), plain.map.Pixels());
  const auto [first, last] = rtl.Columns(2);
  ASSERT_GE(first, 0);
  EXPECT_NEAR((first + last) / 2, 360, 6);
  // Tag text drawn as text would make the line far wider than the Hebrew words alone.
  EXPECT_LT(last - first, QFontMetrics(SubtitleQFont(subtitlefonts::PinnedFamily(), 24, 0)).horizontalAdvance(hebrew) + 4);
}

TEST_F(SubtitleMap, UnicodeLinesAreLaidOutWholeAsQtDrawsThem) {
  const struct {
    const char* name;
    QString tagged;
    QString text;
    Qt::LayoutDirection direction;
    uint8_t style;
  } cases[] = {
      {"Hebrew with digits, right to left", QStringLiteral(u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD 123"),
       QStringLiteral(u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD 123"), Qt::RightToLeft, 0},
      {"Hebrew ending in a full stop", QStringLiteral(u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD."),
       QStringLiteral(u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD."), Qt::RightToLeft, 0},
      {"Arabic, joined", QStringLiteral(u"\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"),
       QStringLiteral(u"\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"), Qt::RightToLeft, 0},
      {"a combining accent", QStringLiteral(u"Cafe\u0301"), QStringLiteral(u"Cafe\u0301"), Qt::LeftToRight, 0},
      {"an italic tag", QStringLiteral(u"<i>Cafe\u0301 ok</i>"), QStringLiteral(u"Cafe\u0301 ok"), Qt::LeftToRight,
       TSrtTagState::Italic},
      {"a bold tag on Hebrew", QStringLiteral(u"<b>\u05E9\u05DC\u05D5\u05DD</b>"), QStringLiteral(u"\u05E9\u05DC\u05D5\u05DD"),
       Qt::RightToLeft, TSrtTagState::Bold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRendered r({c.tagged}, 572, 24, 90, 47, false, true);
    const subtitlefonts::TGlyphMask drawn = subtitlefonts::CropValue(r.map.Pixels(), r.map.Width(), r.map.Height(), r.map.Stride(), 2);
    const subtitlefonts::TGlyphMask qt = subtitlefonts::QtRendering(c.text, c.direction, c.style);
    ASSERT_GT(qt.width, 10);
    EXPECT_EQ(drawn, qt) << "drawn " << drawn.width << "x" << drawn.height << ", Qt " << qt.width << "x" << qt.height;
  }
  // The paragraph direction puts a closing full stop at the left end, where a Hebrew reader ends.
  const QString hebrew = cases[1].text;
  EXPECT_NE(subtitlefonts::QtRendering(hebrew, Qt::RightToLeft, 0), subtitlefonts::QtRendering(hebrew, Qt::LeftToRight, 0));
  // The accent sits where Qt puts the precomposed letter's; without it the picture is another.
  TRendered accent({QStringLiteral(u"Cafe\u0301")}, 572, 24, 90, 47, false, true);
  const auto drawn = subtitlefonts::CropValue(accent.map.Pixels(), 720, 572, accent.map.Stride(), 2);
  EXPECT_EQ(drawn, subtitlefonts::QtRendering(QStringLiteral(u"Caf\u00E9"), Qt::LeftToRight, 0));
  EXPECT_NE(drawn, subtitlefonts::QtRendering(QStringLiteral("Cafe"), Qt::LeftToRight, 0));
}

TEST_F(SubtitleMap, OverrideBlocksAndEntitiesAreNotPrinted) {
  const struct {
    const char* name;
    QString tagged;
    QString text;
    uint8_t style;
  } cases[] = {
      {"position blocks dropped", QStringLiteral("{\\an8}{\\pos(10,10)}Top line"), QStringLiteral("Top line"), 0},
      {"an italic block with an entity", QStringLiteral("{\\i1}Tom &amp; Jerry{\\i0}"), QStringLiteral("Tom & Jerry"),
       TSrtTagState::Italic},
      {"bold", QStringLiteral("{\\b1}Bold"), QStringLiteral("Bold"), TSrtTagState::Bold},
      {"entities that look like tags", QStringLiteral("&lt;i&gt;&quot;x&apos;&lt;/i&gt;"), QStringLiteral("<i>\"x'</i>"), 0},
      {"a block without its brace", QStringLiteral("{\\i1 open"), QStringLiteral("{\\i1 open"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRendered r({c.tagged});
    EXPECT_EQ(r.map.LaidOutLines(), QStringList{c.text});
    EXPECT_EQ(subtitlefonts::CropValue(r.map.Pixels(), r.map.Width(), r.map.Height(), r.map.Stride(), 2),
              subtitlefonts::QtRendering(c.text, Qt::LeftToRight, c.style));
  }
  // Wrapped, an entity stays text and the block's style runs on until its closing block.
  TRendered wrapped({QStringLiteral("&lt;i&gt; stays text, {\\i1}and this part in italics runs on{\\i0} past one line")});
  ASSERT_EQ(wrapped.map.LaidOutLines().size(), 2);
  EXPECT_TRUE(wrapped.map.LaidOutLines()[0].startsWith(QStringLiteral("<i> stays text")));
  EXPECT_TRUE(wrapped.map.SourceLines()[0].startsWith(QStringLiteral("&lt;i&gt; stays text")));
  EXPECT_TRUE(wrapped.map.SourceLines()[0].contains(QStringLiteral("{\\i1}")));
  EXPECT_TRUE(wrapped.map.SourceLines()[1].contains(QStringLiteral("{\\i0}"))) << wrapped.map.SourceLines()[1].toStdString();
}

TEST_F(SubtitleMap, BadInputGivesAPicture) {
  const QString cases[] = {
      QStringLiteral("<i><b>unclosed <font color=\"#ff0000\">tags"),
      QStringLiteral("<font color=\"#zz\">bad colour</font>"),
      QStringLiteral("</i></font>closer without opener"),
      QString(),
      Words(10000),
      QString(10000, QLatin1Char('x')),
  };
  for (const QString& line : cases) {
    SCOPED_TRACE(line.left(40).toStdString());
    TRendered r({line});
    EXPECT_EQ(r.map.Pixels().size(), size_t(720 * 572));
    if (line.isEmpty()) {
      EXPECT_EQ(r.ValueCounts().size(), 1u);
    }
    const spucheck::TDecodedUnit decoded = r.Decode();
    EXPECT_TRUE(decoded.decoded || line.isEmpty() || decoded.error == "unit too large") << decoded.error;
  }
  // The invalid colour tag is text.
  TRendered bad({QStringLiteral("<font color=\"#zz\">x")});
  EXPECT_EQ(bad.map.LaidOutLines(), QStringList{QStringLiteral("<font color=\"#zz\">x")});
  EXPECT_EQ(bad.map.ColourCount(), 1);
}

}  // namespace
