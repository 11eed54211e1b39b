// Menu pages: page tables, the layout of titles over pages and their buttons, the highlight unit
// (decoded back by libavcodec's dvdsub decoder), the navigation-pack buttons, backgrounds and the
// frames the encoder is given.

#include "IFO/menus/U_Menu_50.h"

#include "IFO/packs/D_DvdMux.h"
#include "MenuFixture.h"
#include "SpuDecoder.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QImageWriter>
#include <QStringList>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using menufixture::PinnedFont;
using testsupport::TTempDir;
using testsupport::WriteTextFile;

// Numbering starts at 1, so Titles(9) gives "Title 1" to "Title 9" and the text checks can compute
// a button's title from its page and row. Titles(0) would give an empty list.
QStringList Titles(int n) {
  QStringList titles;
  for (int i = 1; i <= n; ++i) titles << QString("Title %1").arg(i);
  return titles;
}

// A collection with pinned fonts, its log recorded.
struct TMenu {
  // Starts a PAL collection unless told otherwise. The fonts are set here, before a test calls
  // BuildPages, so the pages are laid out and drawn with the pinned font. The entries per page
  // stay at the collection's default of 4.
  explicit TMenu(bool pal = true) : collection(pal) {
    collection.SetItemsFont(PinnedFont(18, true));
    TFont title = PinnedFont(22, true);
    title.underline = true;
    collection.SetTitleFont(title);
    // The handler holds a pointer to this TMenu and appends to its warnings list. A TMenu
    // therefore has to stay where it was created: a copy's collection would go on writing into the
    // first object's list. Messages of other severities are dropped.
    collection.OnLog = [this](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
      if (severity == TSeverity::EVT_WARNING) warnings.push_back(FormatOrRaw(fmt, args));
    };
  }
  TDVD_Menu_collection collection;
  std::vector<std::string> warnings;
};

// Only byte 3 varies, so two of these commands differ exactly in the PGC they lead to. The tests
// compare whole commands, which also fixes the seven constant bytes.
TIfoCommand JumpToMenuPgc(uint8_t pgc) { return {0x30, 0x06, 0x00, pgc, 0x00, 0xC0, 0x00, 0x00}; }
// SetHL_BTNN 1 (1024), then LinkPGCN: a page turned by an arrow comes up with its first title highlighted.
TIfoCommand TurnToPagePgc(uint8_t pgc) { return {0x56, 0x04, 0x00, 0x00, 0x04, 0x00, 0x00, pgc}; }

// The table has 24 bytes: three groups of four 16-bit words, each word holding four 4-bit slots. A
// new page fills groups 0 and 1 and leaves group 2 at zero, which makes group 2 the place to watch
// the setter.
TEST(MenuPage, ColourTablesAtCreation) {
  TMenu menu;
  TMenuPage page(menu.collection, true, true, 0);
  const std::vector<uint8_t> expected = {0x88, 0x60, 0xFF, 0xF0, 0x88, 0xA0, 0xFF, 0xF0,  // group 0
                                         0xCB, 0xA0, 0x88, 0x80, 0xFE, 0xD0, 0x88, 0x80,  // group 1
                                         0, 0, 0, 0, 0, 0, 0, 0};                         // group 2
  uint8_t table[24];
  page.GetButtonColours(table);
  EXPECT_EQ(std::vector<uint8_t>(table, table + 24), expected);
  // Slot 4w + 3 is the high nibble of word w's first byte, slot 4w its second byte's low nibble.
  page.SetButtonColour(2, 7, 0x9);
  // Group 2 starts at byte 16. Slot 7 is 4 x 1 + 3, so it lands in the high nibble of word 1's
  // first byte, byte 18 (0x90). Slot 4 is 4 x 1, the low nibble of word 1's second byte, byte 19
  // (0x05).
  page.SetButtonColour(2, 4, 0x5);
  page.SetButtonColour(3, 0, 0xF);   // no such group: ignored
  page.SetButtonColour(2, 16, 0xF);  // no such slot: ignored
  EXPECT_EQ(page.ButtonColours()[18], 0x90);
  EXPECT_EQ(page.ButtonColours()[19], 0x05);
  // Group 2 has eight bytes and two were set, so six must still be zero. A call with a bad group
  // or slot that spilled into this group would lower the count.
  EXPECT_EQ(std::count(page.ButtonColours().begin() + 16, page.ButtonColours().end(), 0), 6);

  EXPECT_EQ(page.PageColour(0), 0x00000000u);
  EXPECT_EQ(page.PageColour(6), 0xFFFF3300u);
  // PageColour gives alpha, red, green, blue from the top byte down, while PlatformColours has red
  // and blue swapped and no alpha: 0xFFFF3300 becomes 0x0033FF.
  EXPECT_EQ(page.PlatformColours()[6], 0x0033FFu);  // red in the low byte
  EXPECT_EQ(page.PlatformColours()[14], 0x33CC66u);
}

TEST(MenuCollection, SettingsAndPreviewSizes) {
  struct TEntriesCase {
    int32_t set;
    int32_t stored;
    bool pagesKept;
  };
  // Values are clamped to 1 to 24, so 0 and -5 give 1 and 30 gives 24. A changed value discards
  // the pages that were built, since their layout no longer fits. Setting 4, the value already in
  // force, keeps them.
  for (const TEntriesCase& c : {TEntriesCase{0, 1, false}, TEntriesCase{30, 24, false}, TEntriesCase{-5, 1, false},
                                TEntriesCase{7, 7, false}, TEntriesCase{4, 4, true}}) {
    TMenu menu;
    ASSERT_EQ(menu.collection.BuildPages(Titles(9)), 3);
    TMenuPage* first = menu.collection.GetPage(0);
    menu.collection.SetEntriesPerPage(c.set);
    EXPECT_EQ(menu.collection.EntriesPerPage(), c.stored) << c.set;
    // The old pointer is only compared, not followed, because the page it names may be gone by
    // now. After a change GetPage(0) returns null, which differs from it.
    EXPECT_EQ(menu.collection.GetPage(0) == first, c.pagesKept) << c.set;
    EXPECT_EQ(menu.collection.PageCount(), c.pagesKept ? 3 : 0) << c.set;
  }
  struct TPreviewCase {
    bool pal, wide;
    QSize size;
  };
  // The preview height follows from the aspect alone; PAL or NTSC makes no difference. At 4:3 it
  // is 720 x 3 / 4 = 540. At 16:9 the plain result would be 405, and the expected height is the
  // even 406.
  for (const TPreviewCase& c : {TPreviewCase{true, true, {720, 406}}, TPreviewCase{false, true, {720, 406}},
                                TPreviewCase{true, false, {720, 540}}, TPreviewCase{false, false, {720, 540}}}) {
    QImage picture;
    TMenuPage::SizePreviewBitmap(picture, c.pal, c.wide);
    EXPECT_EQ(picture.size(), c.size) << c.pal << c.wide;
  }
  // The menu picture is four lines lower than the full frame: 476 of 480 for NTSC and 572 of 576
  // for PAL. SetPal changes the height of an existing collection.
  TMenu ntsc(false);
  EXPECT_EQ(ntsc.collection.Height(), 476);
  ntsc.collection.SetPal(true);
  EXPECT_EQ(ntsc.collection.Width(), 720);
  EXPECT_EQ(ntsc.collection.Height(), 572);
}

TEST(MenuCollection, NineTitlesAtFourPerPage) {
  TMenu menu;
  ASSERT_EQ(menu.collection.BuildPages(Titles(9)), 3);
  EXPECT_EQ(menu.collection.EntryCount(), 9);
  EXPECT_EQ(menu.collection.GetPage(3), nullptr);

  struct TPageCase {
    int titles;
    uint8_t firstTarget;
    uint8_t previousPgc, nextPgc;
    bool first, last;
  };
  // Page i is PGC 2 + i and the titles follow the pages, so with three pages title n is PGC 1 + 3
  // + n: title 1 is 5, title 9 is 13. The arrows wrap around: before the first page comes PGC 4,
  // after the last one PGC 2.
  const TPageCase pages[3] = {{4, 5, 4, 3, true, false}, {4, 9, 2, 4, false, false}, {1, 13, 3, 2, false, true}};
  for (int i = 0; i < 3; ++i) {
    const TPageCase& c = pages[i];
    const TMenuPage& page = *menu.collection.GetPage(i);
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_EQ(page.Index(), i);
    EXPECT_EQ(page.IsFirstPage(), c.first);
    EXPECT_EQ(page.IsLastPage(), c.last);
    EXPECT_EQ(page.LayoutMode(), TMenuPage::LayoutSeveralPages);
    ASSERT_EQ(page.ButtonCount(), c.titles + 2);
    // The order of the buttons is fixed: titles first, then the arrow to the previous page, then
    // the one to the next. GetButton counts from 0, while the links between buttons count from 1,
    // hence the - 1 further down.
    const int previous = c.titles + 1, next = c.titles + 2;  // 1-based button numbers
    for (int k = 0; k < c.titles; ++k) {
      const TMenuButton& b = *page.GetButton(k);
      EXPECT_EQ(b.Target(), c.firstTarget + k);
      EXPECT_EQ(b.Command(), JumpToMenuPgc(uint8_t(c.firstTarget + k)));
      EXPECT_EQ(b.Text(), QString("Title %1").arg(4 * i + k + 1));
      EXPECT_FLOAT_EQ(b.x, 0.15f);
      // The rows divide 0.8 of the height by entries per page plus one, here 5, and start 0.1
      // down: 0.26, 0.42, 0.58, 0.74. The casts repeat the float and double steps of the layout,
      // because this comparison is exact.
      EXPECT_EQ(b.y, float(double(float(0.8 / 5)) * (k + 1) + 0.1));
      // Up and down run in a ring through the titles only. With four titles, up from the first
      // gives (0 + 3) % 4 + 1 = 4 and down from the last gives 4 % 4 + 1 = 1. The arrows are
      // reached by left and right.
      EXPECT_EQ(b.UpNumber(), (k + c.titles - 1) % c.titles + 1);
      EXPECT_EQ(b.DownNumber(), (k + 1) % c.titles + 1);
      EXPECT_EQ(b.LeftNumber(), previous);
      EXPECT_EQ(b.RightNumber(), next);
      EXPECT_EQ(b.AutoAction(), 0);  // selecting a title does not start it
    }
    const TMenuButton& prev = *page.GetButton(previous - 1);
    const TMenuButton& nxt = *page.GetButton(next - 1);
    EXPECT_EQ(prev.Command(), TurnToPagePgc(c.previousPgc));
    EXPECT_EQ(nxt.Command(), TurnToPagePgc(c.nextPgc));
    EXPECT_EQ(prev.Target(), 0);
    for (const TMenuButton* arrow : {&prev, &nxt}) {
      EXPECT_TRUE(arrow->Text().isEmpty());
      // From an arrow, up enters the title list at its last entry and down at its first, so the
      // remote control can always get back from the arrows to the titles.
      EXPECT_EQ(arrow->UpNumber(), c.titles);
      EXPECT_EQ(arrow->DownNumber(), 1);
      EXPECT_FLOAT_EQ(arrow->y, 0.9f);
      EXPECT_EQ(arrow->AutoAction(), 1);  // an arrow turns the page when selected
    }
    // Left and right on an arrow both lead to the other arrow. As selecting an arrow already turns
    // the page, these links also decide which page comes up next.
    EXPECT_EQ(prev.LeftNumber(), next);
    EXPECT_EQ(prev.RightNumber(), next);
    EXPECT_EQ(nxt.LeftNumber(), previous);
    EXPECT_EQ(nxt.RightNumber(), previous);
  }
  // The last page's single button sits where the first button of a full page does, and up and down
  // lead to itself.
  const TMenuButton& lone = *menu.collection.GetPage(2)->GetButton(0);
  EXPECT_EQ(lone.y, menu.collection.GetPage(0)->GetButton(0)->y);
  EXPECT_FLOAT_EQ(lone.y, 0.26f);
  EXPECT_EQ(lone.UpNumber(), 1);
  EXPECT_EQ(lone.DownNumber(), 1);
}

TEST(MenuCollection, OnePageHasNoArrowsAndNoPageNumber) {
  struct TCase {
    int titles;
    int pages;
  };
  // Four titles still fit on one page and five do not. The five-title case is there as a control:
  // it shows that the pixel search below does find a page number when one is drawn.
  for (const TCase& c : {TCase{3, 1}, TCase{1, 1}, TCase{4, 1}, TCase{5, 2}}) {
    TMenu menu;
    ASSERT_EQ(menu.collection.BuildPages(Titles(c.titles)), c.pages) << c.titles;
    TMenuPage& page = *menu.collection.GetPage(0);
    // The overlay is inspected right after this call, so the page has to be rendered first. The
    // size given here also fixes where the searched row lies.
    page.Render(720, 576);
    // The page number's row, centred at (360, Trunc(576 x 0.9) = 518).
    bool numberDrawn = false;
    for (int x = 300; x < 420; ++x)
      for (int y = 508; y < 528; ++y) numberDrawn |= qAlpha(page.Overlay().pixel(x, y)) != 0;
    EXPECT_EQ(numberDrawn, c.pages > 1) << c.titles;
    if (c.pages > 1) continue;
    EXPECT_EQ(page.LayoutMode(), TMenuPage::LayoutSinglePage);
    ASSERT_EQ(page.ButtonCount(), c.titles);
    for (int k = 0; k < c.titles; ++k) {
      const TMenuButton& b = *page.GetButton(k);
      EXPECT_EQ(b.Target(), 3 + k) << c.titles;  // one page: title k is PGC 1 + 2 + k
      // Without arrows there is nothing beside a title, so left and right lead back to the same
      // button. The up and down ring is the same as on a page with arrows.
      EXPECT_EQ(b.LeftNumber(), k + 1) << c.titles;
      EXPECT_EQ(b.RightNumber(), k + 1) << c.titles;
      EXPECT_EQ(b.UpNumber(), (k + c.titles - 1) % c.titles + 1) << c.titles;
      EXPECT_EQ(b.DownNumber(), (k + 1) % c.titles + 1) << c.titles;
    }
  }
  TMenu empty;
  empty.collection.Background = "/no/such/picture.png";
  // No titles means no pages. The missing background file is not reported in that case, as the
  // empty warning list shows.
  EXPECT_EQ(empty.collection.BuildPages({}), 0);
  EXPECT_EQ(empty.collection.GetPage(0), nullptr);
  EXPECT_TRUE(empty.warnings.empty());
  // Without a current page the encoder's callbacks do nothing.
  EXPECT_EQ(empty.collection.MakeHighlightUnit(3), nullptr);
}

TEST(MenuPage, NavigationButtonsMatchTheHighlightRectangles) {
  TMenu menu;
  ASSERT_EQ(menu.collection.BuildPages(Titles(9)), 3);
  TMenuPage& last = *menu.collection.GetPage(2);
  // The highlight is built before FillNavHighlight reads the page. The tests that call
  // BuildHighlight keep this order.
  last.BuildHighlight();
  TNavHighlight highlight;
  FillNavHighlight(last, highlight);
  uint8_t colours[24];
  last.GetButtonColours(colours);
  EXPECT_EQ(0, std::memcmp(highlight.colours.data(), colours, 24));
  // x = 0.15: Trunc(108) - 16 - 10 = 82; y = 0.26 on 572 lines: Trunc(148.72) - 8 = 140.
  // Arrows at x 0.12 / 0.88 and y 0.9: Trunc(86.4) - 26 = 60, Trunc(633.6) - 26 = 607, Trunc(514.8) - 8 = 506.
  struct TExpected {
    // The end coordinates are inclusive: 82 to 99 is 18 pixels and 140 to 157 is 18 lines. The
    // button links are 1-based, as in the page itself.
    uint16_t x0, x1, y0, y1;
    uint8_t up, down, left, right;
    TIfoCommand command;
    bool autoAction;
  };
  const std::vector<TExpected> expected = {
      {82, 99, 140, 157, 1, 1, 2, 3, JumpToMenuPgc(13), false},
      {60, 77, 506, 523, 1, 1, 3, 3, TurnToPagePgc(3), true},
      {607, 624, 506, 523, 1, 1, 2, 2, TurnToPagePgc(2), true},
  };
  ASSERT_EQ(highlight.buttons.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    const TNavButton& b = highlight.buttons[k];
    const TExpected& e = expected[k];
    SCOPED_TRACE("button " + std::to_string(k + 1));
    EXPECT_EQ(b.colourNumber, 0);
    EXPECT_EQ(b.autoAction, e.autoAction);
    EXPECT_EQ(std::vector<int>({b.xStart, b.xEnd, b.yStart, b.yEnd}), std::vector<int>({e.x0, e.x1, e.y0, e.y1}));
    EXPECT_EQ(std::vector<int>({b.up, b.down, b.left, b.right}), std::vector<int>({e.up, e.down, e.left, e.right}));
    EXPECT_EQ(b.command, e.command);
  }
  // A full page: rows follow y = 0.16 (k + 1) + 0.1.
  TMenuPage& first = *menu.collection.GetPage(0);
  first.BuildHighlight();
  // The same highlight object is filled again, and the six buttons expected next show that the old
  // three are replaced and not added to.
  FillNavHighlight(first, highlight);
  ASSERT_EQ(highlight.buttons.size(), 6u);
  // For example 572 x 0.42 = 240.24, cut to 240, less 8 gives 232. The gaps are 92, 91 and 92
  // lines, because each row is cut to a whole line on its own.
  const uint16_t tops[4] = {140, 232, 323, 415};  // Trunc(572 y) - 8 for y = 0.26, 0.42, 0.58, 0.74
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(highlight.buttons[size_t(k)].yStart, tops[k]) << k;
    EXPECT_EQ(highlight.buttons[size_t(k)].command, JumpToMenuPgc(uint8_t(5 + k))) << k;
  }
}

// The decoded value at a screen position (the decoder crops to the drawn pixels).
int DecodedValue(const spucheck::TDecodedUnit& d, int x, int y) {
  // A position outside the cropped picture counts as 0, the same value as an unmarked pixel.
  // Callers can thus scan whole rectangles without knowing how far the decoder cropped, and the
  // index below stays inside the pixel array.
  if (x < d.x || y < d.y || x >= d.x + d.width || y >= d.y + d.height) return 0;
  return d.pixels[size_t(y - d.y) * size_t(d.width) + size_t(x - d.x)];
}

// The display control commands of the unit's first sequence, as (command, argument bytes).
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> FirstSequence(const std::vector<uint8_t>& unit,
                                                                    uint16_t& next, uint16_t& offset) {
  // Bytes 2 and 3 of a unit hold the offset of its first control sequence. That sequence starts
  // with a two-byte time, then the two-byte offset of the next sequence, and its commands begin at
  // offset + 4. Numbers are big-endian.
  offset = uint16_t(unit.at(2) << 8 | unit.at(3));
  next = uint16_t(unit.at(offset + 2) << 8 | unit.at(offset + 3));
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> commands;
  size_t at = offset + 4;
  // Maps a command to the number of its argument bytes, which the unit itself does not state. A
  // command not listed makes at() throw, so the test fails instead of reading arguments as
  // commands.
  const std::map<uint8_t, size_t> lengths = {{0x00, 0}, {0x01, 0}, {0x02, 0}, {0x03, 2}, {0x04, 2}, {0x05, 6}, {0x06, 4}};
  while (unit.at(at) != 0xFF) {
    const uint8_t command = unit[at];
    const size_t n = lengths.at(command);
    commands.push_back({command, std::vector<uint8_t>(unit.begin() + long(at) + 1, unit.begin() + long(at + 1 + n))});
    at += 1 + n;
  }
  return commands;
}

TEST(MenuHighlight, UnitDecodesToTheButtonMarks) {
  TMenu menu;
  ASSERT_EQ(menu.collection.BuildPages(Titles(9)), 3);
  TMenuPage& page = *menu.collection.GetPage(0);
  // MakeHighlightUnit works on the current page, so this has to come first. The palette is loaded
  // from the same page so that the decoder later turns the unit's colour indices into that page's
  // colours.
  menu.collection.SetCurrentPage(&page);
  menu.collection.Palette().LoadEntries(page.PlatformColours());
  for (int64_t frame : {0, 2, 4, 250}) EXPECT_EQ(menu.collection.MakeHighlightUnit(frame), nullptr) << frame;
  const std::unique_ptr<TSPUH> unit = menu.collection.MakeHighlightUnit(3);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->MenuPage, &page);
  EXPECT_EQ(unit->TimeStamp, 0);

  // Forced start, colours 0, 4, 8, 14 and contrasts 0, 15, 15, 15; the area from line 2; no stop.
  uint16_t next = 0, offset = 0;
  const auto commands = FirstSequence(unit->Bytes(), next, offset);
  // A sequence whose next offset points to itself is the last one, so the unit has a single
  // control sequence.
  EXPECT_EQ(next, offset);
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[0].first, 0x00);
  // The nibbles stand for pixel values 3, 2, 1, 0 in that order: 0xE8, 0x40 is 14, 8, 4, 0. The
  // contrasts below read the same way, so value 0 is fully transparent and the others opaque.
  EXPECT_EQ(commands[1], (std::pair<uint8_t, std::vector<uint8_t>>{0x03, {0xE8, 0x40}}));
  EXPECT_EQ(commands[2], (std::pair<uint8_t, std::vector<uint8_t>>{0x04, {0xFF, 0xF0}}));
  // x 0 to 719, y 2 to 573, 12 bits each.
  EXPECT_EQ(commands[3], (std::pair<uint8_t, std::vector<uint8_t>>{0x05, {0x00, 0x02, 0xCF, 0x00, 0x22, 0x3D}}));
  // The last command gives the offsets of the two fields' picture data. They depend on how long
  // the encoded lines are, so only the command itself is compared.
  EXPECT_EQ(commands[4].first, 0x06);

  const spucheck::TDecodedUnit d = spucheck::DecodeUnit(unit->Bytes(), 720, 576, menu.collection.Palette());
  ASSERT_TRUE(d.decoded) << d.error;
  EXPECT_TRUE(d.forced);
  EXPECT_EQ(d.startMs, 0u);
  EXPECT_EQ(d.endMs, 0u);  // no stop command
  EXPECT_EQ(d.colours[1] & 0xFFFFFF, 0xFFFF9Bu);  // value 1 shows page colour 4 when not selected

  TNavHighlight highlight;
  FillNavHighlight(page, highlight);
  ASSERT_EQ(highlight.buttons.size(), 6u);
  // Title marks: the 15 x 15 square in the top-left of each 18 x 18 rectangle, two lines down.
  for (int k = 0; k < 4; ++k) {
    const TNavButton& b = highlight.buttons[size_t(k)];
    int ones = 0, elsewhere = 0;
    // The scan goes two lines past the rectangle to cover the shifted mark. That is 18 x 20 = 360
    // pixels, of which 15 x 15 = 225 must be value 1 and the other 135 must be 0.
    for (int y = b.yStart; y <= b.yEnd + 2; ++y)
      for (int x = b.xStart; x <= b.xEnd; ++x) {
        const bool inMark = x < b.xStart + 15 && y >= b.yStart + 2 && y < b.yStart + 17;
        const int v = DecodedValue(d, x, y);
        if (inMark)
          ones += v == 1;
        else
          elsewhere += v != 0;
      }
    EXPECT_EQ(ones, 225) << "button " << k + 1;
    EXPECT_EQ(elsewhere, 0) << "button " << k + 1;
  }
  // Arrows: triangles pointing left and right, value 1 on transparent.
  for (int k : {4, 5}) {
    const TNavButton& b = highlight.buttons[size_t(k)];
    auto mark = [&](int mx, int my) { return DecodedValue(d, b.xStart + mx, b.yStart + 2 + my); };
    const bool left = k == 4;
    // The base is the upright edge of the triangle and the tip the opposite column. They swap
    // sides with the direction: the left arrow has its tip in column 0, the right one in column
    // 15.
    const int base = left ? 15 : 0, tip = left ? 0 : 15;
    int middleRow = 0;
    for (int mx = 0; mx < 16; ++mx) middleRow += mark(mx, 8) == 1;
    // The slanted edges may gain or lose a pixel in drawing, so the middle row needs only 14 of
    // its 16 pixels. The base column and the two corners at the tip are checked exactly.
    EXPECT_GE(middleRow, 14) << k;
    for (int my = 1; my < 15; ++my) EXPECT_EQ(mark(base, my), 1) << k << " row " << my;
    EXPECT_EQ(mark(tip, 0), 0) << k;
    EXPECT_EQ(mark(tip, 15), 0) << k;
    for (int my = 0; my < 16; ++my)
      for (int mx = 0; mx < 16; ++mx) EXPECT_LE(mark(mx, my), 1);
  }
  // Nothing outside the rectangles.
  int marked = 0;
  for (int v : d.pixels) marked += v != 0;
  int expectedMarked = 4 * 225;
  for (int k : {4, 5})
    for (int my = 0; my < 16; ++my)
      for (int mx = 0; mx < 16; ++mx)
        expectedMarked += DecodedValue(d, highlight.buttons[size_t(k)].xStart + mx, highlight.buttons[size_t(k)].yStart + 2 + my) != 0;
  // The squares are counted at their known size and the arrows as they were decoded. If the whole
  // picture holds more marked pixels than that sum, something was drawn outside the button
  // rectangles.
  EXPECT_EQ(marked, expectedMarked);
}

TEST(MenuHighlight, NtscMapIsShorter) {
  TMenu menu(false);
  // Two titles keep the spacing of a full page of four: the first row is still at 0.8 / 5 + 0.1.
  // The row height depends on the entries per page, not on the titles present.
  ASSERT_EQ(menu.collection.BuildPages(Titles(2)), 1);
  TMenuPage& page = *menu.collection.GetPage(0);
  page.BuildHighlight();
  EXPECT_EQ(page.HighlightMap().size(), size_t(720 * 476));
  EXPECT_EQ(page.HighlightDescription().pal, 0);
  EXPECT_EQ(page.HighlightDescription().areas[0].height, 476);
  TNavHighlight highlight;
  FillNavHighlight(page, highlight);
  // y = 0.8 / 5 + 0.1 = 0.26 on 476 lines: Trunc(123.76) - 8 = 115.
  EXPECT_EQ(highlight.buttons[0].yStart, 115);
  EXPECT_EQ(highlight.buttons[0].yEnd, 132);
}

TEST(MenuEncoderFrames, BackgroundFadesInUnderFullyVisibleTexts) {
  TMenu menu;
  menu.collection.Title = "My Holidays";
  ASSERT_EQ(menu.collection.BuildPages(Titles(9)), 3);
  TMenuPage& page = *menu.collection.GetPage(1);
  page.Render(720, 576);
  menu.collection.SetCurrentPage(&page);
  struct TCase {
    int64_t frame;
    int opacity;
  };
  // The background's opacity is 2 x (frame + 1), capped at 255: frame 0 gives 2, frame 63 gives
  // 128, frame 126 gives 254. Frame 127 would give 256 and is the first one at the cap.
  for (const TCase& c : {TCase{0, 2}, TCase{63, 128}, TCase{126, 254}, TCase{127, 255}, TCase{249, 255}}) {
    QImage picture;
    // The three values start out unlike anything the menu would choose, so the checks below can
    // tell what the call writes: it sets stop to false and leaves the file and chapter numbers
    // alone.
    int16_t fileId = 7;
    uint8_t chapter = 2;
    bool stop = true;
    menu.collection.DrawEncoderFrame(c.frame, 720, 576, picture, fileId, chapter, stop);
    EXPECT_FALSE(stop);
    EXPECT_EQ(fileId, 7);
    EXPECT_EQ(chapter, 2);
    ASSERT_EQ(picture.size(), QSize(720, 576));
    // The top-left corner is the gradient's pure blue over black.
    const QRgb corner = picture.pixel(0, 0);
    EXPECT_EQ(qAlpha(corner), 255) << c.frame;
    EXPECT_EQ(qRed(corner), 0) << c.frame;
    EXPECT_NEAR(qBlue(corner), c.opacity, 1) << c.frame;
    // Wherever the overlay is opaque, it shows unchanged from the first frame on.
    int opaque = 0, differing = 0;
    for (int y = 0; y < 576; ++y)
      for (int x = 0; x < 720; ++x) {
        const QRgb o = page.Overlay().pixel(x, y);
        // Pixels at the soft edges of letters mix with the background, which changes from frame to
        // frame, so only fully opaque overlay pixels can be compared exactly.
        if (qAlpha(o) != 255) continue;
        ++opaque;
        differing += picture.pixel(x, y) != o;
      }
    // Guards the comparison after it: with an empty overlay there would be no pixel to differ and
    // the test would pass without checking a text.
    EXPECT_GT(opaque, 500) << c.frame;
    EXPECT_EQ(differing, 0) << c.frame;
  }
}

TEST(MenuBackground, CoverCropKeepsTheAspect) {
  struct TCase {
    int sw, sh, w, h;
    QRect source;
  };
  // The scale is the larger of w / sw and h / sh, so the picture covers the whole target, and the
  // surplus is cut evenly on both sides. For 1920 x 400 it is 576 / 400 = 1.44: 720 / 1.44 = 500
  // columns, starting at (1920 - 500) / 2 = 710.
  const std::vector<TCase> cases = {
      {1440, 1080, 720, 408, {0, 132, 1440, 816}},  // factor 0.5: 816 rows from row 132
      {720, 576, 720, 406, {0, 85, 720, 406}},
      {400, 1000, 720, 576, {0, 340, 400, 320}},     // tall: the middle band
      {1920, 400, 720, 576, {710, 0, 500, 400}},     // wide: the height decides, the middle columns
      {720, 576, 720, 576, {0, 0, 720, 576}},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(CoverSourceRect(c.sw, c.sh, c.w, c.h), c.source) << c.sw << "x" << c.sh << " at " << c.w << "x" << c.h;

  // A picture whose outer bands would show if the crop were wrong.
  TTempDir dir;
  QImage picture(1440, 1080, QImage::Format_ARGB32);
  // Green fills the middle, with red in rows 0 to 131 and blue in rows 948 to 1079. The expected
  // crop is rows 132 to 947, so a crop off by a single row would take in a coloured band.
  picture.fill(0xFF00FF00);
  for (int y = 0; y < 132; ++y)
    for (int x = 0; x < 1440; ++x) picture.setPixel(x, y, 0xFFFF0000), picture.setPixel(x, 1079 - y, 0xFF0000FF);
  const QString file = QString::fromStdString((dir / "back.png").string());
  ASSERT_TRUE(picture.save(file, "PNG"));
  TMenu menu;
  menu.collection.Background = file;
  ASSERT_EQ(menu.collection.BuildPages(Titles(5)), 2);
  EXPECT_TRUE(menu.warnings.empty());
  for (int i = 0; i < 2; ++i) {
    TMenuPage& page = *menu.collection.GetPage(i);
    page.Render(720, 408);
    ASSERT_EQ(page.Background().size(), QSize(720, 408));
    int notGreen = 0;
    for (int y = 0; y < 408; ++y)
      for (int x = 0; x < 720; ++x) notGreen += page.Background().pixel(x, y) != 0xFF00FF00u;
    EXPECT_EQ(notGreen, 0) << "page " << i;
  }
}

// The checksum of a PNG chunk: it starts with all bits set, goes through the bits lowest first and
// is inverted at the end. The term 0u - (crc & 1) is either all ones or zero and so applies the
// polynomial only when the bit shifted out was set.
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The length field counts the data only, while the checksum covers type and data but not the
// length. Both are right in the huge header below, so it is the claimed size that gets the picture
// refused.
std::string PngChunk(const std::string& type, const std::string& data) {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  return be32(uint32_t(data.size())) + type + data + be32(Crc32(type + data));
}

// A PNG whose header claims 100000 x 100000 pixels, followed by a few bytes of data.
std::string HugePngHeader() {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // Width and height, then 8 bits per channel and colour type 6, which is RGBA, 13 bytes in all.
  // At four bytes a pixel this picture would need 40 GB.
  const std::string ihdr = be32(100000) + be32(100000) + std::string{8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", std::string(16, '\0')) +
         PngChunk("IEND", "");
}

// The first half of a real 64 x 64 PNG.
std::string HalfAPng() {
  QImage picture(64, 64, QImage::Format_ARGB32);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) picture.setPixel(x, y, 0xFF000000u | uint32_t(x * 4) << 16 | uint32_t(y * 4) << 8);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return bytes.left(bytes.size() / 2).toStdString();
}

// A 256 x 256 JPEG with detail everywhere, baseline or progressive.
QByteArray DetailedJpeg(bool progressive) {
  // The patterns give detail in every region, so the encoded data is spread over the whole picture
  // and a cut at 60 percent of the file falls inside it.
  QImage picture(256, 256, QImage::Format_RGB32);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) picture.setPixel(x, y, qRgb((x * y) & 0xFF, (x ^ y) & 0xFF, (x + 3 * y) & 0xFF));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  // A baseline file cut short lacks its lower rows, while a progressive one stores the picture in
  // several passes and lacks only the later ones. The two cuts therefore look different to a
  // decoder and are tested separately.
  writer.setProgressiveScanWrite(progressive);
  writer.write(picture);
  return bytes;
}

std::string CutAt(const QByteArray& bytes, double share) {
  return bytes.left(qsizetype(double(bytes.size()) * share)).toStdString();
}

TEST(MenuBackground, UnloadablePicturesGiveTheGradientAndOneWarning) {
  TTempDir dir;
  struct TCase {
    const char* name;
    const char* file;
    std::string content;
    bool write;  // false: the file does not exist
    const char* reason = "";
  };
  const std::vector<TCase> cases = {
      {"missing", "gone.png", "", false, "no such file"},
      {"empty file", "empty.png", "", true},
      {"text named .jpg", "notes.jpg", "This is not a picture.\n", true},
      // Refused from the header, before any pixel memory is asked for.
      {"header claims 100000 x 100000", "huge.png", HugePngHeader(), true, "100000 x 100000 pixels is too large"},
      {"truncated PNG", "cut.png", HalfAPng(), true},
      // A JPEG cut inside its picture data takes the same road instead of showing a grey rest.
      {"truncated JPEG", "cut.jpg", CutAt(DetailedJpeg(false), 0.6), true, "the picture data ends before"},
      {"truncated progressive JPEG", "cut2.jpg", CutAt(DetailedJpeg(true), 0.6), true, "the picture data ends before"},
  };
  for (const TCase& c : cases) {
    const std::filesystem::path path = dir / c.file;
    if (c.write) WriteTextFile(path, c.content);
    TMenu menu;
    menu.collection.Background = QString::fromStdString(path.string());
    ASSERT_EQ(menu.collection.BuildPages(Titles(6)), 2) << c.name;
    // There are two pages but one warning: the failure is reported once for the collection, not
    // for each page. The message must name the file.
    ASSERT_EQ(menu.warnings.size(), 1u) << c.name;
    EXPECT_NE(menu.warnings[0].find(path.string()), std::string::npos) << menu.warnings[0];
    EXPECT_NE(menu.warnings[0].find(c.reason), std::string::npos) << menu.warnings[0];
    for (int i = 0; i < 2; ++i) {
      TMenuPage& page = *menu.collection.GetPage(i);
      // BuildPages leaves the background empty when the picture fails; the gradient appears only
      // with Render, which is why the corner colours are checked after it.
      EXPECT_TRUE(page.Background().isNull()) << c.name;
      page.Render(720, 576);
      EXPECT_EQ(page.Background().pixel(0, 0), 0xFF0000FFu) << c.name;
      EXPECT_EQ(page.Background().pixel(719, 575), 0xFFFCFCFFu) << c.name;
    }
  }
  // A JPEG whose data is whole but whose end marker is missing is used as it is.
  const QByteArray whole = DetailedJpeg(false);
  // Makes sure that the file ends in the two-byte end marker, so that chopping two bytes below
  // removes the marker and no picture data.
  ASSERT_TRUE(whole.endsWith("\xFF\xD9"));
  WriteTextFile(dir / "no_end.jpg", whole.chopped(2).toStdString());
  TMenu unended;
  unended.collection.Background = QString::fromStdString((dir / "no_end.jpg").string());
  ASSERT_EQ(unended.collection.BuildPages(Titles(1)), 1);
  EXPECT_TRUE(unended.warnings.empty());
  // Before Render the page still holds the picture at its own 256 x 256 size. It must equal a
  // decode of the whole file in size and in each pixel, so the missing marker cost nothing.
  EXPECT_EQ(unended.collection.GetPage(0)->Background(),
            QImage::fromData(whole, "jpeg").convertToFormat(QImage::Format_ARGB32));

  // No background named: the gradient, silently.
  TMenu plain;
  ASSERT_EQ(plain.collection.BuildPages(Titles(1)), 1);
  EXPECT_TRUE(plain.warnings.empty());
}

}  // namespace
