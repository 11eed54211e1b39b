/*
 * Lets the user pick a font, its style, size, colour and character set, with a live sample.
 * Execute copies the caller's font into m_font, and showing the dialog loads the controls from it.
 * From then on each change of a control ends in RebuildFont, which reads the controls back into
 * m_font and redraws the sample; the caller's font is written after OK. While m_showing is set
 * that read-back is held off, so that half-filled controls do not overwrite m_font. The colour and
 * character set helpers also work without the dialog.
 */
#include "app/window/F_Font.h"
#include "app/services/D_ShellServices.h"

#include "app/lang/C_LangPack.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QToolButton>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// The position is a bit pattern that StyleIndex and RebuildFont share: 1 is italic, 2 is bold, 3
// is both. A new order here would have to change both.
const char* const kStyleNames[] = {"Standard", "Italic", "Bold", "Bold Italic"};
const int kSizes[] = {8, 9, 10, 11, 12, 14, 16, 18, 20, 22, 24, 26, 28, 36, 48, 72};

// The standard colours of the colour button, 00BBGGRR.
const std::pair<const char*, uint32_t> kStandardColors[] = {
    {"Black", 0x000000},  {"Maroon", 0x000080}, {"Green", 0x008000}, {"Olive", 0x008080},
    {"Navy", 0x800000},   {"Purple", 0x800080}, {"Teal", 0x808000},  {"Gray", 0x808080},
    {"Silver", 0xC0C0C0}, {"Red", 0x0000FF},    {"Lime", 0x00FF00},  {"Yellow", 0x00FFFF},
    {"Blue", 0xFF0000},   {"Fuchsia", 0xFF00FF}, {"Aqua", 0xFFFF00}, {"White", 0xFFFFFF}};

// Red is the lowest byte: 0x800000 becomes red 0, green 0, blue 128. Bits above the 24th are
// ignored.
QColor ToQColor(uint32_t color) { return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF); }
uint32_t FromQColor(const QColor& color) {
  return static_cast<uint32_t>(color.red()) | static_cast<uint32_t>(color.green()) << 8 |
         static_cast<uint32_t>(color.blue()) << 16;
}

QIcon ColorIcon(uint32_t color) {
  QPixmap picture(16, 16);
  picture.fill(ToQColor(color));
  QPainter painter(&picture);
  painter.setPen(Qt::black);
  // With a one-pixel pen a 15 x 15 rectangle covers the full 16 x 16 outline.
  painter.drawRect(0, 0, 15, 15);
  return QIcon(picture);
}

// Underline is left out, as it has a check box of its own; bold with underline still gives 2.
int StyleIndex(uint8_t style) {
  return (style & TProjectFont::fsBold ? 2 : 0) | (style & TProjectFont::fsItalic ? 1 : 0);
}

// Gives nothing for an empty text and for a number that does not fit an int, so the callers can
// keep the last good size.
std::optional<int> NumberOf(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  return ok ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

// The table is built once and lives until the program ends, so the row pointers the find functions
// return stay valid. Its order is also the order of the list offered when a family reports no
// known writing system.
const std::vector<TCharsetRow>& CharsetTable() {
  static const std::vector<TCharsetRow> table = {
      {"ANSI_CHARSET", 0, u"AaBbYyZz"},
      {"DEFAULT_CHARSET", 1, u"AaBbYyZz"},
      {"SYMBOL_CHARSET", 2, u"Symbol"},
      {"SHIFTJIS_CHARSET", 128, u"Aa\u3042\u3041\u30A2\u30A1\u4E9C\u5B87"},
      {"HANGEUL_CHARSET", 129, u"\uAC00\uB098\uB2E4AaBbYyZz"},
      {"GB2312_CHARSET", 134, u"\u5FAE\u8F6F\u4E2D\u6587\u8F6F\u4EF6"},
      {"CHINESEBIG5_CHARSET", 136, u"\u4E2D\u6587\u5B57\u578B\u7BC4\u4F8B"},
      {"OEM_CHARSET", 255, u"AaBb\u00F8\u00F1\u00FD"},
      {"JOHAB_CHARSET", 130, u"\uAC00\uB098\uB2E4AaBbYyZz"},
      {"HEBREW_CHARSET", 177, u"AaBb\u05E0\u05E1\u05E9\u05EA"},
      {"ARABIC_CHARSET", 178, u"AaBb\u0627\u0628\u062C\u062F\u0647\u0648\u0632"},
      {"GREEK_CHARSET", 161, u"AaBb\u0391\u03B1\u0392\u03B2"},
      {"TURKISH_CHARSET", 162, u"AaBb\u011E\u011F\u015E\u015F"},
      {"VIETNAMESE_CHARSET", 163, u"AaBb\u01A0\u01A1\u01AF\u01B0"},
      {"THAI_CHARSET", 222, u"AaBb\u0E2D\u0E31\u0E01\u0E29\u0E23\u0E44\u0E17\u0E22"},
      {"EASTEUROPE_CHARSET", 238, u"AaBb\u00C1\u00E1\u00D4\u00F4"},
      {"RUSSIAN_CHARSET", 204, u"AaBb\u0411\u0431\u0424\u0444"},
      {"MAC_CHARSET", 77, u"AaBbYyZz"},
      {"BALTIC_CHARSET", 186, u"AaBbYyZz"},
  };
  return table;
}

const TCharsetRow* FindCharset(uint8_t value) {
  for (const TCharsetRow& row : CharsetTable())
    if (row.Value == value) return &row;
  return nullptr;
}

namespace {
const TCharsetRow* FindCharsetByName(const QString& name) {
  for (const TCharsetRow& row : CharsetTable())
    if (name == QLatin1String(row.Name)) return &row;
  return nullptr;
}

// The character sets a writing system of the font database stands for.
std::vector<uint8_t> CharsetsOf(QFontDatabase::WritingSystem system) {
  // Each value returned here must have a row in CharsetTable, because CharsetNamesOf uses the row
  // without a null check. One system may stand for several sets, as Latin does for four.
  switch (system) {
    case QFontDatabase::Latin: return {0, 238, 162, 186};
    case QFontDatabase::Greek: return {161};
    case QFontDatabase::Cyrillic: return {204};
    case QFontDatabase::Hebrew: return {177};
    case QFontDatabase::Arabic: return {178};
    case QFontDatabase::Thai: return {222};
    case QFontDatabase::Vietnamese: return {163};
    case QFontDatabase::Japanese: return {128};
    case QFontDatabase::Korean: return {129, 130};
    case QFontDatabase::SimplifiedChinese: return {134};
    case QFontDatabase::TraditionalChinese: return {136};
    case QFontDatabase::Symbol: return {2};
    default: return {};
  }
}
}  // namespace

// The names come in the order of the writing systems: Latin and Greek give ANSI, EASTEUROPE,
// TURKISH, BALTIC and then GREEK.
std::vector<std::string> CharsetNamesOf(const QString& family) {
  std::vector<std::string> names;
  for (QFontDatabase::WritingSystem system : QFontDatabase::writingSystems(family))
    for (uint8_t value : CharsetsOf(system)) {
      const std::string name = FindCharset(value)->Name;
      // A name already in the list is not added again.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  // No system matched, so all the sets are offered rather than an empty list.
  if (names.empty())
    for (const TCharsetRow& row : CharsetTable()) names.emplace_back(row.Name);
  return names;
}

std::string HtmlColorCode(uint32_t color) {
  // Room for '#', six digits and the closing zero. The colour 0x0000FF has red in its low byte and
  // is written "#FF0000".
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
  return text;
}

// The '#' may be missing, and text after the sixth digit is ignored. "#FF8000" gives the parts FF,
// 80 and 00 and so 0x0080FF; "#FF80" is too short and gives nothing.
std::optional<uint32_t> ParseHtmlColorCode(const std::string& text) {
  const size_t start = !text.empty() && text[0] == '#' ? 1 : 0;
  if (text.size() < start + 6) return std::nullopt;
  uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::string pair = text.substr(start + 2 * static_cast<size_t>(i), 2);
    // With both characters known to be hex digits, stoul has no reason to throw.
    if (!std::all_of(pair.begin(), pair.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    parts[i] = static_cast<uint32_t>(std::stoul(pair, nullptr, 16));
  }
  return parts[0] | parts[1] << 8 | parts[2] << 16;
}

// The box is a child of the dialog but in no layout yet: the caller has to place it. The object
// names let callers find the two buttons, as BuildControls does, and OK is the button Enter
// presses.
QDialogButtonBox* AddOkCancelButtons(QDialog& dialog) {
  auto* buttons = new QDialogButtonBox(&dialog);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("BtOk"));
  ok->setDefault(true);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("BtCancel"));
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  return buttons;
}

TfrmFont::TfrmFont(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmFont"));
  setWindowTitle(QStringLiteral("Font"));
  // A replaceable step, so that a colour can be supplied without the Qt dialog. A cancelled colour
  // dialog returns an invalid colour, which becomes "no choice".
  ChooseOtherColor = [this](uint32_t current) -> std::optional<uint32_t> {
    const QColor chosen = QColorDialog::getColor(ToQColor(current), this);
    return chosen.isValid() ? std::optional<uint32_t>(FromQColor(chosen)) : std::nullopt;
  };
  // The controls must exist before their texts can be translated.
  BuildControls();
  TranslateNewForm(this);
}

TfrmFont::~TfrmFont() = default;

void TfrmFont::BuildControls() {
  auto* grid = new QGridLayout(this);
  auto addLabel = [this, grid](const char* name, const char* text, int row, int column) {
    auto* label = new QLabel(QString::fromLatin1(text), this);
    label->setObjectName(QString::fromLatin1(name));
    grid->addWidget(label, row, column);
  };
  addLabel("LbFont", "Font:", 0, 0);
  addLabel("LbStyle", "Font style:", 0, 1);
  addLabel("LbSize", "Size:", 0, 2);

  FontName = new QComboBox(this);
  FontName->setObjectName(QStringLiteral("CbFontName"));
  FontName->setEditable(true);
  // A typed name is used as it is but does not become an entry of the list.
  FontName->setInsertPolicy(QComboBox::NoInsert);
  QStringList families = QFontDatabase::families();
  families.sort(Qt::CaseInsensitive);
  FontName->addItems(families);
  FontName->setMinimumWidth(200);
  grid->addWidget(FontName, 1, 0);

  FontStyle = new QComboBox(this);
  FontStyle->setObjectName(QStringLiteral("CbFontStyle"));
  for (const char* name : kStyleNames) FontStyle->addItem(QString::fromLatin1(name));
  grid->addWidget(FontStyle, 1, 1);

  FontSize = new QComboBox(this);
  FontSize->setObjectName(QStringLiteral("CbFontSize"));
  FontSize->setEditable(true);
  FontSize->setInsertPolicy(QComboBox::NoInsert);
  for (int size : kSizes) FontSize->addItem(QString::number(size));
  // Digits only, as the size box takes no other key.
  FontSize->lineEdit()->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), FontSize));
  grid->addWidget(FontSize, 1, 2);

  Underline = new QCheckBox(QStringLiteral("Underline"), this);
  Underline->setObjectName(QStringLiteral("CkUnderline"));
  grid->addWidget(Underline, 2, 0);

  addLabel("LbCharset", "Character set:", 3, 0);
  Charset = new QComboBox(this);
  Charset->setObjectName(QStringLiteral("CbCharset"));
  grid->addWidget(Charset, 4, 0);

  addLabel("LbColor", "Color:", 3, 1);
  ColorButton = new QToolButton(this);
  ColorButton->setObjectName(QStringLiteral("BtColor"));
  ColorButton->setPopupMode(QToolButton::InstantPopup);
  ColorButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  auto* colors = new QMenu(ColorButton);
  for (const auto& [name, value] : kStandardColors) {
    // A plain copy for the lambda to capture, since the action runs long after this loop is over.
    const uint32_t color = value;
    colors->addAction(ColorIcon(color), QString::fromLatin1(name), this, [this, color] {
      SetButtonColor(color);
      ColorChanged();
    });
  }
  colors->addSeparator();
  QAction* other = colors->addAction(QStringLiteral("&Other..."), this, [this] {
    if (!ChooseOtherColor) return;
    // The colour dialog starts from the current colour; without a choice nothing changes.
    if (const std::optional<uint32_t> color = ChooseOtherColor(m_buttonColor)) {
      SetButtonColor(*color);
      ColorChanged();
    }
  });
  other->setObjectName(QStringLiteral("MnuOtherColor"));
  ColorButton->setMenu(colors);
  grid->addWidget(ColorButton, 4, 1);

  addLabel("LbHtml", "HTML Code:", 3, 2);
  HtmlCode = new QLineEdit(this);
  HtmlCode->setObjectName(QStringLiteral("EdHtmlCode"));
  // Seven characters are '#' and six digits.
  HtmlCode->setMaxLength(7);
  grid->addWidget(HtmlCode, 4, 2);

  Sample = new QLabel(QStringLiteral("AaBbYyZz"), this);
  Sample->setObjectName(QStringLiteral("PnSample"));
  Sample->setAlignment(Qt::AlignCenter);
  Sample->setFrameShape(QFrame::Panel);
  Sample->setFrameShadow(QFrame::Sunken);
  Sample->setAutoFillBackground(true);
  Sample->setFixedHeight(90);
  grid->addWidget(Sample, 5, 0, 1, 3);

  QDialogButtonBox* buttons = AddOkCancelButtons(*this);
  // AddOkCancelButtons returns just the box, so its buttons are fetched by their object names.
  BtOk = buttons->findChild<QPushButton*>(QStringLiteral("BtOk"));
  BtCancel = buttons->findChild<QPushButton*>(QStringLiteral("BtCancel"));
  grid->addWidget(buttons, 6, 0, 1, 3);

  // The signals are connected last: filling the lists above would otherwise call the handlers
  // while some controls are still missing.
  connect(FontName, &QComboBox::currentTextChanged, this, [this] { FontNameChanged(); });
  connect(FontStyle, &QComboBox::currentIndexChanged, this, [this] { RebuildFont(); });
  connect(FontSize, &QComboBox::currentTextChanged, this, [this] { RebuildFont(); });
  // A size is completed when the field is left or an entry is picked, not while typing, so the
  // field may be empty for a moment.
  connect(FontSize->lineEdit(), &QLineEdit::editingFinished, this, [this] { FixSizeText(); });
  connect(FontSize, &QComboBox::activated, this, [this] { FixSizeText(); });
  connect(Underline, &QCheckBox::toggled, this, [this] { RebuildFont(); });
  connect(Charset, &QComboBox::currentTextChanged, this, [this] { RebuildFont(); });
  connect(HtmlCode, &QLineEdit::textChanged, this, [this] { HtmlCodeChanged(); });
}

bool TfrmFont::Execute(TProjectFont& font) {
  // Must come before exec(), because showing the dialog fills the controls from m_font. On a
  // cancel the caller's font is left as it was.
  m_font = font;
  FitWindowToTitle(*this);
  if (exec() != QDialog::Accepted) return false;
  font = m_font;
  return true;
}

// Runs the other Execute on a temporary project font. Family, size, style and colour go in and
// come back; a character set chosen in the dialog is not passed on.
bool TfrmFont::Execute(TFontSpec& font) {
  TProjectFont working;
  working.Name = font.Family;
  working.Size = font.Size;
  working.Style = font.Style;
  working.Color = font.Color;
  if (!Execute(working)) return false;
  font.Family = working.Name;
  font.Size = working.Size;
  font.Style = working.Style;
  font.Color = working.Color;
  return true;
}

void TfrmFont::showEvent(QShowEvent* event) {
  ShowFont();
  QDialog::showEvent(event);
}

void TfrmFont::ShowFont() {
  // The controls take the working font first; only then is the font read back from them.
  const TProjectFont shown = m_font;
  // Keeps FontNameChanged and RebuildFont quiet: setting the name alone would otherwise store the
  // style, size and colour still left in the other controls.
  m_showing = true;
  // A font that is not installed gives -1 and no selection; the edit text set next still shows its
  // name.
  FontName->setCurrentIndex(FontName->findText(QString::fromStdString(shown.Name), Qt::MatchFixedString));
  FontName->setEditText(QString::fromStdString(shown.Name));
  FontStyle->setCurrentIndex(StyleIndex(shown.Style));
  FontSize->setEditText(QString::number(shown.Size));
  Underline->setChecked(shown.Style & TProjectFont::fsUnderline);
  SetButtonColor(shown.Color);
  ColorChanged();
  m_font = shown;
  FillCharsets();
  m_showing = false;
  // One read-back now that the controls agree. It also draws the sample for the first time, and
  // m_font takes the first offered character set if the family lacks the one it had.
  RebuildFont();
  FontName->lineEdit()->selectAll();
  FontName->setFocus();
}

void TfrmFont::FillCharsets() {
  // ShowFont calls this with the flag already set and FontNameChanged with it clear, so the former
  // value is put back at the end rather than false.
  const bool showing = m_showing;
  m_showing = true;
  Charset->clear();
  for (const std::string& name : CharsetNamesOf(FontName->currentText())) Charset->addItem(QString::fromStdString(name));
  // Three outcomes: a set the family offers is selected, a known set it lacks falls back to the
  // first entry, and a value that is not in the table selects nothing.
  int selected = -1;
  if (const TCharsetRow* row = FindCharset(m_font.Charset)) {
    selected = Charset->findText(QString::fromLatin1(row->Name));
    if (selected < 0) selected = 0;
  }
  Charset->setCurrentIndex(selected);
  m_showing = showing;
}

void TfrmFont::RebuildFont() {
  if (m_showing) return;
  m_font.Name = FontName->currentText().toStdString();
  const int style = FontStyle->currentIndex();
  // The reverse of StyleIndex: entry 3 sets bold and italic, entry 2 bold alone, and the check box
  // adds underline.
  m_font.Style = static_cast<uint8_t>((style & 2 ? TProjectFont::fsBold : 0) | (style & 1 ? TProjectFont::fsItalic : 0) |
                                      (Underline->isChecked() ? TProjectFont::fsUnderline : 0));
  // An emptied size field leaves the last good size in m_font, which FixSizeText can then restore.
  if (const std::optional<int> size = NumberOf(FontSize->currentText())) m_font.Size = *size;
  m_font.Color = m_buttonColor;
  // With no entry selected no row is found, so a character set the table does not know passes
  // through unchanged, and the sample text stays too.
  if (const TCharsetRow* row = FindCharsetByName(Charset->currentText())) {
    m_font.Charset = row->Value;
    Sample->setText(QString::fromUtf16(row->Sample));
  }
  QFont face(FontName->currentText());
  // Qt takes no point size below 1, so the sample is held at 1 or more while m_font keeps the
  // number typed.
  face.setPointSize(std::max(1, m_font.Size));
  face.setBold(m_font.Style & TProjectFont::fsBold);
  face.setItalic(m_font.Style & TProjectFont::fsItalic);
  face.setUnderline(m_font.Style & TProjectFont::fsUnderline);
  Sample->setFont(face);
  QPalette palette = Sample->palette();
  palette.setColor(QPalette::WindowText, ToQColor(m_font.Color));
  Sample->setPalette(palette);
}

void TfrmFont::FixSizeText() {
  // m_font.Size still holds the last number that could be read, so an empty field returns to it.
  if (!NumberOf(FontSize->currentText())) FontSize->setEditText(QString::number(m_font.Size));
}

// Changes the button and m_buttonColor and nothing else: the caller must follow with ColorChanged,
// or with RebuildFont when the code field is the source.
void TfrmFont::SetButtonColor(uint32_t color) {
  m_buttonColor = color;
  ColorButton->setIcon(ColorIcon(m_buttonColor));
  ColorButton->setText(QString::fromStdString(HtmlColorCode(m_buttonColor)));
}

void TfrmFont::ColorChanged() {
  // A different text triggers HtmlCodeChanged, which parses the same colour back; the round ends
  // there because that method does not write the field.
  HtmlCode->setText(QString::fromStdString(HtmlColorCode(m_buttonColor)));
  // Needed for the case where the text was already the same and no signal came.
  RebuildFont();
}

void TfrmFont::HtmlCodeChanged() {
  const std::optional<uint32_t> color = ParseHtmlColorCode(HtmlCode->text().toStdString());
  // A half-typed code changes nothing; the last valid colour stays until six digits are there.
  if (!color) return;
  // The field itself is not rewritten, so the cursor and the text being typed are left alone.
  SetButtonColor(*color);
  RebuildFont();
}

void TfrmFont::FontNameChanged() {
  if (m_showing) return;
  // The list must be refilled first, since RebuildFont reads the character set from it. The former
  // set is kept if the new family offers it.
  FillCharsets();
  RebuildFont();
}
