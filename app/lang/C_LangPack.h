#pragma once
// Language packs: finding them, remembering the chosen one, and applying one to every form of the
// program (captions or texts, hints, item lists, text stores, fonts). The program writes its own
// English pack on request, from which translators make theirs.

#include <QImage>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class TStorefile;

// The header of a pack, its texts decoded to UTF-8.
struct TPackHeader {
  int Revision = 4;
  uint16_t LanguageId = 0x0409;
  std::string ListCaption;
  std::string CurrentCaption;
  std::string ListSuffix;
  std::string Description;
  QImage Flag;
  uint32_t Version = 0;  // major.minor.release.build packed 8.8.6.10 bits
  int32_t FurtherValue = 0;
  std::string FurtherText1;
  std::string FurtherText2;
  std::string InputMethod;
  std::string FontName;
  uint8_t Charset = 0;
  int32_t MinFontSize = 8;
  // Why a value of the pack was replaced while reading it; empty when none was.
  std::string Warning;
  // The code page the pack's texts are written in.
  int CodePage() const;
};

// One pack in memory: reads and applies a pack, or writes the program's own.
class TLanguageRecord {
public:
  explicit TLanguageRecord(const std::vector<std::string>& excluded) : m_excluded(excluded) {}

  TPackHeader Header;
  // The window whose font stands for "the program's font" (the application's font when none).
  QWidget* MainWindow = nullptr;

  // Reads the header of an opened pack; false when it is not a pack (5 records or fewer, a
  // record missing). A revision it does not know raises EOrvError when `strict`; otherwise only the
  // identity and the texts before the version are read.
  static bool ReadHeader(TStorefile& store, TPackHeader& header, bool strict);
  // True when the pack was applied. Raises EOrvError "Format not supported in this revision".
  // With `only`, the pack is applied to that form alone (a form made after the switch).
  bool LoadAndApply(const std::string& file, QWidget* only = nullptr);
  // Writes every form's texts as designed, as a pack of revision 4; a component that fails is
  // reported through `onError` and the others are written. `applies`: the texts are marked
  // translated, so that choosing the pack brings every one back (the English entry of the list);
  // otherwise they are the translators' untranslated starting point.
  void SaveToFile(const std::string& file, const std::function<void(const std::string&)>& onError, bool applies = false);

  bool IsExcluded(const std::string& path) const;

private:
  void PinExcludedFonts(QWidget* only) const;
  void ApplyFonts(const std::vector<std::pair<std::string, QObject*>>& components) const;
  void ApplyGroups(TStorefile& store, const std::vector<std::pair<std::string, QObject*>>& components) const;
  void ApplyRevision0(TStorefile& store, QWidget* only) const;
  std::vector<std::pair<std::string, QObject*>> ListComponents(bool formsOnlyDirect, QWidget* only = nullptr) const;

  const std::vector<std::string>& m_excluded;
};

class TLangList : public QObject {
  Q_OBJECT
public:
  static constexpr const char* kSignature = "ORV LANGUAGE FILE";

  // `programFolder`: where the "lang" folder lies (or "system/lang").
  TLangList(QObject* owner, std::string programFolder);
  ~TLangList() override;

  // Components never translated, by name or by "Form.Component" (compared without regard to case).
  std::vector<std::string> ExcludedComps;
  std::string FilePrefix = "Movrana_";
  std::string SubDir = "lang";
  // Empty: the choice is neither read nor stored.
  std::string RegKey = "Software\\ORV\\Movrana";
  bool Autoload = true;
  std::function<bool(uint32_t current, uint32_t next)> BeforeLanguageSwitch;
  std::function<void()> AfterLanguageSwitch;
  // An error while a pack was applied (shown to the user; the program goes on).
  std::function<void(const std::string& message)> OnSwitchError;
  // A value of the applied pack that was replaced (the switch went on).
  std::function<void(const std::string& message)> OnSwitchWarning;
  // The user's default language id; from the POSIX locale unless replaced (tests).
  std::function<uint16_t()> UserDefaultLanguage;
  // Makes this the program's list: forms made later are translated by it (TranslateNewForm).
  void SetMainWindow(QWidget* window);
  // Forms the program makes only when they are used; each is made for a moment while the English
  // pack is written so that its texts are in it.
  std::vector<std::function<std::unique_ptr<QWidget>(QWidget* parent)>> OnDemandForms;

  struct TEntry {
    std::string Display;
    uint32_t Value;  // variant << 16 | language id
  };
  const std::vector<TEntry>& Languages() const { return m_entries; }
  int LanguageIndex() const { return m_index; }
  // Switches to the entry (only a valid index); the index stays set even when applying failed.
  void SetLanguageIndex(int index);

  std::string LanguageFolder() const;
  std::string PackFileName(uint32_t value) const;
  bool Scan();
  bool SelectByValue(uint32_t value);
  bool SelectUserDefault();
  bool LoadFromRegistry();
  void SaveToRegistry();
  std::string CurrentLanguageName() const;
  // The flag of the language's first pack; a null picture when there is none.
  QImage LoadFlag(uint16_t languageId) const;
  // Writes Movrana_ORIGINAL.SPK into the language folder; false when it could not be created.
  // `asEnglishEntry`: the same texts as the English pack of the list instead (Movrana_00000409.SPK),
  // marked translated.
  bool WriteOriginalPack(uint32_t version, const std::string& fontName, bool asEnglishEntry = false);
  // The first activation: the English pack when a parameter starts with "-co" (or "/co"), then the
  // scan and the choice from the registry or the user's default language.
  void Startup(const std::vector<std::string>& arguments);

  TLanguageRecord& Active() { return m_active; }
  // Applies the active pack to a form made after the switch; nothing when no pack is applied.
  void TranslateForm(QWidget* form);

private:
  bool SelectFirst(const std::function<bool(uint32_t)>& matches);

  std::string m_programFolder;
  std::vector<TEntry> m_entries;
  int m_index = 0;
  bool m_applied = false;
  TLanguageRecord m_english{ExcludedComps};
  TLanguageRecord m_active{ExcludedComps};
};

// A form made on demand takes the program's active language (called at the end of its constructor).
void TranslateNewForm(QWidget* form);

// The Windows language id of a POSIX locale name ("fr_BE.UTF-8" gives 080Ch, "C" 0409h).
uint16_t LanguageIdOfLocale(const std::string& locale);
// The user's from LC_ALL, LC_MESSAGES or LANG.
uint16_t UserDefaultLanguageId();
