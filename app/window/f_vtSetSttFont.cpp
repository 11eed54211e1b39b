/*
 * Builds the toolbar on which a subtitle's font, colours, line break and code page are set, and
 * reports the choices back through getters and public controls. The two colours live in m_inner
 * and m_outline, while the other settings are read straight from the controls when asked for.
 * Picking a code page reads FileName again and decodes its first lines in that page, so FileName
 * has to be set beforehand. Colours are integers with red in the lowest byte, and the colour and
 * font dialogs are reached through replaceable callbacks that leave everything unchanged when
 * cancelled.
 */
#include "app/window/f_vtSetSttFont.h"

#include "Common/U_Format.h"
#include "Common/U_UnicodeUtils.h"
#include "IFO/subtitles/U_SubtitleMap.h"
#include "app/project/U_VTHelper.h"

#include <QAction>
#include <QColorDialog>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QSpinBox>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QWidgetAction>

#include <fstream>

namespace {

const int kSizes[] = {6, 7, 8, 9, 10, 11, 12, 14, 16, 18, 20, 22, 24, 26, 28, 36, 72};
constexpr int kExcerptLines = 15;

// Red is the lowest byte, so 0x0000FF gives pure red and 0xFF0000 pure blue. Bits above the 24th
// are ignored, which makes kColorNone come out white here.
QColor ToQColor(uint32_t color) { return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF); }

}  // namespace

// A file that cannot be opened gives an empty list, because the first getline already fails.
std::vector<std::string> SubtitleExcerpt(const std::string& fileName, int codePage) {
  std::vector<std::string> lines;
  std::ifstream file(fileName, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    // The test runs after a further line has been read: a file of exactly 15 lines ends the loop
    // without the dots, and a sixteenth line is what adds them.
    if (static_cast<int>(lines.size()) == kExcerptLines) {
      lines.emplace_back("...");
      break;
    }
    // Binary mode keeps the carriage return of Windows line ends, so it is cut off here before
    // decoding.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that cannot be decoded in this code page is shown with its raw bytes instead of being
    // dropped.
    lines.push_back(DecodeCodePage(codePage, line).value_or(line));
  }
  return lines;
}

TFrame_SetSttFont::TFrame_SetSttFont(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Frame_SetSttFont"));
  setAutoFillBackground(true);
  // Default colour callback: a cancelled dialog returns an invalid QColor, and the caller's colour
  // is then left untouched.
  ChooseColor = [this](uint32_t& color) {
    const QColor chosen = QColorDialog::getColor(ToQColor(color), this);
    if (!chosen.isValid()) return false;
    color = static_cast<uint32_t>(chosen.red()) | static_cast<uint32_t>(chosen.green()) << 8 |
            static_cast<uint32_t>(chosen.blue()) << 16;
    return true;
  };
  BuildToolbar();
}

void TFrame_SetSttFont::BuildToolbar() {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  Toolbar = new QToolBar(QStringLiteral("Subtitle font settings"), this);
  Toolbar->setObjectName(QStringLiteral("TbSttFont"));
  Toolbar->setIconSize(QSize(16, 16));
  layout->addWidget(Toolbar);

  Stt_lang = new QComboBox(Toolbar);
  Stt_lang->setObjectName(QStringLiteral("Stt_lang"));
  Stt_lang->setToolTip(QStringLiteral("Language of the subtitle stream"));
  Toolbar->addWidget(Stt_lang);

  stt_font_name = new QComboBox(Toolbar);
  stt_font_name->setObjectName(QStringLiteral("stt_font_name"));
  stt_font_name->setToolTip(QStringLiteral("Font face name"));
  stt_font_name->setMaxVisibleItems(14);
  FillFontNames();
  Toolbar->addWidget(stt_font_name);

  stt_font_size = new QComboBox(Toolbar);
  stt_font_size->setObjectName(QStringLiteral("stt_font_size"));
  stt_font_size->setToolTip(QStringLiteral("Size of the font, 18-24 recommended"));
  stt_font_size->setEditable(true);
  // A typed size stays in the edit field and does not become a new entry of the list.
  stt_font_size->setInsertPolicy(QComboBox::NoInsert);
  for (int size : kSizes) stt_font_size->addItem(QString::number(size));
  stt_font_size->setMinimumContentsLength(3);
  Toolbar->addWidget(stt_font_size);
  // A size picked from the list and a size typed by hand (on Enter or loss of focus) end in the
  // same handler, so both get the lower limit and a new hint.
  connect(stt_font_size, &QComboBox::activated, this, [this] { SttFontSizeChange(); });
  connect(stt_font_size->lineEdit(), &QLineEdit::editingFinished, this, [this] { SttFontSizeChange(); });

  auto* lineBreak = new QLabel(QStringLiteral("Automatic line break"), Toolbar);
  lineBreak->setObjectName(QStringLiteral("LbLineBreak"));
  Toolbar->addWidget(lineBreak);
  Stt_line_break = new QSpinBox(Toolbar);
  Stt_line_break->setObjectName(QStringLiteral("Stt_line_break"));
  Stt_line_break->setRange(8, 99);
  Toolbar->addWidget(Stt_line_break);

  bt_bold = Toolbar->addAction(QStringLiteral("Bold"));
  bt_bold->setObjectName(QStringLiteral("bt_bold"));
  bt_bold->setCheckable(true);
  Bt_Italic = Toolbar->addAction(QStringLiteral("Italic"));
  Bt_Italic->setObjectName(QStringLiteral("Bt_Italic"));
  Bt_Italic->setCheckable(true);

  SubMnu_color = new QToolButton(Toolbar);
  SubMnu_color->setObjectName(QStringLiteral("SubMnu_color"));
  SubMnu_color->setText(QStringLiteral("Color"));
  SubMnu_color->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  SubMnu_color->setPopupMode(QToolButton::InstantPopup);
  auto* colors = new QMenu(SubMnu_color);
  SttFontColor = colors->addAction(QStringLiteral("Text inner color"), this, [this] { PickColor(false); });
  SttFontColor->setObjectName(QStringLiteral("SttFontColor"));
  SttOutlineColor = colors->addAction(QStringLiteral("Text outline color"), this, [this] { PickColor(true); });
  SttOutlineColor->setObjectName(QStringLiteral("SttOutlineColor"));
  SubMnu_color->setMenu(colors);
  Toolbar->addWidget(SubMnu_color);

  SubMnu_CodePage = new QToolButton(Toolbar);
  SubMnu_CodePage->setObjectName(QStringLiteral("SubMnu_CodePage"));
  SubMnu_CodePage->setText(QStringLiteral("Code Page"));
  SubMnu_CodePage->setToolTip(QStringLiteral("Code page (SRT file encoding)"));
  SubMnu_CodePage->setPopupMode(QToolButton::InstantPopup);
  auto* codePages = new QMenu(SubMnu_CodePage);
  SlCodePage = new QListWidget(codePages);
  SlCodePage->setObjectName(QStringLiteral("SlCodePage"));
  FillCodePages();
  auto* listAction = new QWidgetAction(codePages);
  listAction->setDefaultWidget(SlCodePage);
  codePages->addAction(listAction);
  SubMnu_CodePage->setMenu(codePages);
  Toolbar->addWidget(SubMnu_CodePage);
  // Connected after FillCodePages, so filling the list cannot set off a read of the subtitle file.
  connect(SlCodePage, &QListWidget::currentRowChanged, this, [this] { SlCodePageChange(); });
  // A click inside a widget embedded in a menu does not close the menu by itself.
  connect(SlCodePage, &QListWidget::itemClicked, codePages, &QMenu::close);

  bt_browsefont = Toolbar->addAction(QStringLiteral("..."));
  bt_browsefont->setObjectName(QStringLiteral("bt_browsefont"));
  // A tool button drops a trailing "..." from its action's text unless told otherwise.
  bt_browsefont->setIconText(QStringLiteral("..."));
  bt_browsefont->setToolTip(QStringLiteral("Click here to open the font selection dialog"));
  connect(bt_browsefont, &QAction::triggered, this, [this] { BrowseFont(); });
  bt_close = Toolbar->addAction(QStringLiteral("Save changes"));
  bt_close->setObjectName(QStringLiteral("bt_close"));
  bt_close->setToolTip(QStringLiteral("Save the changes"));
  RedrawColorMenu();
}

void TFrame_SetSttFont::FillFontNames() {
  QStringList families = QFontDatabase::families();
  families.sort(Qt::CaseInsensitive);
  // Multiplying first keeps the integer division accurate: a height of 19 gives 57 / 2 = 28,
  // whereas 3 / 2 taken first would be 1.
  const int height = QFontMetrics(QFont(QString(), 12)).height() * 3 / 2;
  for (const QString& family : families) {
    stt_font_name->addItem(family);
    const int row = stt_font_name->count() - 1;
    // Each name in its own face, on rows half as high again as the text.
    QFont face(family);
    face.setPointSize(12);
    stt_font_name->setItemData(row, face, Qt::FontRole);
    stt_font_name->setItemData(row, QSize(0, height), Qt::SizeHintRole);
  }
}

void TFrame_SetSttFont::FillCodePages() {
  for (const TCodePage& page : CodePageList()) {
    auto* item = new QListWidgetItem(QStringLiteral("%1 (%2)").arg(QString::fromStdString(page.Name)).arg(page.Number), SlCodePage);
    // The number travels with the item, so selecting and reading back depend neither on the row
    // order nor on the label.
    item->setData(Qt::UserRole, page.Number);
  }
  // At most 12 rows are visible and the rest scroll. With 40 pages, rows of 18 pixels and a frame
  // of 1, the height is 12 * 18 + 2 = 218.
  const int rows = std::min(12, SlCodePage->count());
  SlCodePage->setFixedHeight(rows * SlCodePage->sizeHintForRow(0) + 2 * SlCodePage->frameWidth());
  SlCodePage->setMinimumWidth(SlCodePage->sizeHintForColumn(0) + 30);
}

// Surrounding blanks are accepted, but "18.5" or an empty box falls back to 24. No lower limit is
// applied here.
int TFrame_SetSttFont::GetFontSize() const {
  bool ok = false;
  const int size = stt_font_size->currentText().trimmed().toInt(&ok);
  return ok ? size : 24;
}

void TFrame_SetSttFont::SetFontSize(int size) {
  {
    const QSignalBlocker blocker(stt_font_size);
    stt_font_size->setEditText(QString::number(size));
  }
  // The advice is computed from the face, Bold and Italic as the controls stand now, so a caller
  // changing those must do it before calling. It goes into the tooltip and leaves the line-break
  // value alone.
  const int advice = SubtitleLineCharCountFor(stt_font_name->currentText(), size, bt_bold->isChecked(), Bt_Italic->isChecked());
  Stt_line_break->setToolTip(QString::fromStdString(
      Tr("Automatic line break:") + "\r\n" + Format(Tr("With the current font settings, we recommend a value of %d"), advice)));
}

// Raises small sizes to 8 and writes the result back into the box: 5 becomes 8, and "abc" becomes
// 24.
void TFrame_SetSttFont::SttFontSizeChange() { SetFontSize(std::max(8, GetFontSize())); }

void TFrame_SetSttFont::SelectCodePage(int number) {
  int row = -1;
  for (int i = 0; i < SlCodePage->count(); ++i)
    if (SlCodePage->item(i)->data(Qt::UserRole).toInt() == number) row = i;
  // With the signals blocked, neither the button's caption nor the excerpt follows this selection;
  // ShowCodePageSample brings them up to date. Row -1 clears the current item.
  const QSignalBlocker blocker(SlCodePage);
  SlCodePage->setCurrentRow(row);
}

int TFrame_SetSttFont::SelectedCodePage() const {
  const QListWidgetItem* item = SlCodePage->currentItem();
  return item ? item->data(Qt::UserRole).toInt() : 0;
}

void TFrame_SetSttFont::ShowCodePageSample() { SlCodePageChange(); }

void TFrame_SetSttFont::SlCodePageChange() {
  const int number = SelectedCodePage();
  std::string name;
  for (const TCodePage& page : CodePageList())
    if (page.Number == number) name = page.Name;
  SubMnu_CodePage->setText(QString::fromStdString(Format(Tr("Code Page %s"), name)));
  // Filled before the visibility test, so Excerpt() is current even while the frame is hidden and
  // no tooltip appears.
  m_excerpt = SubtitleExcerpt(FileName, number);
  if (!isVisible()) return;
  QString text = QString::fromStdString(Tr("Excerpt from the subtitle file with the selected codepage:"));
  for (const std::string& line : m_excerpt) text += QLatin1Char('\n') + QString::fromStdString(line);
  QWidget* anchor = Toolbar->parentWidget();
  // Placed at the frame's lower left corner, and kept for up to 40 seconds to leave time for
  // reading.
  QToolTip::showText(anchor->mapToGlobal(QPoint(0, anchor->height())), text, anchor, QRect(), 40000);
}

void TFrame_SetSttFont::SetColors(uint32_t inner, uint32_t outline) {
  m_inner = inner;
  m_outline = outline;
  RedrawColorMenu();
}

// The standard icon takes the top 11 pixel rows and the colour bar rows 12 to 15. Without an inner
// colour the bar uses palette colours and the outline colour is not shown.
QIcon TFrame_SetSttFont::ColorImage() const {
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.drawPixmap(0, 0, style()->standardIcon(QStyle::SP_DialogResetButton).pixmap(16, 11));
  const QRect bar(0, 12, 16, 4);
  if (m_inner == kColorNone) {
    painter.setPen(palette().color(QPalette::Dark));
    painter.setBrush(palette().color(QPalette::Button));
  } else {
    painter.setPen(ToQColor(m_outline));
    painter.setBrush(ToQColor(m_inner));
  }
  // A one-pixel pen draws one pixel beyond the rectangle's width and height, so 15 by 3 fills
  // exactly 16 by 4 and stays inside the picture.
  painter.drawRect(bar.adjusted(0, 0, -1, -1));
  return QIcon(picture);
}

void TFrame_SetSttFont::RedrawColorMenu() { SubMnu_color->setIcon(ColorImage()); }

void TFrame_SetSttFont::PickColor(bool outline) {
  // The callback works on a copy, so a cancelled choice changes neither member.
  uint32_t color = outline ? m_outline : m_inner;
  if (!ChooseColor || !ChooseColor(color)) return;
  (outline ? m_outline : m_inner) = color;
  RedrawColorMenu();
}

// The outline colour is not part of the result; it has to be fetched through OutlineColor().
TProjectFont TFrame_SetSttFont::FrameFont() const {
  TProjectFont font;
  font.Name = stt_font_name->currentText().toStdString();
  font.Size = GetFontSize();
  font.Style = static_cast<uint8_t>((bt_bold->isChecked() ? TProjectFont::fsBold : 0) |
                                    (Bt_Italic->isChecked() ? TProjectFont::fsItalic : 0));
  font.Color = m_inner;
  return font;
}

void TFrame_SetSttFont::BrowseFont() {
  TProjectFont font = FrameFont();
  // The constructor sets no default for ChooseFont, so the button does nothing until one is
  // assigned.
  if (!ChooseFont || !ChooseFont(font)) return;
  // The whole name is compared regardless of case, so "arial" finds "Arial". A face not in the
  // list leaves the current one selected.
  const int row = stt_font_name->findText(QString::fromStdString(font.Name), Qt::MatchFixedString);
  if (row >= 0) stt_font_name->setCurrentIndex(row);
  bt_bold->setChecked(font.Style & TProjectFont::fsBold);
  Bt_Italic->setChecked(font.Style & TProjectFont::fsItalic);
  m_inner = font.Color;
  // Has to follow the face, Bold and Italic above, since the line-break hint is worked out from
  // those controls.
  SetFontSize(font.Size);
  RedrawColorMenu();
}
