#pragma once
// The subtitle font settings frame: a toolbar of a SubRip file's language, font, line break, colours
// and code page, with an excerpt of the file in the chosen code page.

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QAction;
class QComboBox;
class QLabel;
class QListWidget;
class QSpinBox;
class QToolBar;
class QToolButton;
struct TProjectFont;

// The first 15 lines of a text file decoded in a code page, and "..." when the file has more.
std::vector<std::string> SubtitleExcerpt(const std::string& fileName, int codePage);

class TFrame_SetSttFont : public QWidget {
public:
  static constexpr uint32_t kColorNone = 0x1FFFFFFF;

  explicit TFrame_SetSttFont(QWidget* parent = nullptr);

  // The size box's number, 24 when it is not a number.
  int GetFontSize() const;
  // Shows the size and the line-break hint that goes with the font.
  void SetFontSize(int size);
  void ShowCodePageSample();
  // Selects the code page of that number in the list (nothing selected when it is not there).
  void SelectCodePage(int number);
  // The selected code page's number, 0 when none is selected.
  int SelectedCodePage() const;
  void SetColors(uint32_t inner, uint32_t outline);
  uint32_t InnerColor() const { return m_inner; }
  uint32_t OutlineColor() const { return m_outline; }
  // The font the controls show (name, size, Bold, Italic, inner colour).
  TProjectFont FrameFont() const;
  // The excerpt last shown (or prepared while the frame was hidden).
  const std::vector<std::string>& Excerpt() const { return m_excerpt; }
  // The colour submenu's picture: a bar of the inner colour framed in the outline colour.
  QIcon ColorImage() const;

  std::string FileName;
  // The text store the frame's texts go through.
  std::function<std::string(std::string_view)> Translate;
  // The colour dialog and the font dialog; tests replace them. Empty / false when cancelled.
  std::function<bool(uint32_t& color)> ChooseColor;
  std::function<bool(TProjectFont& font)> ChooseFont;

  QToolBar* Toolbar = nullptr;
  QComboBox* Stt_lang = nullptr;
  QComboBox* stt_font_name = nullptr;
  QComboBox* stt_font_size = nullptr;
  QSpinBox* Stt_line_break = nullptr;
  QAction* bt_bold = nullptr;
  QAction* Bt_Italic = nullptr;
  QToolButton* SubMnu_color = nullptr;
  QAction* SttFontColor = nullptr;
  QAction* SttOutlineColor = nullptr;
  QToolButton* SubMnu_CodePage = nullptr;
  QListWidget* SlCodePage = nullptr;
  QAction* bt_browsefont = nullptr;
  QAction* bt_close = nullptr;

private:
  std::string Tr(std::string_view text) const { return Translate ? Translate(text) : std::string(text); }
  void BuildToolbar();
  void FillFontNames();
  void FillCodePages();
  void SttFontSizeChange();
  void SlCodePageChange();
  void PickColor(bool outline);
  void BrowseFont();
  void RedrawColorMenu();

  uint32_t m_inner = 0xFFFFFF;
  uint32_t m_outline = 0;
  std::vector<std::string> m_excerpt;
};
