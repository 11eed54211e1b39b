/*
 * Drives the modal font dialog through its own controls and checks what reaches the caller's font.
 * Each dialog test hands a font and a lambda to one helper, which queues the lambda, blocks in
 * Execute, and returns whether the dialog was confirmed. Inside the lambda, expectations look at
 * the controls; after the helper returns, they look at the font. A dialog object is reused for
 * several runs, so these also show that Execute reloads the controls from the font it is given.
 */
#include "AppTestSupport.h"
#include "app/window/F_Font.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

namespace {

// Runs the dialog on the font; `action` works the controls once the dialog shows and ends it.
template <typename TFont, typename TAction>
bool RunFontDialog(TfrmFont& dialog, TFont& font, TAction action) {
  // Queued before Execute blocks, so the callback is run by the dialog's own event loop.
  QTimer::singleShot(0, &dialog, [&dialog, action] {
    action(dialog);
    // An action that leaves the dialog open would otherwise keep Execute from returning and hang
    // the test.
    if (dialog.isVisible()) dialog.reject();
  });
  return dialog.Execute(font);
}

TProjectFont MenuTitleFont() {
  TProjectFont font;
  font.Name = "Tahoma";
  font.Size = 24;
  font.Style = TProjectFont::fsBold | TProjectFont::fsUnderline;
  // Red is in the lowest byte: FF red, FF green and 00 blue, which the dialog shows as #FFFF00.
  font.Color = 0x00FFFF;
  return font;
}

TEST(FontDialog, ConfirmedUnchangedFontStaysAndCancelLeavesItAlone) {
  apptest::Application();
  TfrmFont dialog;
  TProjectFont font = MenuTitleFont();
  ASSERT_TRUE(RunFontDialog(dialog, font, [](TfrmFont& d) {
    EXPECT_EQ(d.FontName->currentText(), "Tahoma");
    EXPECT_EQ(d.FontStyle->currentText(), "Bold");
    EXPECT_EQ(d.FontSize->currentText(), "24");
    EXPECT_TRUE(d.Underline->isChecked());
    EXPECT_EQ(d.HtmlCode->text(), "#FFFF00");
    d.BtOk->click();
  }));
  EXPECT_EQ(font, MenuTitleFont());

  // Changes made in the dialog and then cancelled do not reach the font.
  EXPECT_FALSE(RunFontDialog(dialog, font, [](TfrmFont& d) {
    d.FontStyle->setCurrentIndex(1);
    d.FontSize->setEditText("36");
    d.HtmlCode->setText("#000080");
    // Picking a style replaces bold with italic but keeps the underline, which has its own check
    // box.
    EXPECT_EQ(d.WorkingFont().Style, TProjectFont::fsItalic | TProjectFont::fsUnderline);
    EXPECT_EQ(d.WorkingFont().Size, 36);
    d.BtCancel->click();
  }));
  EXPECT_EQ(font, MenuTitleFont());
}

TEST(FontDialog, SizeBoxKeepsTheSizeWhenEmptied) {
  apptest::Application();
  TfrmFont dialog;
  TProjectFont font = MenuTitleFont();
  ASSERT_TRUE(RunFontDialog(dialog, font, [](TfrmFont& d) {
    d.FontSize->setEditText("");
    // Setting the text from code does not emit this signal, so it is raised by hand as leaving the
    // field would.
    emit d.FontSize->lineEdit()->editingFinished();
    EXPECT_EQ(d.FontSize->currentText(), "24");
    // Letters are not taken by the size box.
    QLineEdit* edit = d.FontSize->lineEdit();
    edit->clear();
    // Typed through insert() because QLineEdit validates that, whereas setText() bypasses the
    // validator.
    edit->insert("1a8");
    EXPECT_NE(edit->text(), "1a8");
    d.FontSize->setEditText("18");
    d.BtOk->click();
  }));
  EXPECT_EQ(font.Size, 18);
}

TEST(FontDialog, HtmlCodeSetsTheColour) {
  struct TCase {
    const char* Text;
    std::optional<uint32_t> Color;
  };
  // The bytes swap ends: #FF8000 has red FF, green 80 and blue 00, giving 0x0080FF. The leading #
  // is optional; non-hex digits or a short code give no colour.
  const TCase cases[] = {{"#FF8000", 0x0080FF}, {"FF8000", 0x0080FF}, {"#GG0000", std::nullopt}, {"#FF80", std::nullopt}};
  for (const TCase& c : cases) EXPECT_EQ(ParseHtmlColorCode(c.Text), c.Color) << c.Text;
  EXPECT_EQ(HtmlColorCode(0x0080FF), "#FF8000");

  apptest::Application();
  TfrmFont dialog;
  for (const TCase& c : cases) {
    TProjectFont font = MenuTitleFont();
    ASSERT_TRUE(RunFontDialog(dialog, font, [&c](TfrmFont& d) {
      d.HtmlCode->setText(c.Text);
      d.BtOk->click();
    }));
    // A code that does not parse leaves the font's earlier colour in place, even though the dialog
    // is confirmed.
    EXPECT_EQ(font.Color, c.Color.value_or(MenuTitleFont().Color)) << c.Text;
  }
}

TEST(FontDialog, CharacterSetSurvivesARoundTripAndChoosesTheSample) {
  apptest::Application();
  TfrmFont dialog;
  TProjectFont font;
  font.Name = "DejaVu Sans";
  font.Size = 12;
  font.Charset = 204;
  ASSERT_TRUE(RunFontDialog(dialog, font, [](TfrmFont& d) {
    EXPECT_EQ(d.Charset->currentText(), "RUSSIAN_CHARSET");
    EXPECT_EQ(d.Sample->text(), QString::fromUtf16(u"AaBb\u0411\u0431\u0424\u0444"));
    d.BtOk->click();
  }));
  EXPECT_EQ(font.Charset, 204);

  ASSERT_TRUE(RunFontDialog(dialog, font, [](TfrmFont& d) {
    d.Charset->setCurrentText("GREEK_CHARSET");
    EXPECT_EQ(d.Sample->text(), QString::fromUtf16(u"AaBb\u0391\u03B1\u0392\u03B2"));
    d.BtOk->click();
  }));
  EXPECT_EQ(font.Charset, 161);

  // A family the system does not have offers the whole table; a set outside the table is kept.
  EXPECT_EQ(CharsetNamesOf("No Such Family").size(), CharsetTable().size());
  font.Name = "No Such Family";
  font.Charset = 99;
  ASSERT_TRUE(RunFontDialog(dialog, font, [](TfrmFont& d) {
    // No entry is selected for 99, so confirming must not write an entry's value over it.
    EXPECT_EQ(d.Charset->currentIndex(), -1);
    d.BtOk->click();
  }));
  EXPECT_EQ(font.Charset, 99);
  EXPECT_EQ(font.Name, "No Such Family");
}

TEST(FontDialog, SettingsFontGoesThroughWithoutCharacterSet) {
  apptest::Application();
  TfrmFont dialog;
  TFontSpec font;
  font.Family = "DejaVu Serif";
  font.Size = 20;
  font.Style = TFontSpec::fsItalic;
  ASSERT_TRUE(RunFontDialog(dialog, font, [](TfrmFont& d) {
    d.FontStyle->setCurrentText("Bold Italic");
    d.BtOk->click();
  }));
  EXPECT_EQ(font.Family, "DejaVu Serif");
  EXPECT_EQ(font.Size, 20);
  EXPECT_EQ(font.Style, TFontSpec::fsBold | TFontSpec::fsItalic);
  // The test sets no colour on this font and the action touches none, so white is expected after
  // confirming.
  EXPECT_EQ(font.Color, 0x00FFFFFFu);
}

}  // namespace
