#pragma once
// The program's 40 user settings with their defaults, stored in the machine scope of the registry
// store under "Software\orv\Movrana\settings", one value per setting named as the setting.

#include "Common/U_LogConsts.h"
#include "app/settings/U_dvd_auth_enum.h"

#include <cstdint>

class TRegistryKey;
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A font as the settings keep it: family, size in points, style and colour (00BBGGRR).
struct TFontSpec {
  enum : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
  std::string Family = "Arial";
  int32_t Size = 10;
  uint8_t Style = 0;
  uint32_t Color = 0x00FFFFFF;
  bool operator==(const TFontSpec&) const = default;
};

class QWidget;

// The options dialog as the settings see it: its controls, found by name below the form, and its own
// properties for the settings that no single control shows (fonts, languages, writer, speed, sizes).
class IOptionsForm {
public:
  virtual ~IOptionsForm() = default;
  virtual QWidget* Form() = 0;
  // False when the dialog has no property of that name.
  virtual bool ReadProperty(std::string_view name, std::variant<bool, int64_t, std::string, TFontSpec>& value) = 0;
  virtual bool WriteProperty(std::string_view name, const std::variant<bool, int64_t, std::string, TFontSpec>& value) = 0;
};

class TMovranaSettings : public TLoggingObject {
public:
  // `programFolder` holds the program's data (the default menu background lies below it).
  explicit TMovranaSettings(std::string programFolder);

  void LoadDefaults();
  // Reads every setting that is stored; a missing value keeps its current one. A value out of its
  // range is clamped with a warning; a value of the wrong kind, and a stored line that cannot be read
  // at all, are named in a warning and that setting takes its default. Raises EOrvError only when
  // the store itself cannot be read.
  void Load();
  // Raises EOrvError when the store cannot be written.
  void Save() const;

  static constexpr const char* kBaseKey = "Software\\orv\\Movrana";
  static constexpr const char* kPath = "settings";

  // The settings, in the order in which they are stored.
  std::string Gen_Workingfolder;
  bool Gen_CheckForUpdate = true;
  bool Gen_BypassPromptForUpdateDialog = false;
  std::string Gen_Theme;
  bool Gen_FlipPreview = false;
  bool Chap_AutoInsertChapter = true;
  bool Chap_dont_insert_in_small_segments = true;
  int64_t Chap_Duration_Ms() const { return m_chapDurationMs; }
  void SetChap_Duration_Ms(int64_t value);
  int64_t Chap_Minimum_Segment_Duration_Ms = 900000;
  bool Auth_Auto_Start = true;
  bool Auth_Integrate_Menu = true;
  bool Auth_Sequential_Playback = true;
  bool Auth_Loop_Playback = true;
  std::string Menu_Default_title;
  std::string Menu_Default_Background;
  int32_t Menu_Entries_Per_Pages() const { return m_entriesPerPage; }
  void SetMenu_Entries_Per_Pages(int32_t value);
  TFontSpec Menu_Title_Font;
  TFontSpec Menu_Font;
  e_video_standard TvFmt_Video_Standard = e_video_standard::vs_automatic;
  e_tv_screen TvFmt_TV_Screen = e_tv_screen::tvs_automatic;
  e_resize TvFmt_Resize = e_resize::r_automatic;
  bool Burn_On_Dvd = true;
  char Burn_Writer = 0;
  bool Burn_AddOriginalFilesToDvd = false;
  std::string Burn_Speed;
  bool Burn_delete_files = true;
  bool Burn_Send_Stats = true;
  bool Burn_Dont_Eject_At_Completion = false;
  bool Burn_Prefer_SAO_Mode = false;
  std::string Stt_default_language;
  TFontSpec Stt_Default_Font;
  uint8_t Stt_relative_position = 90;
  bool Stt_auto_select_on_dvd = false;
  std::string Aud_default_language;
  e_audio_format Aud_format = e_audio_format::af_automatic;
  bool Aud_auto_select_on_dvd = true;
  int32_t Enc_target_size = 4400;
  TThreadPriority Enc_Conversion_priority = TThreadPriority::tpNormal;
  int32_t Enc_video_qmin = 2;
  bool enc_Log_Engine_Messages = false;

  const std::string& ProgramFolder() const { return m_programFolder; }

  // Copies the settings into the options dialog and back, by the binding table below.
  void ToOptionsForm(IOptionsForm& dialog) const;
  void FromOptionsForm(IOptionsForm& dialog);
  // Adds the widget and everything below it by object name; returns how many were added.
  static int ListComponents(QWidget* component, std::vector<std::pair<std::string, QWidget*>>& list);

  // One setting as the table below sees it.
  using TValue = std::variant<bool, int64_t, std::string, TFontSpec>;
  enum class TKind : uint8_t { Text, Boolean, Int32, Int64, Byte, Character, Font, Enumeration };
  struct TEntry {
    const char* Name;
    TKind Kind;
    std::function<TValue(const TMovranaSettings&)> Get;
    std::function<void(TMovranaSettings&, const TValue&)> Set;
    // Allowed range of numbers (inclusive); the names of an enumeration, by ordinal.
    int64_t Min = INT64_MIN;
    int64_t Max = INT64_MAX;
    std::vector<const char*> Names = {};
  };
  // All 40 settings in stored order.
  static const std::vector<TEntry>& Table();

  // How a setting reaches the options dialog: through a dialog property of its own name, through the
  // control of the given name, or not at all.
  enum class TBinding : uint8_t { DialogProperty, Control, None };
  struct TBindingEntry {
    const char* Setting;
    TBinding Binding;
    const char* Control;
  };
  static const std::vector<TBindingEntry>& Bindings();

private:
  void WarnUnreadable(const TRegistryKey& key) const;
  // Nothing when the stored value is of the wrong kind or not one of the setting's names.
  std::optional<TValue> ReadValue(const TRegistryKey& key, const TEntry& entry) const;
  // Each stored attribute over `font`; an unreadable one takes its attribute of `defaults`.
  TFontSpec ReadFont(const TRegistryKey& fontKey, const TEntry& entry, TFontSpec font, const TFontSpec& defaults) const;

  std::string m_programFolder;
  int64_t m_chapDurationMs = 300000;
  int32_t m_entriesPerPage = 4;
};

// The two-letter code of the user's language in the DVD language table; empty when the language is
// not in the table.
std::string DefaultLanguageCode();
