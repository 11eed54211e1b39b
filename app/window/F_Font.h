#pragma once
// The font dialog: face, size, style, underline, character set and colour of one font, shown on a
// sample. Used for the menu fonts, the subtitle font and the options dialog's fonts.

#include "app/settings/U_MovranaSettings.h"
#include "app/project/U_VTHelper.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

// One row of the character set table: its name, its number and the sample shown for it.
struct TCharsetRow {
  const char* Name;
  uint8_t Value;
  const char16_t* Sample;
};
const std::vector<TCharsetRow>& CharsetTable();
// The row of a character set number, nullptr when the number is not in the table.
const TCharsetRow* FindCharset(uint8_t value);
// The character set names a font family offers, in the order met, each once; every name of the
// table when the family reports no writing system.
std::vector<std::string> CharsetNamesOf(const QString& family);

class QDialogButtonBox;

// The OK (default) and Cancel buttons a small dialog ends with, wired to accept and reject.
QDialogButtonBox* AddOkCancelButtons(QDialog& dialog);

// "#RRGGBB" of a 00BBGGRR colour.
std::string HtmlColorCode(uint32_t color);
// The 00BBGGRR colour of "#RRGGBB" or "RRGGBB" (the six characters after an optional "#"); nothing
// when they are not three pairs of hexadecimal digits.
std::optional<uint32_t> ParseHtmlColorCode(const std::string& text);

class TfrmFont : public QDialog {
public:
  explicit TfrmFont(QWidget* parent = nullptr);
  ~TfrmFont() override;

  // Shows the dialog on a copy of the font; OK copies it back and answers true, Cancel leaves the
  // font as it was.
  bool Execute(TProjectFont& font);
  // A settings font: the same, without a character set.
  bool Execute(TFontSpec& font);

  // The font as the controls show it now.
  const TProjectFont& WorkingFont() const { return m_font; }

  QComboBox* FontName = nullptr;
  QComboBox* FontSize = nullptr;
  QComboBox* FontStyle = nullptr;
  QCheckBox* Underline = nullptr;
  QComboBox* Charset = nullptr;
  QToolButton* ColorButton = nullptr;
  QLineEdit* HtmlCode = nullptr;
  QLabel* Sample = nullptr;
  QPushButton* BtOk = nullptr;
  QPushButton* BtCancel = nullptr;

  // The colour the "Other..." choice asks for; tests replace it. Nothing when cancelled.
  std::function<std::optional<uint32_t>(uint32_t current)> ChooseOtherColor;

protected:
  void showEvent(QShowEvent* event) override;

private:
  void BuildControls();
  void ShowFont();
  void FillCharsets();
  void RebuildFont();
  // A size box text that is not a number is replaced by the working font's size.
  void FixSizeText();
  void SetButtonColor(uint32_t color);
  void ColorChanged();
  void HtmlCodeChanged();
  void FontNameChanged();

  TProjectFont m_font;
  uint32_t m_buttonColor = 0;
  // Control changes made while the font is shown are not changes of the user.
  bool m_showing = false;
};
