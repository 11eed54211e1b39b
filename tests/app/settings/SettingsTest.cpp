/*
 * Checks how the application's settings get their values: built-in defaults, the registry-like
 * store on disk and the options dialog. Most tests turn a settings object into a map of texts
 * through the settings table and compare whole maps, so a change in a setting that was not meant
 * to change shows up too. Tests that write to the store or load from it first set up a private
 * environment or redirect the store's directory, which has to happen before the first access. Bad
 * stored values are expected to end in a warning and a usable value, while a store that cannot be
 * opened or written raises an exception.
 */
#include "AppTestSupport.h"
#include "Common/U_Exceptions.h"
#include "Common/Various_utils.h"
#include "app/settings/U_MovranaSettings.h"
#include "platform/TRegistryStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

// Settings are values of this key in the machine scope. Each font is a key of its own below it,
// such as Menu_Font.
const std::string kSettingsKey = "Software\\orv\\Movrana\\settings";

// Every setting as text, so that two objects can be compared and a table can name the defaults.
std::map<std::string, std::string> AsText(const TMovranaSettings& settings) {
  std::map<std::string, std::string> out;
  for (const auto& entry : TMovranaSettings::Table()) {
    auto value = entry.Get(settings);
    std::string text;
    // An enumeration also arrives as an integer, so the entry's Names decide between a name and a
    // number. An index outside Names throws from at() and fails the test instead of producing a
    // wrong text.
    if (auto* b = std::get_if<bool>(&value)) text = *b ? "True" : "False";
    else if (auto* i = std::get_if<int64_t>(&value))
      text = entry.Names.empty() ? std::to_string(*i) : entry.Names.at(static_cast<size_t>(*i));
    else if (auto* s = std::get_if<std::string>(&value)) text = *s;
    else {
      const auto& f = std::get<TFontSpec>(value);
      // A font becomes one line, for example "Arial 24 5 FFFFFF": family, size, style bits and six
      // hex digits of colour.
      text = Format("%s %d %d %.6X", f.Family, f.Size, static_cast<int>(f.Style), f.Color);
    }
    out[entry.Name] = text;
  }
  return out;
}

// Gives all 40 settings a value inside its allowed range, so that loading it again causes no
// clamping. The values differ from the defaults, apart from the two languages, whose defaults
// follow the locale. A setting that is lost on the way then shows up as its default. A new setting
// needs a line here, or the round-trip tests cannot notice its loss.
void ChangeEverything(TMovranaSettings& s) {
  s.Gen_Workingfolder = "/srv/dvd work";
  s.Gen_CheckForUpdate = false;
  s.Gen_BypassPromptForUpdateDialog = true;
  s.Gen_Theme = "Fusion";
  s.Gen_FlipPreview = true;
  s.Chap_AutoInsertChapter = false;
  s.Chap_dont_insert_in_small_segments = false;
  // The chapter interval and the menu entries per page go through setters that clamp; 600000 and 7
  // are inside the ranges and stay as given.
  s.SetChap_Duration_Ms(600000);
  s.Chap_Minimum_Segment_Duration_Ms = 10000;
  s.Auth_Auto_Start = false;
  s.Auth_Integrate_Menu = false;
  s.Auth_Sequential_Playback = false;
  s.Auth_Loop_Playback = false;
  s.Menu_Default_title = "Holiday \"2026\"";
  s.Menu_Default_Background = "/pictures/sea.jpg";
  s.SetMenu_Entries_Per_Pages(7);
  s.Menu_Title_Font = {"DejaVu Serif", 30, TFontSpec::fsItalic, 0x0000FF};
  s.Menu_Font = {"DejaVu Sans", 12, TFontSpec::fsStrikeOut | TFontSpec::fsBold, 0x123456};
  s.TvFmt_Video_Standard = e_video_standard::vs_forcentsc;
  s.TvFmt_TV_Screen = e_tv_screen::tvs_forcewide;
  s.TvFmt_Resize = e_resize::r_panscan;
  s.Burn_On_Dvd = false;
  // The writer is a single character kept as a number; its default is 0, meaning no letter.
  s.Burn_Writer = 'E';
  s.Burn_AddOriginalFilesToDvd = true;
  s.Burn_Speed = "8x";
  s.Burn_delete_files = false;
  s.Burn_Send_Stats = false;
  s.Burn_Dont_Eject_At_Completion = true;
  s.Burn_Prefer_SAO_Mode = true;
  s.Stt_default_language = "fr";
  s.Stt_Default_Font = {"Liberation Sans", 20, TFontSpec::fsUnderline, 0x00FF00};
  s.Stt_relative_position = 75;
  s.Stt_auto_select_on_dvd = true;
  s.Aud_default_language = "de";
  s.Aud_format = e_audio_format::af_pcm;
  s.Aud_auto_select_on_dvd = false;
  s.Enc_target_size = 8100;
  s.Enc_Conversion_priority = TThreadPriority::tpLowest;
  s.Enc_video_qmin = 3;
  s.enc_Log_Engine_Messages = true;
}

struct TWarnings {
  std::vector<std::string> Lines;
  // The returned function points back to this object, so the object must stay alive and in place
  // for as long as the settings may log. Messages of other severities are dropped, which lets the
  // tests count warnings exactly.
  TLogEvent Sink() {
    return [this](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
      if (severity == TSeverity::EVT_WARNING) Lines.push_back(FormatOrRaw(fmt, args));
    };
  }
};

}  // namespace

// This is the writing half of SavedInOneProcessLoadEqualInAnother. The DISABLED_ prefix keeps it
// out of normal runs, and the variable keeps it from saving when somebody runs the disabled tests
// by hand.
TEST(SettingsChild, DISABLED_Save) {
  if (std::getenv("MOVRANA_SETTINGS_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  TMovranaSettings settings("/opt/movrana");
  ChangeEverything(settings);
  settings.Save();
}

TEST(Settings, DefaultsAreTheDesignedOnes) {
  apptest::TPrivateEnvironment environment;
  // The trailing slash is deliberate: the background path expected below still has a single slash
  // after "movrana".
  TMovranaSettings settings("/opt/movrana/");
  auto text = AsText(settings);
  // The number is checked first so that an added or removed setting is reported plainly before the
  // long comparison of maps.
  ASSERT_EQ(text.size(), 40u);
  const std::map<std::string, std::string> expected = {
      {"Gen_Workingfolder", MyDocumentsFolder() + "/Movrana"},
      {"Gen_CheckForUpdate", "True"},
      {"Gen_BypassPromptForUpdateDialog", "False"},
      {"Gen_Theme", "Default"},
      {"Gen_FlipPreview", "False"},
      {"Chap_AutoInsertChapter", "True"},
      {"Chap_dont_insert_in_small_segments", "True"},
      {"Chap_Duration_Ms", "300000"},
      {"Chap_Minimum_Segment_Duration_Ms", "900000"},
      {"Auth_Auto_Start", "True"},
      {"Auth_Integrate_Menu", "True"},
      {"Auth_Sequential_Playback", "True"},
      {"Auth_Loop_Playback", "True"},
      {"Menu_Default_title", "My DVD"},
      {"Menu_Default_Background", "/opt/movrana/background/orv.jpg"},
      {"Menu_Entries_Per_Pages", "4"},
      {"Menu_Title_Font", "Arial 24 5 FFFFFF"},
      {"Menu_Font", "Arial 16 1 FFFFFF"},
      {"TvFmt_Video_Standard", "vs_automatic"},
      {"TvFmt_TV_Screen", "tvs_automatic"},
      {"TvFmt_Resize", "r_automatic"},
      {"Burn_On_Dvd", "True"},
      {"Burn_Writer", "0"},
      {"Burn_AddOriginalFilesToDvd", "False"},
      {"Burn_Speed", ""},
      {"Burn_delete_files", "True"},
      {"Burn_Send_Stats", "True"},
      {"Burn_Dont_Eject_At_Completion", "False"},
      {"Burn_Prefer_SAO_Mode", "False"},
      {"Stt_default_language", DefaultLanguageCode()},
      {"Stt_Default_Font", "Arial 18 0 FFFFFF"},
      {"Stt_relative_position", "90"},
      {"Stt_auto_select_on_dvd", "False"},
      {"Aud_default_language", DefaultLanguageCode()},
      {"Aud_format", "af_automatic"},
      {"Aud_auto_select_on_dvd", "True"},
      {"Enc_target_size", "4400"},
      {"Enc_Conversion_priority", "tpNormal"},
      {"Enc_video_qmin", "2"},
      {"enc_Log_Engine_Messages", "False"},
  };
  EXPECT_EQ(text, expected);
  // Stored order is the designed order.
  EXPECT_STREQ(TMovranaSettings::Table().front().Name, "Gen_Workingfolder");
  // The map sorts by name and cannot show the order, so positions in the table are checked: 5
  // general, 4 chapter, 4 authoring and 3 menu entries come before index 16.
  EXPECT_STREQ(TMovranaSettings::Table()[16].Name, "Menu_Title_Font");
  EXPECT_STREQ(TMovranaSettings::Table().back().Name, "enc_Log_Engine_Messages");
}

TEST(Settings, SavedInOneProcessLoadEqualInAnother) {
  apptest::TPrivateEnvironment environment;
  // The child inherits both the variable and the private store location. It is a second run of
  // this same test program, so the values can reach this process only through the file on disk.
  // The variable is removed before the exit code is asserted, since a failed ASSERT leaves the
  // test at once.
  setenv("MOVRANA_SETTINGS_CHILD", "1", 1);
  auto child = testsupport::RunCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=SettingsChild.DISABLED_Save"});
  unsetenv("MOVRANA_SETTINGS_CHILD");
  ASSERT_EQ(child.exitCode, 0) << child.output;

  TMovranaSettings expected("/opt/movrana");
  ChangeEverything(expected);
  TMovranaSettings loaded("/opt/movrana");
  loaded.Load();
  EXPECT_EQ(AsText(loaded), AsText(expected));
  // Guards the comparison above, which would also hold if ChangeEverything changed nothing and
  // Load read nothing.
  EXPECT_NE(AsText(loaded), AsText(TMovranaSettings("/opt/movrana")));

  // Fonts are sub-keys with their colour as 00BBGGRR.
  TRegistryKey font(TRegistryScope::Machine);
  ASSERT_TRUE(font.OpenKeyReadOnly(kSettingsKey + "\\Menu_Font"));
  EXPECT_EQ(font.ReadString("Family"), "DejaVu Sans");
  EXPECT_EQ(font.ReadInteger("Color"), 0x123456);
  // The style was combined as strikeout and bold but is written in a fixed order, bold first.
  EXPECT_EQ(font.ReadString("Style"), "bold,strikeout");
}

TEST(Settings, MissingValuesKeepTheirDefaults) {
  apptest::TPrivateEnvironment environment;
  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKey(kSettingsKey, true));
  // The key stays open during Load, so a written value has to be visible to other readers without
  // closing it.
  key.WriteBool("Burn_On_Dvd", false);
  key.WriteInteger("enc_target_size", 8100);  // names compare without regard to case
  TMovranaSettings settings("/opt/movrana");
  settings.Load();
  auto loaded = AsText(settings);
  auto defaults = AsText(TMovranaSettings("/opt/movrana"));
  EXPECT_EQ(loaded["Burn_On_Dvd"], "False");
  EXPECT_EQ(loaded["Enc_target_size"], "8100");
  // Once the two stored settings are taken out, the remaining 38 must equal the defaults, which
  // shows that absent values are not read as zero or empty.
  loaded.erase("Burn_On_Dvd");
  loaded.erase("Enc_target_size");
  defaults.erase("Burn_On_Dvd");
  defaults.erase("Enc_target_size");
  EXPECT_EQ(loaded, defaults);
}

TEST(Settings, OutOfRangeValuesAreClampedWithAWarning) {
  struct TCase {
    const char* name;
    int64_t stored;
    const char* loaded;
    bool warned;
  };
  // The cases sit on both sides of the limits: 1 to 3 for Enc_video_qmin, 330 to 8500 for
  // Enc_target_size, 0 to 100 for Stt_relative_position and 1 to 10 for Menu_Entries_Per_Pages. A
  // value exactly on a limit gives no warning. The 15000 floor belongs to Chap_Duration_Ms alone;
  // the minimum segment duration keeps 10000.
  const TCase cases[] = {
      {"Enc_video_qmin", 0, "1", true},           {"Enc_video_qmin", 7, "3", true},
      {"Enc_video_qmin", 3, "3", false},          {"Enc_target_size", 100, "330", true},
      {"Enc_target_size", 9999, "8500", true},    {"Enc_target_size", 8500, "8500", false},
      {"Stt_relative_position", 150, "100", true}, {"Stt_relative_position", -5, "0", true},
      {"Menu_Entries_Per_Pages", 0, "1", true},   {"Menu_Entries_Per_Pages", 25, "10", true},
      {"Chap_Duration_Ms", 10000, "15000", true},  {"Chap_Duration_Ms", 15000, "15000", false},
      {"Chap_Minimum_Segment_Duration_Ms", 10000, "10000", false},
  };
  for (const TCase& c : cases) {
    // Each case needs an empty store. A leftover -5 in Stt_relative_position would add a second
    // warning to the Menu_Entries_Per_Pages case after it.
    apptest::TPrivateEnvironment environment;
    TRegistryKey key(TRegistryScope::Machine);
    ASSERT_TRUE(key.OpenKey(kSettingsKey, true));
    key.WriteInt64(c.name, c.stored);
    TMovranaSettings settings("/opt/movrana");
    TWarnings warnings;
    settings.OnLog = warnings.Sink();
    settings.Load();
    EXPECT_EQ(AsText(settings)[c.name], c.loaded) << c.name << " " << c.stored;
    EXPECT_EQ(warnings.Lines.size(), c.warned ? 1u : 0u) << c.name << " " << c.stored;
    // EXPECT_EQ does not stop the test, so the check for an empty list keeps a missing warning
    // from becoming an access outside the vector.
    if (c.warned && !warnings.Lines.empty()) {
      EXPECT_THAT(warnings.Lines[0], HasSubstr(c.name));
    }
  }
  // The setters keep the same ranges for values set in the program.
  TMovranaSettings settings("/opt/movrana");
  // No store is involved here: -1 is raised to 15000 and 25 lowered to 10 by the setters
  // themselves.
  settings.SetChap_Duration_Ms(-1);
  EXPECT_EQ(settings.Chap_Duration_Ms(), 15000);
  settings.SetMenu_Entries_Per_Pages(25);
  EXPECT_EQ(settings.Menu_Entries_Per_Pages(), 10);
}

// A value of the wrong kind falls back to its own default with a warning naming it; the other
// stored settings stay as they are.
TEST(Settings, AnUnreadableValueTakesItsDefaultAndTheOthersStay) {
  struct TCase {
    const char* name;
    std::string text;
    const char* warning;
  };
  const TCase cases[] = {
      {"Aud_format", "vs_automatic", "Setting Aud_format: the stored value \"vs_automatic\" cannot be read; its default af_automatic is used"},
      {"Burn_On_Dvd", "yes", "Setting Burn_On_Dvd: the stored value \"yes\" cannot be read; its default True is used"},
      {"Enc_video_qmin", "two", "Setting Enc_video_qmin: the stored value \"two\" cannot be read; its default 2 is used"},
      {"Burn_Writer", "EF", "Setting Burn_Writer: the stored value \"EF\" cannot be read; its default \"\" is used"},
  };
  for (const TCase& c : cases) {
    apptest::TPrivateEnvironment environment;
    TRegistryKey key(TRegistryScope::Machine);
    ASSERT_TRUE(key.OpenKey(kSettingsKey, true));
    TMovranaSettings stored("/opt/movrana");
    ChangeEverything(stored);
    stored.Save();
    // The bad text must be written after Save, which would otherwise overwrite it with the good
    // value.
    key.WriteString(c.name, c.text);
    TMovranaSettings settings("/opt/movrana");
    TWarnings warnings;
    settings.OnLog = warnings.Sink();
    ASSERT_NO_THROW(settings.Load()) << c.name;
    // ElementsAre demands exactly this one warning, so the other 39 settings must load silently.
    // The default is named in its stored form, which is why the empty writer appears as "" here
    // although AsText shows it as 0.
    EXPECT_THAT(warnings.Lines, testing::ElementsAre(c.warning));
    auto loaded = AsText(settings);
    auto expected = AsText(stored);
    EXPECT_EQ(loaded[c.name], AsText(TMovranaSettings("/opt/movrana"))[c.name]);
    loaded.erase(c.name);
    expected.erase(c.name);
    EXPECT_EQ(loaded, expected) << c.name;
  }
  // A font attribute falls back alone.
  apptest::TPrivateEnvironment environment;
  TRegistryKey key(TRegistryScope::Machine);
  ASSERT_TRUE(key.OpenKey(kSettingsKey + "\\Menu_Font", true));
  key.WriteString("Family", "DejaVu Sans");
  // Style is a list of words, and each is judged by itself: "bold" is kept, "wavy" is dropped with
  // one warning, and the family still loads.
  key.WriteString("Style", "bold,wavy");
  TMovranaSettings settings("/opt/movrana");
  TWarnings warnings;
  settings.OnLog = warnings.Sink();
  settings.Load();
  EXPECT_EQ(settings.Menu_Font.Family, "DejaVu Sans");
  EXPECT_EQ(settings.Menu_Font.Style, TFontSpec::fsBold);
  EXPECT_THAT(warnings.Lines, testing::ElementsAre(HasSubstr("Menu_Font\\Style: the stored value \"bold,wavy\"")));
}

// A store that cannot be read at all still raises, so the window resets every setting.
TEST(Settings, AStoreThatCannotBeReadRaises) {
  apptest::TPrivateEnvironment environment;
  // A directory in place of the store file makes reading fail even for a user with full rights.
  // The file has to go first, since a directory cannot be created where a file exists.
  std::filesystem::remove(RegistryFile(TRegistryScope::Machine));
  std::filesystem::create_directories(RegistryFile(TRegistryScope::Machine));
  TMovranaSettings settings("/opt/movrana");
  EXPECT_THROW(settings.Load(), EOrvError);
}

// A stored line whose value cannot be read at all is named in a warning; the setting keeps its
// default and the others still load.
TEST(Settings, UnreadableStoreLinesAreNamedInAWarning) {
  apptest::TPrivateEnvironment environment;
  // The text is written directly because the key's own methods would not produce such lines. The
  // trailing x spoils the first number, and twelve is neither a number nor a quoted string.
  testsupport::WriteTextFile(RegistryFile(TRegistryScope::Machine),
                             "[Software\\orv\\Movrana\\settings]\n\"Enc_target_size\"=dword:4400x\n"
                             "\"Burn_On_Dvd\"=dword:0\n[Software\\orv\\Movrana\\settings\\Menu_Font]\n\"Size\"=twelve\n");
  TMovranaSettings settings("/opt/movrana");
  TWarnings warnings;
  settings.OnLog = warnings.Sink();
  settings.Load();
  // This 4400 is the default, not the readable part of "4400x". The good line after it still
  // loads, and the bad line in the font's sub-key gets its own warning.
  EXPECT_EQ(settings.Enc_target_size, 4400);
  EXPECT_FALSE(settings.Burn_On_Dvd);
  EXPECT_THAT(warnings.Lines,
              testing::ElementsAre(HasSubstr("\"Enc_target_size\" in Software\\orv\\Movrana\\settings cannot be read (dword:4400x)"),
                                   HasSubstr("\"Size\" in Software\\orv\\Movrana\\settings\\Menu_Font cannot be read (twelve)")));
}

TEST(Settings, SaveFailureRaises) {
  testsupport::TTempDir dir;
  testsupport::WriteTextFile(dir.path() / "file", "x");
  // The store directory is placed below a regular file, where no directory can be created, so Save
  // cannot write.
  setenv("MOVRANA_REGISTRY_DIR", (dir.path() / "file" / "registry").c_str(), 1);
  TMovranaSettings settings("/opt/movrana");
  EXPECT_THROW(settings.Save(), EOrvError);
  unsetenv("MOVRANA_REGISTRY_DIR");
}

namespace {

// An options dialog with one control per bound setting and a property store for the rest.
class TFakeOptionsForm : public IOptionsForm {
public:
  // Walks the settings table and the bindings side by side; entry i of one belongs to entry i of
  // the other. Only settings bound to a control get a widget. The widgets are owned by the page,
  // which is a child of the form.
  TFakeOptionsForm() {
    m_form.setObjectName("Frm_Options");
    const auto& table = TMovranaSettings::Table();
    const auto& bindings = TMovranaSettings::Bindings();
    for (size_t i = 0; i < table.size(); ++i) {
      if (bindings[i].Binding != TMovranaSettings::TBinding::Control) continue;
      QWidget* control = nullptr;
      switch (table[i].Kind) {
        case TMovranaSettings::TKind::Boolean: control = new QCheckBox(&m_page); break;
        case TMovranaSettings::TKind::Text:
          // The theme is a text setting but is chosen from a list, so its kind alone does not tell
          // which control it needs.
          if (std::string(table[i].Name) == "Gen_Theme") {
            auto* list = new QListWidget(&m_page);
            list->addItems({"Default", "Fusion", "Windows"});
            control = list;
          } else {
            control = new QLineEdit(&m_page);
          }
          break;
        case TMovranaSettings::TKind::Enumeration: {
          auto* combo = new QComboBox(&m_page);
          // The items follow the order of Names, which makes the combo's index equal to the
          // enumeration's value.
          for (const char* name : table[i].Names) combo->addItem(name);
          control = combo;
          break;
        }
        default: {
          auto* spin = new QSpinBox(&m_page);
          // The range matches the limits for menu entries per page; a spin box silently clamps
          // what lies outside its range.
          spin->setRange(1, 10);
          control = spin;
          break;
        }
      }
      // The control's name comes from the binding and can differ from the setting's name in case:
      // Gen_Workingfolder is bound to Gen_WorkingFolder. Qt compares object names exactly, so the
      // spelling matters.
      control->setObjectName(bindings[i].Control);
    }
  }
  QWidget* Form() override { return &m_form; }
  bool ReadProperty(std::string_view name, TMovranaSettings::TValue& value) override {
    auto found = Properties.find(std::string(name));
    // An unknown property returns false and leaves the caller's value as it was.
    if (found == Properties.end()) return false;
    value = found->second;
    return true;
  }
  bool WriteProperty(std::string_view name, const TMovranaSettings::TValue& value) override {
    Properties[std::string(name)] = value;
    return true;
  }
  template <typename T>
  T* Control(const char* name) {
    // The search covers all levels, which is needed because the controls sit on the page, not
    // directly on the form. A wrong name or type gives null.
    return m_form.findChild<T*>(name);
  }
  std::map<std::string, TMovranaSettings::TValue> Properties;

private:
  // The form must be declared before the page. Members are destroyed in reverse order, so the page
  // goes first and removes itself from the form; the other way round, the form would delete a
  // child that is not on the heap.
  QWidget m_form;
  QWidget m_page{&m_form};
};

}  // namespace

TEST(Settings, OptionsDialogBindingRoundTrip) {
  // Qt needs the application object before the first widget is created, so this comes before the
  // form.
  apptest::Application();
  apptest::TPrivateEnvironment environment;
  TMovranaSettings changed("/opt/movrana");
  ChangeEverything(changed);
  TFakeOptionsForm form;
  changed.ToOptionsForm(form);
  EXPECT_EQ(form.Control<QLineEdit>("Gen_WorkingFolder")->text(), "/srv/dvd work");
  EXPECT_FALSE(form.Control<QCheckBox>("chap_autoinsertchapter")->isChecked());
  EXPECT_EQ(form.Control<QListWidget>("Gen_Theme")->currentItem()->text(), "Fusion");
  // Index 2 is vs_forcentsc, the value set by ChangeEverything.
  EXPECT_EQ(form.Control<QComboBox>("TvFmt_video_standard")->currentIndex(), 2);
  EXPECT_EQ(form.Control<QSpinBox>("Menu_Entries_Per_Pages")->value(), 7);
  EXPECT_EQ(std::get<int64_t>(form.Properties.at("burn_writer")), 'E');
  EXPECT_EQ(std::get<TFontSpec>(form.Properties.at("Stt_Default_Font")).Family, "Liberation Sans");
  // The fixed count shows when a setting moves between a control and a property, or is written
  // under a second name.
  EXPECT_EQ(form.Properties.size(), 13u);

  // Back into defaults: everything comes over but the resize mode, which has no control.
  TMovranaSettings fresh("/opt/movrana");
  fresh.FromOptionsForm(form);
  auto expected = AsText(changed);
  // The changed object holds r_panscan, but the fresh one keeps its default because the dialog
  // does not carry the value.
  expected["TvFmt_Resize"] = "r_automatic";
  EXPECT_EQ(AsText(fresh), expected);

  // A theme list without a selection gives an empty theme.
  form.Control<QListWidget>("Gen_Theme")->clearSelection();
  fresh.FromOptionsForm(form);
  // The earlier "Fusion" must not survive, so the empty selection overwrites it.
  EXPECT_EQ(fresh.Gen_Theme, "");
}

TEST(Settings, DefaultLanguagesFollowTheUsersLocale) {
  struct TCase {
    const char* locale;
    const char* code;
  };
  for (const TCase& c : {TCase{"de_DE.UTF-8", "de"}, TCase{"fr_CA", "fr"}, TCase{"C", ""}, TCase{"xx_YY.UTF-8", ""}}) {
    // The constructor takes the language from the locale, so the variable has to be set before the
    // object is created. Only the part before the underscore is used: fr_CA gives "fr". Both "C"
    // and the unknown language "xx" give an empty code.
    setenv("LC_ALL", c.locale, 1);
    TMovranaSettings settings("/opt/movrana");
    EXPECT_EQ(settings.Stt_default_language, c.code) << c.locale;
    EXPECT_EQ(settings.Aud_default_language, c.code) << c.locale;
  }
  unsetenv("LC_ALL");
}
