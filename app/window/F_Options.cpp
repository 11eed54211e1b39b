/*
 * Builds the options dialog in code, one tab page at a time, and carries values between its
 * controls and the settings. Execute fills the writers and themes, lets the settings push their
 * values into the form, shows the dialog, and reads the form back only if it was accepted. Values
 * whose control shows something other than what is stored pass through ReadProperty and
 * WriteProperty, which have to stay mirror images. While a load runs, m_loading keeps the controls
 * from writing to the open menu, which otherwise takes changes at once. Pickers and the modal run
 * are replaceable function members.
 */
#include "app/window/F_Options.h"

#include "Common/U_Format.h"
#include "IFO/files/U_DvdLanguages.h"
#include "app/widgets/C_BrowseFolder.h"
#include "app/window/F_Font.h"
#include "app/lang/Lang_langChoice.h"
#include "app/lang/U_TextStores.h"
#include "app/project/U_VTHelper.h"
#include "engine/D_AbstractKroEngine.h"

#include <QAction>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <strings.h>

namespace {

// The limits in MB for a target size. They are applied when the form is read and again when it is
// loaded, so a stored value outside them is shown clamped.
constexpr int kMinTargetSize = 330;
constexpr int kMaxTargetSize = 8500;
constexpr int kDvd5Size = 4400;
constexpr int kDvd9Size = 8100;
// Stands for no colour chosen. It has bits above the lowest 24, so ColorRefOf can't produce it
// from a picked colour.
constexpr uint32_t kNoColour = 0x1FFFFFFF;

// The slots index kFontProperties, m_fonts, the two action arrays, the buttons and the names in
// AddFontMenu, so the order has to be the same in all of them.
enum TFontSlot { kMenuTitleFont, kMenuFont, kSubtitleFont };
const char* const kFontProperties[] = {"Menu_Title_Font", "Menu_Font", "Stt_Default_Font"};

// Red is in the lowest byte: 0xFF8000 gives red 0, green 128, blue 255. ColorRefOf packs the same
// way round, so a colour survives the trip through the picker.
QColor ColourOf(uint32_t color) { return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF); }
uint32_t ColorRefOf(const QColor& colour) {
  return uint32_t(colour.red()) | uint32_t(colour.green()) << 8 | uint32_t(colour.blue()) << 16;
}

// The colour item's picture: a bar in the font colour framed in the button-shadow colour.
QIcon ColourBar(uint32_t color, const QPalette& palette) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  const QRect bar(0, 12, 16, 4);
  painter.fillRect(bar, color == kNoColour ? palette.color(QPalette::Button) : ColourOf(color));
  painter.setPen(palette.color(QPalette::Dark));
  // A one-pixel pen draws the right and bottom edges one pixel beyond the rectangle's size. The
  // shrunken 15 x 3 rectangle therefore ends at pixel 15 both ways, just inside the 16 x 16
  // picture.
  painter.drawRect(bar.adjusted(0, 0, -1, -1));
  return QIcon(pixmap);
}

QCheckBox* AddCheck(QWidget* page, QLayout* layout, const char* name, const char* caption) {
  auto* box = new QCheckBox(QString::fromUtf8(caption), page);
  box->setObjectName(name);
  layout->addWidget(box);
  return box;
}

// The target size's items: the two disc sizes and the typed size.
constexpr const char* kTargetSizeItems[] = {"DVD-5 (4400 MB)", "DVD-9 (8200 MB)", "Custom (enter value in MB)"};

// For several of these boxes the item's position or its text is what gets stored, so items can't
// be reordered or reworded without changing ReadProperty and WriteProperty. An empty list makes a
// box that is filled later.
QComboBox* AddCombo(QWidget* page, const char* name, std::initializer_list<const char*> items) {
  auto* combo = new QComboBox(page);
  combo->setObjectName(name);
  for (const char* item : items) combo->addItem(QString::fromUtf8(item));
  return combo;
}

QLabel* Label(QWidget* page, const char* name, const char* caption) {
  auto* label = new QLabel(QString::fromUtf8(caption), page);
  label->setObjectName(name);
  return label;
}

void FillLanguages(QComboBox* combo) {
  // The items carry names alone. LanguageCodeOf and SelectLanguage look the code up through the
  // name, so the texts must stay those of the DVD language table.
  std::vector<TDvdLanguageName> names;
  FillDvdLanguageNames(names, true);
  for (const auto& name : names) combo->addItem(name.name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Chapter spins

QString TChapterSpin::SecondsToText(int seconds) {
  const int ofDay = seconds % 86400;  // as a time of day: a day or more wraps
  // Minutes aren't split into hours: 5430 seconds give "90:30", and 86415 seconds wrap to "00:15".
  return QString::fromStdString(Format("%.2d%s%.2d", ofDay / 60, ":", ofDay % 60));
}

std::optional<int> TChapterSpin::TextToSeconds(const QString& text, int minimum) {
  // A part that isn't a whole number counts as 0, so ":20" is 20 seconds.
  auto number = [](const QString& part) {
    bool ok = false;
    const int value = part.trimmed().toInt(&ok);
    return ok ? value : 0;
  };
  const qsizetype colon = text.indexOf(':');
  // Text without a colon is minutes: "5" gives 300 and "1:30" gives 90. The sum is made in 64 bits
  // because 40000000 minutes are 2400000000 seconds, more than an int holds; the range test below
  // then refuses it.
  const int64_t seconds = colon >= 0 ? int64_t(number(text.left(colon))) * 60 + number(text.mid(colon + 1))
                                     : int64_t(number(text)) * 60;
  if (seconds < minimum || seconds > INT32_MAX) return std::nullopt;
  return static_cast<int>(seconds);
}

QString TChapterSpin::textFromValue(int value) const { return SecondsToText(value); }

// Text that can't be used leaves the spin at its present value.
int TChapterSpin::valueFromText(const QString& text) const { return TextToSeconds(text, minimum()).value_or(value()); }

QValidator::State TChapterSpin::validate(QString& text, int&) const {
  // Refused text is Intermediate and not Invalid, since Invalid would block the keystroke. With a
  // minimum of 15 seconds, the "0" typed on the way to "0:15" is below the limit but has to be let
  // in.
  return TextToSeconds(text, minimum()) ? QValidator::Acceptable : QValidator::Intermediate;
}

// ---------------------------------------------------------------------------------------------
// Building

TFrm_Options::TFrm_Options(QWidget* parent, THost host) : QDialog(parent), m_host(std::move(host)) {
  setObjectName("Frm_Options");
  setWindowTitle("Options");
  setModal(true);
  // Tr reads from this store, so it has to exist before a picker or question asks for a text.
  Ts_Options = new TTextStorageComponent(this, "Ts_Options", OptionsTexts());
  auto* layout = new QVBoxLayout(this);
  // AddPage puts its pages into this widget, so it is made before the first Build call.
  PgCtrl_settings = new QTabWidget(this);
  PgCtrl_settings->setObjectName("PgCtrl_settings");
  // Every page's tab is seen at once: the dialog is as wide as its tab row, in any language.
  PgCtrl_settings->setUsesScrollButtons(false);
  PgCtrl_settings->setElideMode(Qt::ElideNone);
  layout->addWidget(PgCtrl_settings, 1);

  // The order of these calls is the order of the tabs, and the page number given to Execute counts
  // along it: General is 0, Language is 1, Chapters is 2. A page put in between shifts the numbers
  // callers use.
  BuildGeneral();
  QWidget* language = AddPage("Pg_Language", "Language");
  Language_Choice = new TLanguageChoice(language);
  Language_Choice->setObjectName("Language_Choice");
  (new QVBoxLayout(language))->addWidget(Language_Choice);
  if (m_host.Languages != nullptr) Language_Choice->SetLanguageList(m_host.Languages);
  BuildChapters();
  BuildMenu();
  BuildTvFormat();
  BuildBurning();
  BuildSubtitles();
  BuildAudio();
  BuildEncoding();

  auto* buttons = new QHBoxLayout;
  BtReset = new QPushButton("Reset to defaults", this);
  BtReset->setObjectName("BtReset");
  BtOk = new QPushButton("OK", this);
  BtOk->setObjectName("BtOk");
  BtOk->setDefault(true);
  BtCancel = new QPushButton("Cancel", this);
  BtCancel->setObjectName("BtCancel");
  buttons->addWidget(BtReset);
  buttons->addStretch(1);
  buttons->addWidget(BtOk);
  buttons->addWidget(BtCancel);
  layout->addLayout(buttons);
  // OK goes through the folder check, which may keep the dialog open. Cancel rejects straight
  // away, and Execute then doesn't read the form.
  connect(BtOk, &QPushButton::clicked, this, [this] { OkClicked(); });
  connect(BtCancel, &QPushButton::clicked, this, [this] { reject(); });
  connect(BtReset, &QPushButton::clicked, this, [this] { ResetClicked(); });

  // The default versions of the replaceable steps. A picker that is cancelled returns no value, or
  // false for the font, and the callers then leave the old choice alone.
  ShowModal = [](TFrm_Options& dialog) { return dialog.exec(); };
  ChooseFolder = [this](const std::string& start) -> std::optional<std::string> {
    TBrowseFolder picker;
    picker.Flags = TBrowseFolder::BF_EDITBOX | TBrowseFolder::BF_NEWDIALOGSTYLE | TBrowseFolder::BF_RETURNONLYFSDIRS |
                   TBrowseFolder::BF_STATUSTEXT | TBrowseFolder::BF_USENEWUI;
    picker.SetCaption(Tr("Select folder"));
    picker.Title = Tr("Please select the working folder:");
    picker.SetPath(start);
    if (!picker.Execute()) return std::nullopt;
    return picker.Path();
  };
  ChoosePicture = [this](const std::string& current) -> std::optional<std::string> {
    const QString name = QFileDialog::getOpenFileName(this, QString(), QString::fromStdString(current),
                                                      "Pictures (*.jpg *.jpeg *.png *.bmp);;All files (*)");
    if (name.isEmpty()) return std::nullopt;
    return name.toStdString();
  };
  ChooseFont = [this](TFontSpec& font) { return TfrmFont(this).Execute(font); };
  ChooseColor = [this](uint32_t color) -> std::optional<uint32_t> {
    const QColor chosen = QColorDialog::getColor(ColourOf(color), this);
    // A cancelled colour dialog returns an invalid colour, which must not be packed as if it were
    // a choice.
    if (!chosen.isValid()) return std::nullopt;
    return ColorRefOf(chosen);
  };
}

TFrm_Options::~TFrm_Options() = default;

std::string TFrm_Options::Tr(const char* text) const { return Ts_Options->Store.Translate(text); }

QWidget* TFrm_Options::AddPage(const char* name, const char* caption) {
  // Made without a parent because addTab takes the page over, and the tab widget then owns it.
  auto* page = new QWidget;
  page->setObjectName(name);
  PgCtrl_settings->addTab(page, caption);
  return page;
}

void TFrm_Options::BuildGeneral() {
  QWidget* page = AddPage("Pg_General", "General");
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Label(page, "LbWorkingFolder", "Working Folder:"));
  auto* folderRow = new QHBoxLayout;
  Gen_WorkingFolder = new QLineEdit(page);
  Gen_WorkingFolder->setObjectName("Gen_WorkingFolder");
  BtWorkingFolder = new QPushButton("...", page);
  BtWorkingFolder->setObjectName("BtWorkingFolder");
  BtWorkingFolder->setFixedWidth(32);
  folderRow->addWidget(Gen_WorkingFolder, 1);
  folderRow->addWidget(BtWorkingFolder);
  layout->addLayout(folderRow);
  connect(BtWorkingFolder, &QPushButton::clicked, this, [this] { BrowseWorkingFolder(); });
  AddCheck(page, layout, "Gen_CheckForUpdate", "Check internet for updates regularly");
  AddCheck(page, layout, "Gen_BypassPromptForUpdateDialog", "Do not prompt for updates");
  AddCheck(page, layout, "Gen_FlipPreview", "Flip preview");
  layout->addWidget(Label(page, "LbTheme", "Theme"));
  Gen_Theme = new QListWidget(page);
  Gen_Theme->setObjectName("Gen_Theme");
  layout->addWidget(Gen_Theme, 1);
  // A theme is tried out on the click itself, before OK. itemClicked comes from the mouse and not
  // from setCurrentItem, so filling the list in FillThemes doesn't apply a theme.
  connect(Gen_Theme, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    if (m_host.ApplyTheme) m_host.ApplyTheme(item->text().toStdString());
  });
}

void TFrm_Options::BuildChapters() {
  QWidget* page = AddPage("Pg_Chapters", "Chapters");
  auto* layout = new QGridLayout(page);
  auto* every = new QCheckBox("Insert Chapter every", page);
  every->setObjectName("chap_autoinsertchapter");
  sp_chap_duration = new TChapterSpin(page);
  sp_chap_duration->setObjectName("sp_chap_duration");
  // The spins hold seconds, while the settings hold milliseconds. This minimum is also the one
  // TextToSeconds tests typed text against, so "0:10" isn't accepted here but is in the second
  // spin, which starts at 0.
  sp_chap_duration->setRange(15, INT32_MAX);
  sp_chap_duration->setSingleStep(15);
  sp_chap_duration->setValue(15);
  auto* longer = new QCheckBox("For videos longer than", page);
  longer->setObjectName("Chap_dont_insert_in_small_segments");
  sp_min_chap_duration = new TChapterSpin(page);
  sp_min_chap_duration->setObjectName("sp_min_chap_duration");
  sp_min_chap_duration->setRange(0, INT32_MAX);
  sp_min_chap_duration->setSingleStep(15);
  layout->addWidget(every, 0, 0);
  layout->addWidget(sp_chap_duration, 0, 1);
  layout->addWidget(Label(page, "LbChapUnit", "M:S"), 0, 2);
  layout->addWidget(longer, 1, 0);
  layout->addWidget(sp_min_chap_duration, 1, 1);
  layout->addWidget(Label(page, "LbMinChapUnit", "M:S"), 1, 2);
  layout->setRowStretch(2, 1);
}

QToolButton* TFrm_Options::AddFontMenu(QWidget* page, const char* caption, int which) {
  // Named, so that the language packs reach the button and its entries.
  static const char* const kNames[] = {"MenuTitleFont", "MenuItemsFont", "SttDefaultFont"};
  // The slot number picks the name stem, so slot 0 gives "BtMenuTitleFont" and
  // "MnuMenuTitleFontChange". Renaming a stem cuts the texts off from the language packs.
  const QString name = QString::fromLatin1(kNames[which]);
  auto* button = new QToolButton(page);
  button->setObjectName("Bt" + name);
  button->setText(caption);
  button->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(button);
  menu->setObjectName("Pm" + name);
  ChangeFontActions[which] = menu->addAction("Change font");
  ChangeFontActions[which]->setObjectName("Mnu" + name + "Change");
  ChangeColorActions[which] = menu->addAction("Change color");
  ChangeColorActions[which]->setObjectName("Mnu" + name + "Color");
  button->setMenu(menu);
  connect(ChangeFontActions[which], &QAction::triggered, this, [this, which] { ChangeFont(which); });
  connect(ChangeColorActions[which], &QAction::triggered, this, [this, which] { ChangeColour(which); });
  FontButtons[which] = button;
  // Has to come after the colour action is stored, because the icon and the indent are put on that
  // action.
  ShowFontColour(which);
  return button;
}

void TFrm_Options::BuildMenu() {
  QWidget* page = AddPage("Pg_Authoring", "Menu");
  auto* layout = new QVBoxLayout(page);
  AddCheck(page, layout, "Auth_Loop_Playback", "Loop playback");
  AddCheck(page, layout, "Auth_Auto_Start", "Auto-start playback");
  Auth_Integrate_Menu = AddCheck(page, layout, "Auth_Integrate_Menu", "Include Menu");
  AddCheck(page, layout, "Auth_Sequential_Playback", "Sequential Playback");
  auto* form = new QFormLayout;
  auto* title = new QLineEdit(page);
  title->setObjectName("Menu_Default_title");
  form->addRow(Label(page, "LbDefaultTitle", "Default title"), title);
  auto* backgroundRow = new QHBoxLayout;
  Menu_Default_Background = new QLineEdit(page);
  Menu_Default_Background->setObjectName("Menu_Default_Background");
  auto* browse = new QPushButton("...", page);
  browse->setObjectName("BtBackground");
  browse->setFixedWidth(32);
  backgroundRow->addWidget(Menu_Default_Background, 1);
  backgroundRow->addWidget(browse);
  form->addRow(Label(page, "LbDefaultBackground", "Default background"), backgroundRow);
  connect(browse, &QPushButton::clicked, this, [this] { BrowseBackground(); });
  Menu_Entries_Per_Pages = new QSpinBox(page);
  Menu_Entries_Per_Pages->setObjectName("Menu_Entries_Per_Pages");
  Menu_Entries_Per_Pages->setRange(1, 10);
  Menu_Entries_Per_Pages->setValue(4);
  form->addRow(Label(page, "LbEntriesPerPage", "Max entries per page"), Menu_Entries_Per_Pages);
  auto* fonts = new QHBoxLayout;
  fonts->addWidget(AddFontMenu(page, "Title", kMenuTitleFont));
  fonts->addWidget(AddFontMenu(page, "Items", kMenuFont));
  fonts->addStretch(1);
  form->addRow(Label(page, "LbMenuFonts", "Fonts"), fonts);
  layout->addLayout(form);
  layout->addStretch(1);
  // With a menu open, this box and the entries spin change it immediately, without waiting for OK.
  // The m_loading test stops a load of the settings from overwriting the menu's own values.
  connect(Auth_Integrate_Menu, &QCheckBox::toggled, this, [this](bool on) {
    if (!m_loading && m_menu != nullptr) m_menu->set_present(on);
  });
  connect(Menu_Entries_Per_Pages, &QSpinBox::valueChanged, this, [this](int value) {
    if (!m_loading && m_menu != nullptr) m_menu->set_entries_per_pages(value);
  });
}

void TFrm_Options::BuildTvFormat() {
  QWidget* page = AddPage("Pg_TvFormat", "TV Format");
  auto* form = new QFormLayout(page);
  // No member keeps these two boxes, so their object names are the way to reach them after this
  // call.
  form->addRow(Label(page, "LbVideoStandard", "Video Standard"),
               AddCombo(page, "TvFmt_video_standard", {"Automatic", "PAL (Europe)", "NTSC (US, Asia)"}));
  form->addRow(Label(page, "LbTvScreen", "TV Screen"),
               AddCombo(page, "TvFmt_tv_screen", {"Automatic", "4:3 (Fullscreen)", "16:9 (Widescreen)"}));
}

void TFrm_Options::BuildBurning() {
  QWidget* page = AddPage("PG_Burning", "Burning");
  auto* layout = new QVBoxLayout(page);
  AddCheck(page, layout, "Burn_On_Dvd", "Burn result to DVD");
  AddCheck(page, layout, "Burn_Delete_Files", "Delete folder after successful burn");
  AddCheck(page, layout, "Burn_Send_Stats", "Send burn statistics to ORV online database");
  AddCheck(page, layout, "Burn_AddOriginalFilesToDvd", "Add original files to DVD (if possible)");
  AddCheck(page, layout, "Burn_Dont_Eject_At_Completion", "Do not eject media when burn is complete");
  AddCheck(page, layout, "Burn_Prefer_SAO_Mode", "Prefer SAO burning mode for DVD-R")
      ->setToolTip("Check this if DVD-R burn fails very often");
  auto* form = new QFormLayout;
  // Stays empty until Execute asks the engine for its writers.
  dvd_writers_list = AddCombo(page, "dvd_writers_list", {});
  // The text of the chosen item is itself the stored speed, so a reworded item no longer matches
  // what was saved. "Max" is first because an unknown speed falls back to the first item.
  dvd_speed_list = AddCombo(page, "dvd_speed_list", {"Max", "16x", "12x", "10x", "8x", "6x", "4x", "2.4x", "2x", "1x"});
  dvd_speed_list->setToolTip("Writing speed ");
  form->addRow(Label(page, "LbWriter", "Writer"), dvd_writers_list);
  form->addRow(Label(page, "LbSpeed", "Speed"), dvd_speed_list);
  layout->addLayout(form);
  layout->addStretch(1);
}

void TFrm_Options::BuildSubtitles() {
  QWidget* page = AddPage("Pg_Subtitles", "Subtitles");
  auto* layout = new QVBoxLayout(page);
  AddCheck(page, layout, "stt_auto_select_on_dvd", "Auto-select DVD player's default subtitle");
  auto* form = new QFormLayout;
  cb_stt_language = AddCombo(page, "cb_stt_language", {});
  // Filled while building, before a load can happen, because SelectLanguage does nothing on an
  // empty box.
  FillLanguages(cb_stt_language);
  form->addRow(Label(page, "LbSttLanguage", "Default language"), cb_stt_language);
  sp_stt_relative_position = new QSpinBox(page);
  sp_stt_relative_position->setObjectName("sp_stt_relative_position");
  sp_stt_relative_position->setRange(0, 100);
  sp_stt_relative_position->setValue(90);
  form->addRow(Label(page, "LbSttPosition", "Relative position of the subtitle text bottom"), sp_stt_relative_position);
  form->addRow(Label(page, "LbSttFont", "Font"), AddFontMenu(page, "Default font", kSubtitleFont));
  layout->addLayout(form);
  layout->addStretch(1);
}

void TFrm_Options::BuildAudio() {
  QWidget* page = AddPage("Pg_Audio", "Audio");
  auto* layout = new QVBoxLayout(page);
  AddCheck(page, layout, "aud_auto_select_on_dvd", "Auto-select DVD player's default audio");
  auto* form = new QFormLayout;
  cb_aud_language = AddCombo(page, "cb_aud_language", {});
  FillLanguages(cb_aud_language);
  form->addRow(Label(page, "LbAudLanguage", "Default language"), cb_aud_language);
  form->addRow(Label(page, "LbAudFormat", "Audio format"),
               AddCombo(page, "aud_format",
                        {"Automatic", "AC-3 (up to 6 Ch.)", "MPEG (up to 2 Ch.)", "PCM (lossless, up to 6 Ch.)"}));
  layout->addLayout(form);
  layout->addStretch(1);
}

void TFrm_Options::BuildEncoding() {
  QWidget* page = AddPage("Pg_Encoding", "Encoding");
  auto* layout = new QVBoxLayout(page);
  auto* form = new QFormLayout;
  CbTargetSize = AddCombo(page, "CbTargetSize", {kTargetSizeItems[0], kTargetSizeItems[1], kTargetSizeItems[2]});
  CbTargetSize->setEditable(true);
  // Enter in the edit field would otherwise add the typed size as a new item, while the code
  // counts on indexes 0 to 2 meaning the two discs and the typed size.
  CbTargetSize->setInsertPolicy(QComboBox::NoInsert);
  // activated is raised by the user's choice and not by setCurrentIndex, so loading a value
  // doesn't trigger it. Picking the third item swaps its caption for a number that can be edited.
  connect(CbTargetSize, &QComboBox::activated, this, [this](int index) {
    if (index == 2) CbTargetSize->setEditText("4400");
  });
  // The index is stored as the priority, from 0 for Idle to 6 for TimeCritical, so the order is
  // part of the saved format.
  Cb_Conv_Priority = AddCombo(page, "Cb_Conv_Priority",
                              {"Idle", "Lowest", "Below normal", "Normal", "Above normal", "Highest", "TimeCritical"});
  cb_enc_quality = AddCombo(page, "cb_enc_quality",
                            {"High quality / Slow encoding", "Medium quality / encoding speed (Recommended)",
                             "Low quality / Fast encoding"});
  form->addRow(Label(page, "LbTargetSize", "Target size"), CbTargetSize);
  form->addRow(Label(page, "LbConvPriority", "Conversion priority"), Cb_Conv_Priority);
  form->addRow(Label(page, "LbEncQuality", "Encoding quality/speed"), cb_enc_quality);
  layout->addLayout(form);
  AddCheck(page, layout, "enc_Log_Engine_Messages", "Log engine messages");
  layout->addStretch(1);
}

bool TFrm_Options::event(QEvent* event) {
  // The base class goes first so that the layout has dealt with the request before the tab row is
  // measured.
  const bool handled = QDialog::event(event);
  // Tab captions change with the language, also while the dialog is open.
  if (event->type() == QEvent::LayoutRequest) GrowToTabRow();
  return handled;
}

void TFrm_Options::GrowToTabRow() {
  // The minimum the title sets replaces the layout's own, so the tab row is kept here: the dialog is
  // as wide as the whole row where the screen has room for it; on a narrower screen the row scrolls.
  const QMargins margins = layout()->contentsMargins();
  const int pane = 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, PgCtrl_settings);
  // The width the whole tab row asks for, plus the pane's frame on both sides and the layout's
  // margins.
  const int whole = PgCtrl_settings->tabBar()->sizeHint().width() + pane + margins.left() + margins.right();
  // With no screen known, the area is made exactly as wide as the row, so nothing scrolls and the
  // full width is used.
  const QRect area = screen() != nullptr ? screen()->availableGeometry() : QRect(0, 0, whole, height());
  // With a row of 900 and a screen 800 wide, scroll buttons come on and the dialog takes 800. With
  // a screen of 1920 it takes 900 and needs no buttons.
  PgCtrl_settings->setUsesScrollButtons(whole > area.width());
  const int needed = std::min(whole, area.width());
  // The minimum is raised but not lowered, so going back to a language with shorter captions
  // leaves the dialog as wide as it was.
  if (minimumWidth() < needed) setMinimumWidth(needed);
  if (width() < needed) resize(needed, height());
  // Growing goes to the right and may run off the screen, so the window is pulled back. QRect's
  // right is the last pixel inside: with pixels 0 to 1919 and a frame 1000 wide, the left edge
  // goes to 920. The left edge of the area is the limit.
  if (isVisible() && frameGeometry().right() > area.right())
    move(std::max(area.left(), area.right() + 1 - frameGeometry().width()), y());
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

bool TFrm_Options::Execute(TMovranaSettings& settings, TAbstractKroEngine* engine, int page, TMenuStorage* menu) {
  // Both pointers are borrowed for this call and cleared at its end. Code that runs outside
  // Execute finds them null and does nothing with them.
  m_settings = &settings;
  m_menu = menu;
  // A number outside the tabs, such as -1, leaves the current tab showing.
  if (page >= 0 && page < PgCtrl_settings->count()) PgCtrl_settings->setCurrentIndex(page);
  // The writers have to be listed before the settings are loaded, because WriteProperty picks the
  // stored writer from this list. Without an engine the list is empty and disabled.
  dvd_writers_list->clear();
  dvd_writers_list->setEnabled(engine != nullptr);
  if (engine != nullptr) {
    TKroList writers;
    engine->ListWriters(writers);
    // The writer's own number travels as item data and is what burn_writer stores, not the
    // position in the list.
    for (const auto& writer : writers) dvd_writers_list->addItem(QString::fromStdString(writer.Text), writer.Object);
  }
  FillThemes();
  // Raised around the load alone, so the user's own changes afterwards do reach the menu.
  m_loading = true;
  settings.ToOptionsForm(*this);
  m_loading = false;
  GrowToTabRow();
  FitWindowToTitle(*this);
  const bool accepted = ShowModal(*this) == QDialog::Accepted;
  if (accepted) {
    settings.FromOptionsForm(*this);
    // A SaveSettings function, when one is set, takes the place of the plain save.
    if (SaveSettings) SaveSettings();
    else settings.Save();
  }
  m_settings = nullptr;
  m_menu = nullptr;
  return accepted;
}

void TFrm_Options::FillThemes() {
  Gen_Theme->clear();
  if (m_host.ThemeNames)
    for (const std::string& name : m_host.ThemeNames()) Gen_Theme->addItem(QString::fromStdString(name));
  const std::string current = m_host.CurrentTheme ? m_host.CurrentTheme() : std::string();
  // The whole name is compared without regard to case. A current theme that isn't in the list
  // leaves nothing selected.
  const auto found = Gen_Theme->findItems(QString::fromStdString(current), Qt::MatchFixedString);
  if (!found.isEmpty()) Gen_Theme->setCurrentItem(found.front());
}

void TFrm_Options::OkClicked() {
  // Trailing slashes are dropped, so "/home/dvd//" becomes "/home/dvd", but a lone "/" is kept as
  // the root.
  QString folder = Gen_WorkingFolder->text();
  while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
  Gen_WorkingFolder->setText(folder);
  if (QFileInfo(folder).isDir()) {
    accept();
    return;
  }
  // The folder isn't made here; a yes just accepts the dialog. A no leaves it open with the text
  // still there, and without Prompts the path is accepted unasked.
  const std::string question = Format(Tr("The folder \"%s\" doesn't exist."), folder.toStdString()) + "\n" +
                               Tr("If you continue, this folder will be created.") + "\n" + Tr("Are you sure?");
  if (m_host.Prompts == nullptr ||
      m_host.Prompts->AskYesNo(this, Tr("Creating folder"), question, IUserPrompts::TIcon::Question))
    accept();
}

void TFrm_Options::ResetClicked() {
  // There are settings to reset only while Execute is running.
  if (m_settings == nullptr) return;
  if (m_host.Prompts != nullptr &&
      !m_host.Prompts->AskYesNo(this, "Movrana",
                                Tr("This will reset all settings to their default values. Do you want to continue?"),
                                IUserPrompts::TIcon::Question))
    return;
  // The defaults go into the settings object first and are then loaded into the form like at
  // opening, with m_loading set so that they don't change the open menu.
  m_settings->LoadDefaults();
  m_loading = true;
  m_settings->ToOptionsForm(*this);
  m_loading = false;
  // Selecting a theme from code raises no itemClicked, so the selected one has to be applied by
  // hand.
  if (m_host.ApplyTheme && Gen_Theme->currentItem() != nullptr)
    m_host.ApplyTheme(Gen_Theme->currentItem()->text().toStdString());
}

void TFrm_Options::BrowseWorkingFolder() {
  const QString current = Gen_WorkingFolder->text();
  // A path that isn't an existing folder would be no use as a starting point, so the picker gets
  // an empty one. Cancelling keeps the field's text.
  const std::string start = QFileInfo(current).isDir() ? current.toStdString() : std::string();
  if (auto chosen = ChooseFolder(start)) Gen_WorkingFolder->setText(QString::fromStdString(*chosen));
}

void TFrm_Options::BrowseBackground() {
  const QString current = Menu_Default_Background->text();
  // Same rule as for the working folder, but the path has to be an existing file.
  const std::string start = QFileInfo(current).isFile() ? current.toStdString() : std::string();
  if (auto chosen = ChoosePicture(start)) Menu_Default_Background->setText(QString::fromStdString(*chosen));
}

// ---------------------------------------------------------------------------------------------
// Fonts

void TFrm_Options::ShowFontColour(int which) {
  QAction* colour = ChangeColorActions[which];
  colour->setIcon(ColourBar(m_fonts[which].Color, palette()));
  // The indent is stripped before it is put back. This runs again after font and colour changes,
  // and the caption would otherwise grow by seven spaces with each call.
  const QString caption = colour->text().trimmed();
  colour->setText(QString(7, ' ') + caption);
}

void TFrm_Options::ChangeFont(int which) {
  // The picker works on a copy, so a cancelled choice leaves the slot as it was.
  TFontSpec font = m_fonts[which];
  if (!ChooseFont || !ChooseFont(font)) return;
  m_fonts[which] = font;
  ShowFontColour(which);
}

void TFrm_Options::ChangeColour(int which) {
  if (!ChooseColor) return;
  if (auto chosen = ChooseColor(m_fonts[which].Color)) {
    // The colour is part of the font's own record, so the other attributes stay untouched.
    m_fonts[which].Color = *chosen;
    ShowFontColour(which);
  }
}

// ---------------------------------------------------------------------------------------------
// The dialog's own properties

void TFrm_Options::LanguageSwitched() {
  // The target size's items are left out of the packs (a pack would empty a typed size): they take
  // the store's translations, and a size the user typed stays as it is.
  QString shown = CbTargetSize->currentText();
  for (int i = 0; i < CbTargetSize->count() && i < int(std::size(kTargetSizeItems)); ++i) {
    const QString translated = QString::fromStdString(Tr(kTargetSizeItems[i]));
    // Compared before the item is renamed, since the old caption is gone afterwards. A shown
    // "DVD-5 (4400 MB)" thus becomes its translation, while "5000 MB" matches no item and stays.
    if (shown == CbTargetSize->itemText(i)) shown = translated;
    CbTargetSize->setItemText(i, translated);
  }
  // Renaming the current item can change the edit field as well, so the remembered text is put
  // back last.
  CbTargetSize->setEditText(shown);
}

int TFrm_Options::TargetSizeOfText(const QString& text) const {
  // The captions are tested before digits are looked for. Read as a number, "DVD-5 (4400 MB)"
  // would stop at the bracket with 5 and be clamped to 330.
  if (text == CbTargetSize->itemText(0)) return kDvd5Size;
  if (text == CbTargetSize->itemText(1)) return kDvd9Size;
  if (text == CbTargetSize->itemText(2)) return kDvd5Size;
  int64_t value = 0;
  bool digits = false;
  // Takes the first run of digits and skips what stands before it. Spaces inside the number are
  // passed over, so "5000 MB" gives 5000 and "4 700" gives 4700.
  for (QChar c : text) {
    if (c.isDigit()) {
      // The value stops growing at INT32_MAX, so a very long number can't overflow and simply ends
      // at the upper limit below.
      value = std::min<int64_t>(value * 10 + c.digitValue(), INT32_MAX);
      digits = true;
    } else if (c != ' ' && digits) {
      break;
    }
  }
  // Text without a digit, including an empty field, counts as the smaller disc.
  if (!digits) return kDvd5Size;
  return static_cast<int>(std::clamp<int64_t>(value, kMinTargetSize, kMaxTargetSize));
}

namespace {

std::string LanguageCodeOf(const QComboBox* combo) {
  if (combo->count() == 0) return {};
  // With nothing selected the first language counts. A name that isn't in the table gives an empty
  // code.
  const QString name = combo->currentIndex() >= 0 ? combo->currentText() : combo->itemText(0);
  const TDvdLanguage* language = FindDvdLanguageByName(name);
  return language != nullptr ? language->code : std::string();
}

void SelectLanguage(QComboBox* combo, const std::string& code) {
  if (combo->count() == 0) return;
  const TDvdLanguage& language = FindDvdLanguageByCode(code);
  // findText gives -1 for a name the box doesn't have, and the first item is then selected.
  combo->setCurrentIndex(std::max(0, combo->findText(QString::fromUtf8(language.name), Qt::MatchFixedString)));
}

}  // namespace

bool TFrm_Options::ReadProperty(std::string_view name, TMovranaSettings::TValue& value) {
  // Names are matched without regard to case. The view is copied to a string first because
  // strcasecmp needs a terminating zero, which a string_view doesn't promise.
  auto is = [name](const char* property) { return strcasecmp(std::string(name).c_str(), property) == 0; };
  if (is("burn_writer")) {
    // With no selection the first writer counts, and an empty list stores 0.
    const int index = dvd_writers_list->currentIndex() >= 0 ? dvd_writers_list->currentIndex() : 0;
    value = int64_t(dvd_writers_list->count() == 0 ? 0 : dvd_writers_list->itemData(index).toInt());
  } else if (is("burn_speed")) {
    const int index = std::max(0, dvd_speed_list->currentIndex());
    value = dvd_speed_list->itemText(index).toStdString();
  } else if (is("Enc_target_size")) {
    value = int64_t(TargetSizeOfText(CbTargetSize->currentText()));
  } else if (is("Enc_video_qmin")) {
    const int index = cb_enc_quality->currentIndex();
    // Positions 0, 1 and 2 become 1, 2 and 3. No selection is index -1 and falls to the middle
    // value, 2. WriteProperty holds the reverse mapping.
    value = int64_t(index == 0 ? 1 : index == 2 ? 3 : 2);
  } else if (is("Enc_Conversion_priority")) {
    value = int64_t(Cb_Conv_Priority->currentIndex());
  } else if (is("Aud_default_language")) {
    value = LanguageCodeOf(cb_aud_language);
  } else if (is("Stt_default_language")) {
    value = LanguageCodeOf(cb_stt_language);
  } else if (is("Chap_Duration_Ms")) {
    // Widened before multiplying: the spin goes up to 2147483647 seconds, whose milliseconds don't
    // fit an int.
    value = int64_t(sp_chap_duration->value()) * 1000;
  } else if (is("Chap_Minimum_Segment_Duration_Ms")) {
    value = int64_t(sp_min_chap_duration->value()) * 1000;
  } else if (is("Stt_relative_position")) {
    value = int64_t(sp_stt_relative_position->value());
  } else {
    for (int which = 0; which < 3; ++which) {
      if (!is(kFontProperties[which])) continue;
      value = m_fonts[which];
      return true;
    }
    // False tells the caller that this dialog has no special handling for the name.
    return false;
  }
  return true;
}

bool TFrm_Options::WriteProperty(std::string_view name, const TMovranaSettings::TValue& value) {
  auto is = [name](const char* property) { return strcasecmp(std::string(name).c_str(), property) == 0; };
  // At most one of these is set, and a branch needs both its name and the right type. A known name
  // with the wrong type drops through to the end and returns false, leaving the control unchanged.
  const auto* number = std::get_if<int64_t>(&value);
  const auto* text = std::get_if<std::string>(&value);
  if (is("burn_writer") && number != nullptr) {
    // The first writer is the fallback when the stored one isn't found, and -1 selects nothing
    // when the list is empty.
    int found = dvd_writers_list->count() > 0 ? 0 : -1;
    for (int i = 0; i < dvd_writers_list->count(); ++i) {
      if (std::toupper(dvd_writers_list->itemData(i).toInt()) != std::toupper(static_cast<int>(*number))) continue;
      found = i;
      break;
    }
    dvd_writers_list->setCurrentIndex(found);
  } else if (is("burn_speed") && text != nullptr) {
    dvd_speed_list->setCurrentIndex(std::max(0, dvd_speed_list->findText(QString::fromStdString(*text))));
  } else if (is("Enc_target_size") && number != nullptr) {
    const int size = static_cast<int>(std::clamp<int64_t>(*number, kMinTargetSize, kMaxTargetSize));
    if (size == kDvd5Size || size == kDvd9Size) {
      CbTargetSize->setCurrentIndex(size == kDvd5Size ? 0 : 1);
      // Set by hand because setCurrentIndex does nothing when the index is already right, and a
      // size typed earlier would stay in the field.
      CbTargetSize->setEditText(CbTargetSize->itemText(CbTargetSize->currentIndex()));
    } else {
      // No item stands for another size, so the selection is cleared and the number is written as
      // text. A stored 5000 shows as "5000 MB", which TargetSizeOfText reads back as 5000.
      CbTargetSize->setCurrentIndex(-1);
      CbTargetSize->setEditText(QString::fromStdString(Ts_Options->Store.Fmt("%d MB", size)));
    }
  } else if (is("Enc_video_qmin") && number != nullptr) {
    // The reverse of ReadProperty: 1 selects the first item, 3 the third, and other values the
    // middle one.
    cb_enc_quality->setCurrentIndex(*number == 1 ? 0 : *number == 3 ? 2 : 1);
  } else if (is("Enc_Conversion_priority") && number != nullptr) {
    Cb_Conv_Priority->setCurrentIndex(static_cast<int>(*number));
  } else if (is("Aud_default_language") && text != nullptr) {
    SelectLanguage(cb_aud_language, *text);
  } else if (is("Stt_default_language") && text != nullptr) {
    SelectLanguage(cb_stt_language, *text);
  } else if (is("Chap_Duration_Ms") && number != nullptr) {
    // Part seconds are dropped, so 90500 ms become 90 seconds. The cap comes before the cast to
    // int, and the spin itself raises values below its minimum of 15.
    sp_chap_duration->setValue(static_cast<int>(std::min<int64_t>(*number / 1000, INT32_MAX)));
  } else if (is("Chap_Minimum_Segment_Duration_Ms") && number != nullptr) {
    sp_min_chap_duration->setValue(static_cast<int>(std::min<int64_t>(*number / 1000, INT32_MAX)));
  } else if (is("Stt_relative_position") && number != nullptr) {
    sp_stt_relative_position->setValue(static_cast<int>(*number));
  } else {
    for (int which = 0; which < 3; ++which) {
      // A font name whose value isn't a font is passed over, so the slot keeps its font and the
      // call returns false.
      if (!is(kFontProperties[which]) || !std::holds_alternative<TFontSpec>(value)) continue;
      m_fonts[which] = std::get<TFontSpec>(value);
      // Redraws the colour action's icon, which would otherwise go on showing the previous font's
      // colour.
      ShowFontColour(which);
      return true;
    }
    return false;
  }
  return true;
}
