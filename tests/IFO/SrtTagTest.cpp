// SubRip style tags: which texts are tags, the style stack, stripping and the colour scan.

#include "IFO/subtitles/U_SrtTagParser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr uint32_t White = 0xFFFFFF;
constexpr uint32_t Red = 0x0000FF;  // red in the low byte
constexpr uint32_t Green = 0x00FF00;
constexpr uint32_t Blue = 0xFF0000;

// One input for Match and what it must leave behind. When no tag is expected, `colour` is not
// checked and `rest` repeats the whole text.
struct TMatchCase {
  const char16_t* text;
  std::optional<TSrtTagKind> kind;  // none: not a tag, the text stays as it is
  uint32_t colour;
  const char16_t* rest;
};

// Match takes the view by reference: on success it moves the start past the tag, otherwise it
// leaves the view alone. The colours show the byte order, as "#ff0000" must give 0x0000FF and navy
// 0x800000. A font tag without any attribute still counts as a colour tag, with colour 0, while
// one with an unknown name, mismatched quotes or another attribute is plain text.
TEST(SrtTags, RecognisedTagsAndTheirRemoval) {
  const TMatchCase cases[] = {
      {u"<i>word", TSrtTagKind::I, 0, u"word"},
      {u"<I>word", TSrtTagKind::I, 0, u"word"},
      {u"<i>", TSrtTagKind::I, 0, u""},
      {u"<i", std::nullopt, 0, u"<i"},
      {u"</B> x", TSrtTagKind::SB, 0, u" x"},
      {u"<u>", TSrtTagKind::U, 0, u""},
      {u"<!i>x", TSrtTagKind::UI, 0, u"x"},
      {u"</!U>x", TSrtTagKind::SUU, 0, u"x"},
      {u"<x>", std::nullopt, 0, u"<x>"},
      {u"<font color=\"#ff0000\">red", TSrtTagKind::Color, Red, u"red"},
      {u"<font  color = \"#00FF00\" >g", TSrtTagKind::Color, Green, u"g"},
      {u"<font >x", TSrtTagKind::Color, 0, u"x"},
      // Font tags as people write them: any case, quoted, single-quoted or bare, colour names.
      {u"<FONT COLOR=\"#ff0000\">x", TSrtTagKind::Color, Red, u"x"},
      {u"<font color=#00ff00>x", TSrtTagKind::Color, Green, u"x"},
      {u"<font color='#0000FF' >x", TSrtTagKind::Color, Blue, u"x"},
      {u"<Font Color=Red>x", TSrtTagKind::Color, Red, u"x"},
      {u"<font color=\"navy\">x", TSrtTagKind::Color, 0x800000, u"x"},
      {u"<font color='Fuchsia'>x", TSrtTagKind::Color, 0xFF00FF, u"x"},
      {u"<font color=reddish>x", std::nullopt, 0, u"<font color=reddish>x"},
      {u"<font color=\"#ff0000'>x", std::nullopt, 0, u"<font color=\"#ff0000'>x"},
      {u"<font color=>x", std::nullopt, 0, u"<font color=>x"},
      {u"<font size=3>x", std::nullopt, 0, u"<font size=3>x"},
      {u"<font color=\"#zz\">x", std::nullopt, 0, u"<font color=\"#zz\">x"},
      {u"<font color=\"#f\">x", std::nullopt, 0, u"<font color=\"#f\">x"},
      {u"<font color=\"#ff0000\"", std::nullopt, 0, u"<font color=\"#ff0000\""},
      {u"</font>rest", TSrtTagKind::SColor, 0, u"rest"},
      {u"</FONT>", TSrtTagKind::SColor, 0, u""},
      // Override blocks are never text; one without its closing brace is.
      {u"{\\an8}Top", TSrtTagKind::Override, 0, u"Top"},
      {u"{\\pos(10,10)\\i1}x}", TSrtTagKind::Override, 0, u"x}"},
      {u"{\\i1 open", std::nullopt, 0, u"{\\i1 open"},
      {u"{i1}x", std::nullopt, 0, u"{i1}x"},
  };
  const TSrtTagFactory factory;
  for (const TMatchCase& c : cases) {
    SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
    QStringView text(c.text);
    const std::optional<TSrtTag> tag = factory.Match(text);
    // This has to stop the case on a mismatch, since `*c.kind` below may only be read when a kind
    // is expected.
    ASSERT_EQ(tag.has_value(), c.kind.has_value());
    if (tag) {
      EXPECT_EQ(tag->kind, *c.kind);
      EXPECT_EQ(tag->colour, c.colour);
    }
    // Checked for both outcomes, so a failed match that had already consumed characters would show
    // up here.
    EXPECT_EQ(text.toString(), QString::fromUtf16(c.rest));
  }
}

// Sends each colour through TextForm and back through Match. 0 and 0x010203 need their leading
// zeros to reach six digits, and 0x010203 also reveals swapped bytes, because its red is 03 and
// its text must read #030201.
TEST(SrtTags, ColourTagsAreWrittenBackWithSixDigits) {
  const TSrtTagFactory factory;
  for (uint32_t colour : {0u, Red, Green, Blue, 0x010203u}) {
    const QString form = TSrtTag{TSrtTagKind::Color, colour}.TextForm();
    EXPECT_EQ(form.size(), 22) << form.toStdString();  // <font color="#rrggbb">
    QStringView text(form);
    const std::optional<TSrtTag> again = factory.Match(text);
    ASSERT_TRUE(again) << form.toStdString();
    EXPECT_EQ(again->colour, colour);
    // The written form must be consumed whole, with nothing left after the closing bracket.
    EXPECT_TRUE(text.isEmpty());
  }
  EXPECT_EQ((TSrtTag{TSrtTagKind::Color, 0}.TextForm()), QStringLiteral("<font color=\"#000000\">"));
  EXPECT_EQ((TSrtTag{TSrtTagKind::Color, Red}.TextForm()), QStringLiteral("<font color=\"#ff0000\">"));
  EXPECT_EQ(TSrtTag{TSrtTagKind::SUB}.TextForm(), QStringLiteral("</!b>"));

  // However a colour was written, it is written back in the one form.
  for (const char16_t* written : {u"<FONT COLOR=yellow>", u"<font color='#ffff00'>", u"<font color=#FFFF00>"}) {
    // All three spellings mean red plus green, 0x00FFFF with red in the low byte, so they must end
    // in the same text.
    QStringView text(written);
    const std::optional<TSrtTag> tag = factory.Match(text);
    ASSERT_TRUE(tag) << QString::fromUtf16(written).toStdString();
    EXPECT_EQ(tag->TextForm(), QStringLiteral("<font color=\"#ffff00\">"));
  }
}

// Follows the stack through pushes and pops. An opening tag pushes a copy of the top entry with
// one property changed, so the top holds the complete current style and a closing tag only needs
// to drop it.
TEST(SrtTags, StyleStack) {
  TSrtTagStateStack stack;
  TSrtTagState state;
  // An arbitrary value that GetTop must not touch while the stack is empty.
  state.flags = 7;
  stack.GetTop(state);  // empty: unchanged
  EXPECT_EQ(state.flags, 7);

  TSrtTag{TSrtTagKind::I}.Apply(stack);  // a push on an empty stack starts from an empty state
  stack.GetTop(state);
  EXPECT_EQ(state.flags, TSrtTagState::Italic);
  EXPECT_EQ(state.colour, 0u);
  // The pushes build on each other: italic, then italic in red, then italic and bold in red, and
  // the tag that turns italic off leaves bold in red. That makes four entries, because switching a
  // style off in this way is a push too.
  TSrtTag{TSrtTagKind::Color, Red}.Apply(stack);
  TSrtTag{TSrtTagKind::B}.Apply(stack);
  TSrtTag{TSrtTagKind::UI}.Apply(stack);
  stack.GetTop(state);
  EXPECT_EQ(state.flags, TSrtTagState::Bold);
  EXPECT_EQ(state.colour, Red);
  EXPECT_EQ(stack.Count(), 4);

  // A closer pops whatever is on top; popping an empty stack leaves it empty.
  TSrtTag{TSrtTagKind::SU}.Apply(stack);
  TSrtTag{TSrtTagKind::SColor}.Apply(stack);
  stack.GetTop(state);
  EXPECT_EQ(state.flags, TSrtTagState::Italic);
  EXPECT_EQ(state.colour, Red);
  // Two entries are left at this point, so the third closer meets an empty stack and the count
  // must stay at 0 instead of going negative.
  for (int i = 0; i < 3; ++i) TSrtTag{TSrtTagKind::SI}.Apply(stack);
  EXPECT_EQ(stack.Count(), 0);
  stack.Push();
  EXPECT_EQ(stack.Count(), 1);

  // The stack grows past its first 64 entries.
  stack.Clear();
  // Underline and bold alternate, and since each push inherits from the entry below, the top must
  // carry both flags. An entry lost while the storage grows would show in the count or the flags.
  for (int i = 0; i < 200; ++i) TSrtTag{i % 2 ? TSrtTagKind::B : TSrtTagKind::U}.Apply(stack);
  stack.GetTop(state);
  EXPECT_EQ(stack.Count(), 200);
  EXPECT_EQ(state.flags, TSrtTagState::Bold | TSrtTagState::Underline);
}

// One block can hold several overrides. Match collects the italic, bold and underline switches in
// the order written and passes over the others, here \fs20 and \c, without rejecting the block.
TEST(SrtTags, OverrideBlocksApplyTheirStylesInOrder) {
  const TSrtTagFactory factory;
  QStringView text(u"{\\fs20\\i1\\b1\\u1\\b0\\c&H00FF00&\\i0\\u0}");
  const std::optional<TSrtTag> tag = factory.Match(text);
  ASSERT_TRUE(tag);
  EXPECT_TRUE(text.isEmpty());
  EXPECT_EQ(tag->overrides, (std::vector<TSrtTagKind>{TSrtTagKind::I, TSrtTagKind::B, TSrtTagKind::U,
                                                      TSrtTagKind::SB, TSrtTagKind::SI, TSrtTagKind::SU}));
  // Written back with the styles only; a block of other overrides writes nothing.
  EXPECT_EQ(tag->TextForm(), QStringLiteral("{\\i1\\b1\\u1\\b0\\i0\\u0}"));
  // The block is still recognised as a tag, so the result of Match can be dereferenced; only its
  // text form is empty.
  QStringView an8(u"{\\an8}");
  EXPECT_EQ(factory.Match(an8)->TextForm(), QString());

  // The stack starts with one plain entry. The first block sets two styles at once, and the second
  // takes bold away again while the italic from the first stays.
  TSrtTagStateStack stack;
  stack.Push();
  QStringView open(u"{\\i1\\b1}");
  factory.Match(open)->Apply(stack);
  TSrtTagState state;
  stack.GetTop(state);
  EXPECT_EQ(state.flags, TSrtTagState::Italic | TSrtTagState::Bold);
  QStringView close(u"{\\b0}");
  factory.Match(close)->Apply(stack);
  stack.GetTop(state);
  EXPECT_EQ(state.flags, TSrtTagState::Italic);
}

// Stripping removes recognised tags whether or not they are paired, and turns entities into
// characters. Text that comes from entities is not taken for a tag afterwards: &lt;i&gt; ends as a
// visible <i>. Entity names are case-sensitive, so &AMP; stays, as does &nbsp;, and characters
// outside the 16-bit range must survive next to a removed tag.
TEST(SrtTags, StripTags) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"<b>word</b> rest", u"word rest"},
      {u"a<i>b</i>c<u></u>", u"abc"},
      {u"<font color=\"#ff0000\">red</font> and <FONT>", u"red and <FONT>"},
      {u"</i>stray<i>", u"stray"},
      {u"\U0001F600<i>x\u05D0", u"\U0001F600x\u05D0"},
      {u"{\\an8}{\\i1}Hi{\\i0} &amp; &lt;i&gt;bye&lt;/i&gt;", u"Hi & <i>bye</i>"},
      {u"{\\i1 open", u"{\\i1 open"},
      {u"&quot;q&quot; &apos;a&apos; &nbsp; & &AMP; x", u"\"q\" 'a' &nbsp; & &AMP; x"},
      {u"", u""},
  };
  for (const auto& [in, out] : cases) {
    QString text = QString::fromUtf16(in);
    StripTags(text);
    EXPECT_EQ(text, QString::fromUtf16(out));
  }
  // Each line is stripped by itself and in place, so a tag left open in one line is simply
  // removed.
  QStringList lines = {QStringLiteral("<i>one</i>"), QStringLiteral("two<b>")};
  StripTagsFromLines(lines);
  EXPECT_EQ(lines, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}

// The expected return value and the three colours. Slots beyond `count` are expected to be white.
struct TScanCase {
  const char16_t* text;
  int count;
  uint32_t first, second, third;
};

// Counts the distinct colours that text is shown in. Text outside font tags counts as white and
// takes the first slot even when it comes last: red text followed by plain text gives white, then
// red. Font colours follow in order of appearance, a repeated colour counts once, and text without
// any colour, even an empty one, gives one white.
TEST(SrtTags, ScanColours) {
  const TScanCase cases[] = {
      {u"plain text", 1, White, White, White},
      {u"", 1, White, White, White},
      {u"<font color=\"#ff0000\">red</font> plain", 2, White, Red, White},
      {u"<FONT COLOR=red>red</FONT> plain", 2, White, Red, White},
      {u"<i><font color=\"#00ff00\">green</font></i>", 1, Green, White, White},
      {u"<font color=\"#ff0000\">a</font><font color=\"#ff0000\">b</font>", 1, Red, White, White},
      {u"<font color=\"#ff0000\">a</font><font color=\"#00ff00\">b</font>", 2, Red, Green, White},
      {u"<font color=\"#ff0000\">a</font> <font color=\"#00ff00\">b</font> c", 3, White, Red, Green},
      {u"<font color=\"#ff0000\">a</font><font color=\"#00ff00\">b</font><font color=\"#0000ff\">c</font>", 3, Red,
       Green, Blue},
  };
  for (const TScanCase& c : cases) {
    SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
    // Preset to white, so a slot that the scan does not write still compares equal to the expected
    // filler.
    uint32_t first = White, second = White, third = White;
    EXPECT_EQ(ScanColours(QString::fromUtf16(c.text), first, second, third), c.count);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(third, c.third);
  }
}

}  // namespace
