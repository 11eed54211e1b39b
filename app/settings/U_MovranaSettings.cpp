/*
 * Keeps the program's settings and moves them between three places: the object's fields, the
 * settings store and the options dialog. One table describes each setting by name, kind, range and
 * a pair of get and set functions, so that loading, saving and the dialog binding are loops over
 * that table rather than code per setting. Values travel as a variant whose type follows from the
 * kind. A second table, in the same order, ties each setting to a control or a property of the
 * dialog. Construction fills in the defaults, so Load only has to replace what the store holds.
 */
#include "app/settings/U_MovranaSettings.h"

#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "Common/Various_utils.h"
#include "IFO/files/U_DvdLanguages.h"
#include "platform/TRegistryStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>

#include <algorithm>
#include <cctype>
#include <optional>
#include <strings.h>

namespace {

using TEntry = TMovranaSettings::TEntry;
using TKind = TMovranaSettings::TKind;
using TValue = TMovranaSettings::TValue;

// The getter and setter capture just the member pointer and receive the object as an argument, so
// one entry serves every settings object. The setter expects the variant to hold the entry's own
// type; std::get throws on another.
TEntry BoolEntry(const char* name, bool TMovranaSettings::*member) {
  return {name, TKind::Boolean, [member](const TMovranaSettings& s) { return TValue(s.*member); },
          [member](TMovranaSettings& s, const TValue& v) { s.*member = std::get<bool>(v); }};
}

TEntry TextEntry(const char* name, std::string TMovranaSettings::*member) {
  return {name, TKind::Text, [member](const TMovranaSettings& s) { return TValue(s.*member); },
          [member](TMovranaSettings& s, const TValue& v) { s.*member = std::get<std::string>(v); }};
}

TEntry FontEntry(const char* name, TFontSpec TMovranaSettings::*member) {
  return {name, TKind::Font, [member](const TMovranaSettings& s) { return TValue(s.*member); },
          [member](TMovranaSettings& s, const TValue& v) { s.*member = std::get<TFontSpec>(v); }};
}

// The position of a name in the list is the enumerator's number, so the list must follow the
// enumeration's order without gaps. Three names give the range 0 to 2.
template <typename E>
TEntry EnumEntry(const char* name, E TMovranaSettings::*member, std::vector<const char*> names) {
  TEntry entry{name, TKind::Enumeration,
               [member](const TMovranaSettings& s) { return TValue(static_cast<int64_t>(s.*member)); },
               [member](TMovranaSettings& s, const TValue& v) { s.*member = static_cast<E>(std::get<int64_t>(v)); }};
  entry.Min = 0;
  entry.Max = static_cast<int64_t>(names.size()) - 1;
  entry.Names = std::move(names);
  return entry;
}

// Integers of every width travel as int64_t and are narrowed by the setter without a check, so a
// value must be brought into Min..Max before Set is called.
template <typename I>
TEntry IntEntry(const char* name, TKind kind, I TMovranaSettings::*member, int64_t min, int64_t max) {
  TEntry entry{name, kind, [member](const TMovranaSettings& s) { return TValue(static_cast<int64_t>(s.*member)); },
               [member](TMovranaSettings& s, const TValue& v) { s.*member = static_cast<I>(std::get<int64_t>(v)); }};
  entry.Min = min;
  entry.Max = max;
  return entry;
}

// The order of the entries matters: Bindings lists the same settings in the same order, and the
// dialog code pairs the two by index. A setting added, moved or removed here needs the same change
// there.
std::vector<TEntry> BuildTable() {
  using S = TMovranaSettings;
  std::vector<TEntry> t;
  t.push_back(TextEntry("Gen_Workingfolder", &S::Gen_Workingfolder));
  t.push_back(BoolEntry("Gen_CheckForUpdate", &S::Gen_CheckForUpdate));
  t.push_back(BoolEntry("Gen_BypassPromptForUpdateDialog", &S::Gen_BypassPromptForUpdateDialog));
  t.push_back(TextEntry("Gen_Theme", &S::Gen_Theme));
  t.push_back(BoolEntry("Gen_FlipPreview", &S::Gen_FlipPreview));
  t.push_back(BoolEntry("Chap_AutoInsertChapter", &S::Chap_AutoInsertChapter));
  t.push_back(BoolEntry("Chap_dont_insert_in_small_segments", &S::Chap_dont_insert_in_small_segments));
  // Goes through the accessors because the field is private and its setter keeps a lower limit.
  // Min repeats that limit so that Load can warn about a smaller value before the setter would
  // raise it silently.
  TEntry chapter{"Chap_Duration_Ms", TKind::Int64, [](const S& s) { return TValue(s.Chap_Duration_Ms()); },
                 [](S& s, const TValue& v) { s.SetChap_Duration_Ms(std::get<int64_t>(v)); }};
  chapter.Min = 15000;
  t.push_back(chapter);
  // The full 64-bit range means that neither loading nor the dialog ever clamps this duration.
  t.push_back(IntEntry("Chap_Minimum_Segment_Duration_Ms", TKind::Int64, &S::Chap_Minimum_Segment_Duration_Ms,
                       INT64_MIN, INT64_MAX));
  t.push_back(BoolEntry("Auth_Auto_Start", &S::Auth_Auto_Start));
  t.push_back(BoolEntry("Auth_Integrate_Menu", &S::Auth_Integrate_Menu));
  t.push_back(BoolEntry("Auth_Sequential_Playback", &S::Auth_Sequential_Playback));
  t.push_back(BoolEntry("Auth_Loop_Playback", &S::Auth_Loop_Playback));
  t.push_back(TextEntry("Menu_Default_title", &S::Menu_Default_title));
  t.push_back(TextEntry("Menu_Default_Background", &S::Menu_Default_Background));
  // The range 1 to 10 matches what the setter enforces; the two must be changed together.
  TEntry perPage{"Menu_Entries_Per_Pages", TKind::Int32,
                 [](const S& s) { return TValue(static_cast<int64_t>(s.Menu_Entries_Per_Pages())); },
                 [](S& s, const TValue& v) { s.SetMenu_Entries_Per_Pages(static_cast<int32_t>(std::get<int64_t>(v))); }};
  perPage.Min = 1;
  perPage.Max = 10;
  t.push_back(perPage);
  t.push_back(FontEntry("Menu_Title_Font", &S::Menu_Title_Font));
  t.push_back(FontEntry("Menu_Font", &S::Menu_Font));
  t.push_back(EnumEntry("TvFmt_Video_Standard", &S::TvFmt_Video_Standard, {"vs_automatic", "vs_forcepal", "vs_forcentsc"}));
  t.push_back(EnumEntry("TvFmt_TV_Screen", &S::TvFmt_TV_Screen, {"tvs_automatic", "tvs_forcefull", "tvs_forcewide"}));
  t.push_back(EnumEntry("TvFmt_Resize", &S::TvFmt_Resize, {"r_automatic", "r_letterbox", "r_panscan"}));
  t.push_back(BoolEntry("Burn_On_Dvd", &S::Burn_On_Dvd));
  // Carried as a character code, with 0 for no letter; the store holds it as text of at most one
  // character.
  t.push_back(IntEntry("Burn_Writer", TKind::Character, &S::Burn_Writer, 0, 255));
  t.push_back(BoolEntry("Burn_AddOriginalFilesToDvd", &S::Burn_AddOriginalFilesToDvd));
  t.push_back(TextEntry("Burn_Speed", &S::Burn_Speed));
  t.push_back(BoolEntry("Burn_delete_files", &S::Burn_delete_files));
  t.push_back(BoolEntry("Burn_Send_Stats", &S::Burn_Send_Stats));
  t.push_back(BoolEntry("Burn_Dont_Eject_At_Completion", &S::Burn_Dont_Eject_At_Completion));
  t.push_back(BoolEntry("Burn_Prefer_SAO_Mode", &S::Burn_Prefer_SAO_Mode));
  t.push_back(TextEntry("Stt_default_language", &S::Stt_default_language));
  t.push_back(FontEntry("Stt_Default_Font", &S::Stt_Default_Font));
  t.push_back(IntEntry("Stt_relative_position", TKind::Byte, &S::Stt_relative_position, 0, 100));
  t.push_back(BoolEntry("Stt_auto_select_on_dvd", &S::Stt_auto_select_on_dvd));
  t.push_back(TextEntry("Aud_default_language", &S::Aud_default_language));
  t.push_back(EnumEntry("Aud_format", &S::Aud_format, {"af_automatic", "af_ac3", "af_mpeg1", "af_pcm"}));
  t.push_back(BoolEntry("Aud_auto_select_on_dvd", &S::Aud_auto_select_on_dvd));
  t.push_back(IntEntry("Enc_target_size", TKind::Int32, &S::Enc_target_size, 330, 8500));
  // The numbers run from 0 for tpIdle to 6 for tpTimeCritical, so tpNormal is 3.
  t.push_back(EnumEntry("Enc_Conversion_priority", &S::Enc_Conversion_priority,
                        {"tpIdle", "tpLowest", "tpLower", "tpNormal", "tpHigher", "tpHighest", "tpTimeCritical"}));
  t.push_back(IntEntry("Enc_video_qmin", TKind::Int32, &S::Enc_video_qmin, 1, 3));
  t.push_back(BoolEntry("enc_Log_Engine_Messages", &S::enc_Log_Engine_Messages));
  return t;
}

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for the
// negative values that a signed char can give.
std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Used in both directions, by StyleToText and StyleFromText, so a name changed here no longer
// matches styles already stored.
constexpr std::pair<uint8_t, const char*> kStyleNames[] = {{TFontSpec::fsBold, "bold"},
                                                           {TFontSpec::fsItalic, "italic"},
                                                           {TFontSpec::fsUnderline, "underline"},
                                                           {TFontSpec::fsStrikeOut, "strikeout"}};

// Joins the names in table order: fsBold with fsUnderline gives "bold,underline", and no style
// gives an empty text, which StyleFromText reads back as 0.
std::string StyleToText(uint8_t style) {
  std::string text;
  for (const auto& [bit, name] : kStyleNames) {
    if ((style & bit) == 0) continue;
    if (!text.empty()) text += ',';
    text += name;
  }
  return text;
}

// Nothing when a word is not a style name.
std::optional<uint8_t> StyleFromText(const std::string& text) {
  uint8_t style = 0;
  size_t pos = 0;
  // The limit is inclusive so that an empty text and a trailing comma pass through as an empty
  // word, which is skipped. At the last word end is the text's size, so pos moves one past it and
  // the loop ends.
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    // Case does not matter, but blanks are kept: "Bold,italic" is accepted, while "bold, italic"
    // fails on " italic".
    std::string word = Lower(text.substr(pos, end - pos));
    if (!word.empty()) {
      bool known = false;
      for (const auto& [bit, name] : kStyleNames) {
        if (word == name) {
          style |= bit;
          known = true;
        }
      }
      if (!known) return std::nullopt;
    }
    pos = end + 1;
  }
  return style;
}

// A stored value as the warning shows it, whatever its type.
std::string StoredText(const TRegistryKey& key, const char* name) {
  // Tries one type after another, because the value is shown precisely when it did not have the
  // type its setting expects.
  if (auto text = key.ReadString(name)) return "\"" + *text + "\"";
  if (auto number = key.ReadInt64(name)) return std::to_string(*number);
  if (auto number = key.ReadFloat(name)) return Format("%g", *number);
  return "(binary data)";
}

// The counterpart of StoredText for a value already in the variant. An enumeration shows its name,
// or its number when no name belongs to it; a character is quoted, with 0 shown as an empty pair
// of quotes.
std::string ValueText(const TEntry& entry, const TValue& value) {
  if (auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (auto* i = std::get_if<int64_t>(&value)) {
    if (entry.Kind == TKind::Enumeration && *i >= 0 && static_cast<size_t>(*i) < entry.Names.size())
      return entry.Names[static_cast<size_t>(*i)];
    if (entry.Kind == TKind::Character) return *i == 0 ? "\"\"" : "\"" + std::string(1, static_cast<char>(*i)) + "\"";
    return std::to_string(*i);
  }
  if (auto* text = std::get_if<std::string>(&value)) return "\"" + *text + "\"";
  return "the default font";
}

// Turns a failed write into an exception with the store's reason, so Save ends at the first value
// it cannot write.
void Check(bool written, const TRegistryKey& key, const char* name) {
  if (!written) throw EOrvError::Fmt("Setting %s cannot be saved: %s", name, key.LastError());
}

}  // namespace

// Built once, at the first call, and shared by all settings objects; the entries hold no object of
// their own.
const std::vector<TMovranaSettings::TEntry>& TMovranaSettings::Table() {
  static const std::vector<TEntry> table = BuildTable();
  return table;
}

std::string DefaultLanguageCode() { return GetUserDvdLanguage().code; }

// The folder must be stored and trimmed before LoadDefaults, which builds the default background
// path from it. "/opt/app//" becomes "/opt/app"; a lone "/" is kept.
TMovranaSettings::TMovranaSettings(std::string programFolder) : m_programFolder(std::move(programFolder)) {
  while (m_programFolder.size() > 1 && m_programFolder.back() == '/') m_programFolder.pop_back();
  LoadDefaults();
}

// Anything under 15 seconds becomes 15 seconds; there is no upper limit.
void TMovranaSettings::SetChap_Duration_Ms(int64_t value) { m_chapDurationMs = value < 15000 ? 15000 : value; }

// Values are held to 1..10: 0 and negative numbers give 1, and 25 gives 10.
void TMovranaSettings::SetMenu_Entries_Per_Pages(int32_t value) {
  m_entriesPerPage = value <= 0 ? 1 : (value > 10 ? 10 : value);
}

// Sets the fields without touching the store. Load also relies on it, through a second object, for
// the fallback of each damaged value, so a setting added to the table needs its default here.
void TMovranaSettings::LoadDefaults() {
  Gen_Workingfolder = MyDocumentsFolder() + "/Movrana";
  Gen_CheckForUpdate = true;
  Gen_BypassPromptForUpdateDialog = false;
  Gen_Theme = "Default";
  Gen_FlipPreview = false;
  Chap_AutoInsertChapter = true;
  Chap_dont_insert_in_small_segments = true;
  SetChap_Duration_Ms(300000);
  Chap_Minimum_Segment_Duration_Ms = 900000;
  Auth_Auto_Start = true;
  Auth_Integrate_Menu = true;
  Auth_Sequential_Playback = true;
  Auth_Loop_Playback = true;
  Menu_Default_title = "My DVD";
  Menu_Default_Background = m_programFolder + "/background/orv.jpg";
  SetMenu_Entries_Per_Pages(4);
  Menu_Title_Font = {"Arial", 24, TFontSpec::fsBold | TFontSpec::fsUnderline, 0x00FFFFFF};
  Menu_Font = {"Arial", 16, TFontSpec::fsBold, 0x00FFFFFF};
  TvFmt_Video_Standard = e_video_standard::vs_automatic;
  TvFmt_TV_Screen = e_tv_screen::tvs_automatic;
  TvFmt_Resize = e_resize::r_automatic;
  Burn_On_Dvd = true;
  Burn_Writer = 0;
  Burn_AddOriginalFilesToDvd = false;
  Burn_Speed.clear();
  Burn_delete_files = true;
  Burn_Send_Stats = true;
  Burn_Dont_Eject_At_Completion = false;
  Burn_Prefer_SAO_Mode = false;
  Stt_default_language = DefaultLanguageCode();
  Stt_Default_Font = {"Arial", 18, 0, 0x00FFFFFF};
  Stt_relative_position = 90;
  Stt_auto_select_on_dvd = false;
  // Copies the subtitle language set just above, so that line has to come first.
  Aud_default_language = Stt_default_language;
  Aud_format = e_audio_format::af_automatic;
  Aud_auto_select_on_dvd = true;
  Enc_target_size = 4400;
  Enc_Conversion_priority = TThreadPriority::tpNormal;
  Enc_video_qmin = 2;
  enc_Log_Engine_Messages = false;
}

void TMovranaSettings::WarnUnreadable(const TRegistryKey& key) const {
  // The store keeps such a line as it is; the setting keeps its current value.
  for (const auto& value : key.GetUnreadableValues())
    LogF(TSeverity::EVT_WARNING, "The settings store's value \"%s\" in %s cannot be read (%s); it is not used",
         value.Name, value.Key, value.Text);
}

// Overwrites only what the store holds; a setting without a stored value keeps what the object has
// now, which is its default on a fresh object. The readability check comes first, so when it
// throws no setting has been changed.
void TMovranaSettings::Load() {
  // Only a store that cannot be read at all raises; one damaged value falls back on its own.
  if (!RegistryScopeReadable(TRegistryScope::Machine))
    // Not a shown text: the window reports "Load settings error. Reset to defaults." for it.
    throw EOrvError("The settings store " + RegistryFile(TRegistryScope::Machine).string() + " cannot be read");
  const std::string path = std::string(kBaseKey) + "\\" + kPath;
  TRegistryKey key(TRegistryScope::Machine);
  // Without the key there is nothing to load, and the current values stay; this is not an error.
  if (!key.OpenKeyReadOnly(path)) return;
  WarnUnreadable(key);
  // A fresh object with the same program folder provides the fallbacks, so they do not depend on
  // changes already made to this one.
  const TMovranaSettings defaults(m_programFolder);
  for (const TEntry& entry : Table()) {
    // A font is a subkey of its own with several values, so it is opened separately and each
    // attribute is judged by itself. A font without a subkey keeps its current value.
    if (entry.Kind == TKind::Font) {
      TRegistryKey fontKey(TRegistryScope::Machine);
      if (!fontKey.OpenKeyReadOnly(path + "\\" + entry.Name)) continue;
      WarnUnreadable(fontKey);
      entry.Set(*this, ReadFont(fontKey, entry, std::get<TFontSpec>(entry.Get(*this)),
                                std::get<TFontSpec>(entry.Get(defaults))));
      continue;
    }
    // Tells a value that is absent, which is normal and silent, from one that is present but
    // unreadable, which is reported below.
    if (!key.ValueExists(entry.Name)) continue;
    if (std::optional<TValue> value = ReadValue(key, entry)) {
      entry.Set(*this, *value);
      continue;
    }
    const TValue fallback = entry.Get(defaults);
    LogF(TSeverity::EVT_WARNING, "Setting %s: the stored value %s cannot be read; its default %s is used", entry.Name,
         StoredText(key, entry.Name), ValueText(entry, fallback));
    entry.Set(*this, fallback);
  }
}

// Returns nothing when the stored value has the wrong type or an unknown name; Load then warns and
// uses the default. A number out of range is not such a failure: it is clamped and reported here.
std::optional<TMovranaSettings::TValue> TMovranaSettings::ReadValue(const TRegistryKey& key, const TEntry& entry) const {
  switch (entry.Kind) {
    case TKind::Text: {
      auto v = key.ReadString(entry.Name);
      if (v) return TValue(*v);
      return std::nullopt;
    }
    case TKind::Boolean: {
      auto v = key.ReadBool(entry.Name);
      if (v) return TValue(*v);
      return std::nullopt;
    }
    case TKind::Character: {
      auto v = key.ReadString(entry.Name);
      // An empty text is valid and means 0, no letter; more than one byte is unreadable.
      if (!v || v->size() > 1) return std::nullopt;
      // The cast through unsigned char keeps bytes above 127 positive, within the entry's range of
      // 0 to 255. "D" gives 68.
      return TValue(static_cast<int64_t>(v->empty() ? 0 : static_cast<unsigned char>((*v)[0])));
    }
    case TKind::Enumeration: {
      auto v = key.ReadString(entry.Name);
      if (!v) return std::nullopt;
      // The index of the matching name is the value, compared without regard to case:
      // "R_LetterBox" gives 1 for TvFmt_Resize.
      for (size_t i = 0; i < entry.Names.size(); ++i)
        if (Lower(entry.Names[i]) == Lower(*v)) return TValue(static_cast<int64_t>(i));
      return std::nullopt;
    }
    case TKind::Int32:
    case TKind::Byte:
    case TKind::Int64: {
      auto v = key.ReadInt64(entry.Name);
      if (!v) return std::nullopt;
      int64_t value = *v;
      // The nearer limit is used, not the default: a stored Stt_relative_position of 150 becomes
      // 100, though its default is 90.
      if (value < entry.Min || value > entry.Max) {
        int64_t clamped = value < entry.Min ? entry.Min : entry.Max;
        LogF(TSeverity::EVT_WARNING, "Setting %s = %d is out of range (%d to %d), %d used", entry.Name, value,
             entry.Min, entry.Max, clamped);
        value = clamped;
      }
      return TValue(value);
    }
    // Load sends fonts to ReadFont, so one that arrives here counts as unreadable.
    case TKind::Font: break;
  }
  return std::nullopt;
}

// `font` comes in with the current values and goes out with the stored ones laid over it. An
// absent attribute keeps its current value; an unreadable one takes the default and is reported,
// without affecting the others.
TFontSpec TMovranaSettings::ReadFont(const TRegistryKey& fontKey, const TEntry& entry, TFontSpec font,
                                     const TFontSpec& defaults) const {
  auto unreadable = [&](const char* attribute, const std::string& fallback) {
    LogF(TSeverity::EVT_WARNING, "Setting %s\\%s: the stored value %s cannot be read; its default %s is used",
         entry.Name, attribute, StoredText(fontKey, attribute), fallback);
  };
  if (fontKey.ValueExists("Family")) {
    auto v = fontKey.ReadString("Family");
    font.Family = v ? *v : defaults.Family;
    if (!v) unreadable("Family", defaults.Family);
  }
  if (fontKey.ValueExists("Size")) {
    auto v = fontKey.ReadInteger("Size");
    if (!v) {
      unreadable("Size", std::to_string(defaults.Size));
      font.Size = defaults.Size;
    } else if (*v < 1 || *v > 1000) {
      // Unlike an unreadable size, a number outside 1..1000 leaves the size that was passed in,
      // not the default.
      LogF(TSeverity::EVT_WARNING, "Setting %s: font size %d out of range, %d used", entry.Name, *v, font.Size);
    } else {
      font.Size = *v;
    }
  }
  if (fontKey.ValueExists("Style")) {
    auto v = fontKey.ReadString("Style");
    // A value that is no text and a text with an unknown word end the same way, with the default
    // style. An empty text is a valid plain style.
    std::optional<uint8_t> style = v ? StyleFromText(*v) : std::nullopt;
    font.Style = style ? *style : defaults.Style;
    if (!style) unreadable("Style", StyleToText(defaults.Style));
  }
  if (fontKey.ValueExists("Color")) {
    auto v = fontKey.ReadInteger("Color");
    // Save writes the colour as a signed 32-bit number; the cast back restores the same bits, even
    // when the stored number is negative.
    font.Color = v ? static_cast<uint32_t>(*v) : defaults.Color;
    if (!v) unreadable("Color", Format("%.6X", defaults.Color));
  }
  return font;
}

// Writes every setting in the form ReadValue and ReadFont expect, so a change of form here needs
// one there. The first failure throws, and the entries after it are not written.
void TMovranaSettings::Save() const {
  const std::string path = std::string(kBaseKey) + "\\" + kPath;
  TRegistryKey key(TRegistryScope::Machine);
  if (!key.OpenKey(path, true)) throw EOrvError::Fmt("Settings cannot be saved: %s", key.LastError());
  for (const TEntry& entry : Table()) {
    TValue value = entry.Get(*this);
    switch (entry.Kind) {
      case TKind::Text: Check(key.WriteString(entry.Name, std::get<std::string>(value)), key, entry.Name); break;
      case TKind::Boolean: Check(key.WriteBool(entry.Name, std::get<bool>(value)), key, entry.Name); break;
      case TKind::Int32:
      case TKind::Byte:
        // The ranges of these two kinds in the table all fit into 32 bits, so the narrowing loses
        // nothing for a value in range.
        Check(key.WriteInteger(entry.Name, static_cast<int32_t>(std::get<int64_t>(value))), key, entry.Name);
        break;
      case TKind::Int64: Check(key.WriteInt64(entry.Name, std::get<int64_t>(value)), key, entry.Name); break;
      case TKind::Character: {
        auto c = static_cast<char>(std::get<int64_t>(value));
        // Character 0 is written as an empty text, which ReadValue turns back into 0.
        Check(key.WriteString(entry.Name, c == 0 ? std::string() : std::string(1, c)), key, entry.Name);
        break;
      }
      case TKind::Enumeration:
        // Stored by name rather than by number, so 3 for Enc_Conversion_priority is written as
        // "tpNormal". at() throws for a number that has no name.
        Check(key.WriteString(entry.Name, entry.Names.at(static_cast<size_t>(std::get<int64_t>(value)))), key,
              entry.Name);
        break;
      case TKind::Font: {
        const auto& font = std::get<TFontSpec>(value);
        // The font's subkey is created when needed, and its own key object reports the errors for
        // the values written into it.
        TRegistryKey fontKey(TRegistryScope::Machine);
        if (!fontKey.OpenKey(path + "\\" + entry.Name, true))
          throw EOrvError::Fmt("Setting %s cannot be saved: %s", entry.Name, fontKey.LastError());
        Check(fontKey.WriteString("Family", font.Family), fontKey, entry.Name);
        Check(fontKey.WriteInteger("Size", font.Size), fontKey, entry.Name);
        Check(fontKey.WriteString("Style", StyleToText(font.Style)), fontKey, entry.Name);
        Check(fontKey.WriteInteger("Color", static_cast<int32_t>(font.Color)), fontKey, entry.Name);
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Options dialog binding

const std::vector<TMovranaSettings::TBindingEntry>& TMovranaSettings::Bindings() {
  using B = TBinding;
  // One entry per setting, in exactly the order of BuildTable, because ForEachBinding pairs them
  // by index and does not compare names. Control names a widget of the form, DialogProperty a
  // value the dialog reads and writes itself, and None leaves the setting out of the dialog, as
  // with TvFmt_Resize.
  static const std::vector<TBindingEntry> bindings = {
      {"Gen_Workingfolder", B::Control, "Gen_WorkingFolder"},
      {"Gen_CheckForUpdate", B::Control, "Gen_CheckForUpdate"},
      {"Gen_BypassPromptForUpdateDialog", B::Control, "Gen_BypassPromptForUpdateDialog"},
      {"Gen_Theme", B::Control, "Gen_Theme"},
      {"Gen_FlipPreview", B::Control, "Gen_FlipPreview"},
      {"Chap_AutoInsertChapter", B::Control, "chap_autoinsertchapter"},
      {"Chap_dont_insert_in_small_segments", B::Control, "Chap_dont_insert_in_small_segments"},
      {"Chap_Duration_Ms", B::DialogProperty, "Chap_Duration_Ms"},
      {"Chap_Minimum_Segment_Duration_Ms", B::DialogProperty, "Chap_Minimum_Segment_Duration_Ms"},
      {"Auth_Auto_Start", B::Control, "Auth_Auto_Start"},
      {"Auth_Integrate_Menu", B::Control, "Auth_Integrate_Menu"},
      {"Auth_Sequential_Playback", B::Control, "Auth_Sequential_Playback"},
      {"Auth_Loop_Playback", B::Control, "Auth_Loop_Playback"},
      {"Menu_Default_title", B::Control, "Menu_Default_title"},
      {"Menu_Default_Background", B::Control, "Menu_Default_Background"},
      {"Menu_Entries_Per_Pages", B::Control, "Menu_Entries_Per_Pages"},
      {"Menu_Title_Font", B::DialogProperty, "Menu_Title_Font"},
      {"Menu_Font", B::DialogProperty, "Menu_Font"},
      {"TvFmt_Video_Standard", B::Control, "TvFmt_video_standard"},
      {"TvFmt_TV_Screen", B::Control, "TvFmt_tv_screen"},
      {"TvFmt_Resize", B::None, ""},
      {"Burn_On_Dvd", B::Control, "Burn_On_Dvd"},
      {"Burn_Writer", B::DialogProperty, "burn_writer"},
      {"Burn_AddOriginalFilesToDvd", B::Control, "Burn_AddOriginalFilesToDvd"},
      {"Burn_Speed", B::DialogProperty, "burn_speed"},
      {"Burn_delete_files", B::Control, "Burn_Delete_Files"},
      {"Burn_Send_Stats", B::Control, "Burn_Send_Stats"},
      {"Burn_Dont_Eject_At_Completion", B::Control, "Burn_Dont_Eject_At_Completion"},
      {"Burn_Prefer_SAO_Mode", B::Control, "Burn_Prefer_SAO_Mode"},
      {"Stt_default_language", B::DialogProperty, "Stt_default_language"},
      {"Stt_Default_Font", B::DialogProperty, "Stt_Default_Font"},
      {"Stt_relative_position", B::DialogProperty, "Stt_relative_position"},
      {"Stt_auto_select_on_dvd", B::Control, "stt_auto_select_on_dvd"},
      {"Aud_default_language", B::DialogProperty, "Aud_default_language"},
      {"Aud_format", B::Control, "aud_format"},
      {"Aud_auto_select_on_dvd", B::Control, "aud_auto_select_on_dvd"},
      {"Enc_target_size", B::DialogProperty, "Enc_target_size"},
      {"Enc_Conversion_priority", B::DialogProperty, "Enc_Conversion_priority"},
      {"Enc_video_qmin", B::DialogProperty, "Enc_video_qmin"},
      {"enc_Log_Engine_Messages", B::Control, "enc_Log_Engine_Messages"},
  };
  return bindings;
}

// Appends the widget and everything below it, each parent before its children, and returns how
// many were added. A null widget adds nothing and gives 0.
int TMovranaSettings::ListComponents(QWidget* component, std::vector<std::pair<std::string, QWidget*>>& list) {
  if (component == nullptr) return 0;
  int added = 1;
  list.emplace_back(component->objectName().toStdString(), component);
  // Asks for direct children only; the recursion reaches the deeper ones, and a full search here
  // would list them more than once.
  for (QWidget* child : component->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    added += ListComponents(child, list);
  return added;
}

namespace {

// The first match in list order wins. Case is ignored, as the binding names and the setting names
// differ in it, for example "aud_format" and "Aud_format".
QWidget* FindControl(const std::vector<std::pair<std::string, QWidget*>>& components, const char* name) {
  for (const auto& [componentName, widget] : components)
    if (strcasecmp(componentName.c_str(), name) == 0) return widget;
  return nullptr;
}

// Text that is no whole number, or is too large for 64 bits, gives 0, which FromOptionsForm then
// brings into the setting's range.
int64_t TextToNumber(const QString& text) {
  bool ok = false;
  qlonglong value = text.trimmed().toLongLong(&ok);
  return ok ? value : 0;
}

// Shows a value in whatever widget the form uses for it; the kind decides how the variant is read,
// the widget's class how it is shown. A widget of a class not handled for that kind is left
// unchanged.
void PutValue(QWidget* control, TKind kind, const TValue& value) {
  if (kind == TKind::Boolean) {
    if (auto* box = qobject_cast<QCheckBox*>(control)) box->setChecked(std::get<bool>(value));
    return;
  }
  if (kind == TKind::Text) {
    QString text = QString::fromStdString(std::get<std::string>(value));
    if (auto* list = qobject_cast<QListWidget*>(control)) {
      // The old choice is removed first, so an empty text or one missing from the list leaves
      // nothing selected instead of the previous item.
      list->clearSelection();
      list->setCurrentRow(-1);
      if (text.isEmpty()) return;
      auto found = list->findItems(text, Qt::MatchExactly);
      if (!found.isEmpty()) list->setCurrentItem(found.front());
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
      edit->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(control)) {
      label->setText(text);
    }
    return;
  }
  // Boolean and Text have returned above, so the value must be an integer here. Fonts are bound as
  // dialog properties and do not reach this function.
  int64_t number = std::get<int64_t>(value);
  if (auto* combo = qobject_cast<QComboBox*>(control)) {
    combo->setCurrentIndex(static_cast<int>(number));
    if (combo->isEditable()) combo->setEditText(combo->itemText(static_cast<int>(number)));
  } else if (auto* list = qobject_cast<QListWidget*>(control)) {
    list->setCurrentRow(static_cast<int>(number));
  } else if (auto* spin = qobject_cast<QSpinBox*>(control)) {
    spin->setValue(static_cast<int>(number));
  } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    edit->setText(QString::number(number));
  }
}

// Reads a control back into the variant type its kind requires. Nothing is returned for a widget
// class that cannot supply the kind, and the caller then keeps the setting as it is.
std::optional<TValue> TakeValue(QWidget* control, TKind kind) {
  if (kind == TKind::Boolean) {
    // In a combo box the first entry, and no choice at all, mean false; any later entry means
    // true.
    if (auto* combo = qobject_cast<QComboBox*>(control)) return TValue(combo->currentIndex() > 0);
    if (auto* box = qobject_cast<QCheckBox*>(control)) return TValue(box->isChecked());
    return std::nullopt;
  }
  if (kind == TKind::Text) {
    if (auto* list = qobject_cast<QListWidget*>(control)) {
      QListWidgetItem* item = list->currentItem();
      // A current item need not be selected, so both are checked; without a selected item the
      // setting becomes an empty text.
      return TValue((item != nullptr && item->isSelected()) ? item->text().toStdString() : std::string());
    }
    if (auto* edit = qobject_cast<QLineEdit*>(control)) return TValue(edit->text().toStdString());
    if (auto* label = qobject_cast<QLabel*>(control)) return TValue(label->text().toStdString());
    return std::nullopt;
  }
  // Combo boxes and lists give the row number, which is -1 when nothing is chosen; FromOptionsForm
  // corrects that.
  if (auto* combo = qobject_cast<QComboBox*>(control)) return TValue(static_cast<int64_t>(combo->currentIndex()));
  if (auto* list = qobject_cast<QListWidget*>(control)) return TValue(static_cast<int64_t>(list->currentRow()));
  if (auto* spin = qobject_cast<QSpinBox*>(control)) return TValue(static_cast<int64_t>(spin->value()));
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return TValue(TextToNumber(edit->text()));
  return std::nullopt;
}

// Each setting bound to the options dialog, with the control it is bound to (nullptr for a dialog
// property); a setting bound to a control that the form lacks is passed over.
template <typename TVisit>
void ForEachBinding(IOptionsForm& dialog, TVisit&& visit) {
  using TBinding = TMovranaSettings::TBinding;
  // The widget tree is walked once per pass and searched by name for each bound control.
  std::vector<std::pair<std::string, QWidget*>> components;
  TMovranaSettings::ListComponents(dialog.Form(), components);
  const auto& table = TMovranaSettings::Table();
  const auto& bindings = TMovranaSettings::Bindings();
  for (size_t i = 0; i < table.size(); ++i) {
    // Relies on both tables having the same length and order; a mismatch would join a setting to
    // another one's control or read past the end of the bindings.
    const TMovranaSettings::TBindingEntry& binding = bindings[i];
    if (binding.Binding == TBinding::None) continue;
    QWidget* control = nullptr;
    if (binding.Binding == TBinding::Control) {
      control = FindControl(components, binding.Control);
      if (control == nullptr) continue;
    }
    visit(table[i], binding, control);
  }
}

}  // namespace

// Fills the dialog from the settings without changing them. A null control marks a dialog
// property, for which the dialog itself takes the variant.
void TMovranaSettings::ToOptionsForm(IOptionsForm& dialog) const {
  ForEachBinding(dialog, [&](const TEntry& entry, const TBindingEntry& binding, QWidget* control) {
    if (control != nullptr)
      PutValue(control, entry.Kind, entry.Get(*this));
    else
      dialog.WriteProperty(binding.Control, entry.Get(*this));
  });
}

// Takes the dialog's values into this object only; storing them needs a separate call of Save. A
// setting whose value cannot be obtained keeps its current one.
void TMovranaSettings::FromOptionsForm(IOptionsForm& dialog) {
  ForEachBinding(dialog, [&](const TEntry& entry, const TBindingEntry& binding, QWidget* control) {
    std::optional<TValue> value;
    if (control != nullptr) {
      value = TakeValue(control, entry.Kind);
    } else {
      // Starts from the current value, so the dialog receives a variant that already holds the
      // right type; a result of false discards it.
      TValue read = entry.Get(*this);
      if (dialog.ReadProperty(binding.Control, read)) value = read;
    }
    if (!value) return;
    // Covers all number kinds, since they share int64_t. With Enc_target_size limited to
    // 330..8500, an entry of 9000 becomes 8500 and unreadable text, taken as 0, becomes 330.
    if (auto* number = std::get_if<int64_t>(&*value)) {
      // A control's number outside the setting's range (an unselected combo gives -1) is brought into it.
      *number = std::clamp(*number, entry.Min, entry.Max);
    }
    entry.Set(*this, *value);
  });
}
