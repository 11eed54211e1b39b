#pragma once
// The options dialog: nine pages over the program's settings, bound to them by name. It is made
// once and reused; each opening copies the settings in, OK copies them back and saves them. The
// theme list, "Include Menu" and the entries per page act at once.

#include "app/lang/C_TextStorage.h"
#include "app/services/D_ShellServices.h"
#include "app/settings/U_MovranaSettings.h"

#include <QDialog>
#include <QSpinBox>

#include <array>
#include <functional>
#include <optional>

class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QToolButton;
class TAbstractKroEngine;
class TLangList;
class TLanguageChoice;
class TMenuStorage;

// A spin of whole seconds shown and typed as minutes and seconds ("7" = 7 minutes, "7:30").
class TChapterSpin : public QSpinBox {
public:
  using QSpinBox::QSpinBox;
  static QString SecondsToText(int seconds);
  // Nothing when the text means less than `minimum` seconds.
  static std::optional<int> TextToSeconds(const QString& text, int minimum);

protected:
  QString textFromValue(int value) const override;
  int valueFromText(const QString& text) const override;
  QValidator::State validate(QString& text, int& pos) const override;
};

class TFrm_Options : public QDialog, public IOptionsForm {
  Q_OBJECT
public:
  struct THost {
    IUserPrompts* Prompts = nullptr;
    TLangList* Languages = nullptr;
    std::function<std::vector<std::string>()> ThemeNames;
    std::function<std::string()> CurrentTheme;
    std::function<void(const std::string&)> ApplyTheme;
  };
  TFrm_Options(QWidget* parent, THost host);
  ~TFrm_Options() override;

  // Opens on a page (-1: the page shown last); true when closed with OK, the settings then copied
  // back and saved (through SaveSettings when set).
  bool Execute(TMovranaSettings& settings, TAbstractKroEngine* engine, int page, TMenuStorage* menu);

  QWidget* Form() override { return this; }
  bool ReadProperty(std::string_view name, TMovranaSettings::TValue& value) override;
  bool WriteProperty(std::string_view name, const TMovranaSettings::TValue& value) override;

  // After a language switch: the texts the packs leave to the dialog's text store.
  void LanguageSwitched();

  // The target size a typed or chosen text gives, in megabytes.
  int TargetSizeOfText(const QString& text) const;

  // Replaceable for tests: how the dialog is shown and how its pickers ask.
  std::function<int(TFrm_Options&)> ShowModal;
  std::function<bool()> SaveSettings;
  std::function<std::optional<std::string>(const std::string& start)> ChooseFolder;
  std::function<std::optional<std::string>(const std::string& current)> ChoosePicture;
  std::function<bool(TFontSpec& font)> ChooseFont;
  std::function<std::optional<uint32_t>(uint32_t color)> ChooseColor;

  TTextStorageComponent* Ts_Options = nullptr;
  QTabWidget* PgCtrl_settings = nullptr;
  QLineEdit* Gen_WorkingFolder = nullptr;
  QPushButton* BtWorkingFolder = nullptr;
  QListWidget* Gen_Theme = nullptr;
  TLanguageChoice* Language_Choice = nullptr;
  TChapterSpin* sp_chap_duration = nullptr;
  TChapterSpin* sp_min_chap_duration = nullptr;
  QCheckBox* Auth_Integrate_Menu = nullptr;
  QLineEdit* Menu_Default_Background = nullptr;
  QSpinBox* Menu_Entries_Per_Pages = nullptr;
  QComboBox* dvd_writers_list = nullptr;
  QComboBox* dvd_speed_list = nullptr;
  QComboBox* cb_stt_language = nullptr;
  QSpinBox* sp_stt_relative_position = nullptr;
  QComboBox* cb_aud_language = nullptr;
  QComboBox* CbTargetSize = nullptr;
  QComboBox* Cb_Conv_Priority = nullptr;
  QComboBox* cb_enc_quality = nullptr;
  QPushButton* BtOk = nullptr;
  QPushButton* BtCancel = nullptr;
  QPushButton* BtReset = nullptr;
  // The font menus: menu title, menu items, subtitles; each with "Change font" and "Change color".
  std::array<QToolButton*, 3> FontButtons{};
  std::array<QAction*, 3> ChangeFontActions{};
  std::array<QAction*, 3> ChangeColorActions{};
  const TFontSpec& DialogFont(int which) const { return m_fonts[which]; }

protected:
  bool event(QEvent* event) override;

private:
  void GrowToTabRow();
  QWidget* AddPage(const char* name, const char* caption);
  void BuildGeneral();
  void BuildChapters();
  void BuildMenu();
  void BuildTvFormat();
  void BuildBurning();
  void BuildSubtitles();
  void BuildAudio();
  void BuildEncoding();
  QToolButton* AddFontMenu(QWidget* page, const char* caption, int which);
  void ShowFontColour(int which);
  void ChangeFont(int which);
  void ChangeColour(int which);
  void FillThemes();
  void BrowseWorkingFolder();
  void BrowseBackground();
  void OkClicked();
  void ResetClicked();
  std::string Tr(const char* text) const;

  THost m_host;
  TMovranaSettings* m_settings = nullptr;
  TMenuStorage* m_menu = nullptr;
  std::array<TFontSpec, 3> m_fonts{};
  bool m_loading = false;
};
