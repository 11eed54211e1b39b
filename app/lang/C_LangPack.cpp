/*
 * Reads, applies and writes language packs: record files with a header followed by one group of
 * records per component. TLangList finds the packs on disk, selects one by list position, stored
 * value or user language, and passes its file to a TLanguageRecord, which sets texts and fonts on
 * the live widgets through property adapters. Records are taken in sequence, so reader and writer
 * must agree on their order and number for a revision. In the other direction the widgets' current
 * texts are saved as the original pack. Forms created after a switch get the active pack through
 * TranslateNewForm.
 */
#include "app/lang/C_LangPack.h"

#include "Common/C_VersionInfo.h"
#include "Common/Lang_Languages.h"
#include "Common/U_Exceptions.h"
#include "Common/U_Format.h"
#include "Common/U_UnicodeUtils.h"
#include "IFO/files/U_DvdLanguages.h"
#include "app/lang/Lang_Properties.h"
#include "app/lang/Lang_Storageobj.h"
#include "platform/TRegistryStore.h"

#include <QApplication>
#include <QBuffer>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iconv.h>
#include <memory>
#include <strings.h>
#include <unistd.h>

namespace {

// Record keys the program writes.
enum : int32_t {
  kKeyIdentity = 0,
  kKeyVersion = 512,
  kKeyInputMethod = 513,
  kKeyFontName = 514,
  kKeyCharset = 515,
  kKeyFurtherValue = 516,
  kKeyFurtherText1 = 517,
  kKeyFurtherText2 = 518,
  // The key written is this plus the number of texts in the group, so 529 to 531.
  kKeyComponent = 528,
  kKeyAlignment = 768,
};
// Bit in a text's key that says the text is to be applied; without it the text is stored but
// changes nothing.
constexpr int32_t kTranslated = 0x20;
// Bit in a hint's key that carries the component's show-hint state.
constexpr int32_t kShowHintFlag = 0x10;
constexpr int kHighestRevision = 4;
// The minimum font size a pack may ask for; packs without one, or with one outside, get the default.
constexpr int32_t kMinFontSizeLow = 6;
constexpr int32_t kMinFontSizeHigh = 72;
constexpr int32_t kDefaultMinFontSize = 9;

// Falls back to the raw bytes when the code page cannot decode them, so a text is never lost.
std::string Decode(int codePage, const std::string& bytes) {
  if (auto text = DecodeCodePage(codePage, bytes)) return *text;
  return bytes;
}

// UTF-8 to the English pack's code page (1252); what it cannot hold is approximated.
std::string EncodeWestern(const std::string& text) {
  const std::unique_ptr<void, int (*)(iconv_t)> cd(iconv_open("CP1252//TRANSLIT", "UTF-8"), iconv_close);
  if (cd.get() == reinterpret_cast<void*>(-1)) return text;
  std::string in = text;
  // Four output bytes for each input byte leave room for approximations that are longer than the
  // original character.
  std::string out(text.size() * 4 + 4, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  while (inLeft > 0) {
    // On an error iconv leaves the pointers at the sequence it refused, so the loop replaces one
    // byte and resumes. A refused three-byte character ends as three question marks, because its
    // two remaining bytes do not start a valid sequence.
    if (iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1)) break;
    if (outLeft == 0) break;
    *outPtr++ = '?';  // a sequence the code page cannot take
    --outLeft;
    ++inPtr;
    --inLeft;
  }
  out.resize(out.size() - outLeft);
  return out;
}

QStringList SplitLines(const QString& text) {
  QString unified = text;
  unified.replace("\r\n", "\n");
  return unified.split('\n');
}

// Stops quietly at the end of the store, so a truncated last group is no error here.
void Skip(TStorefile& store, int records) {
  for (int i = 0; i < records && !store.Eof(); ++i) {
    int32_t none = 0;
    store.ReadData(nullptr, none, true);
  }
}

// Returns undecoded bytes; the caller decodes them once the code page is known. `key` receives the
// key of the record read.
std::string ReadText(TStorefile& store, int32_t& key) {
  std::string bytes;
  key = store.ReadString(bytes, true);
  return bytes;
}


}  // namespace

// The charset counts for revisions 1 to 4, and only if it maps to a code page; otherwise the
// language decides.
int TPackHeader::CodePage() const {
  if (Revision >= 1 && Revision <= kHighestRevision)
    if (int codePage = CodePageOfCharset(Charset)) return codePage;
  return CodePageOfLanguage(LanguageId);
}

// ---------------------------------------------------------------------------------------------
// Reading

bool TLanguageRecord::ReadHeader(TStorefile& store, TPackHeader& header, bool strict) {
  // A header has at least six records: the identity, four texts and the flag.
  if (!store.IsOpen() || store.Count() <= 5) return false;
  store.First();
  unsigned char identity[4] = {0, 0, 0, 0};
  int32_t length = 4;
  store.ReadData(identity, length, true);
  // Low byte first: 09 04 04 00 gives language 0x0409 and revision 4. An identity of two bytes or
  // fewer has no revision part and means revision 0.
  header.LanguageId = static_cast<uint16_t>(identity[0] | identity[1] << 8);
  header.Revision = length <= 2 ? 0 : static_cast<int16_t>(identity[2] | identity[3] << 8);
  const bool known = header.Revision <= kHighestRevision && header.Revision >= 0;
  // Applying a pack is strict and fails here. Scan is not, and gets just the captions and the flag
  // of an unknown revision.
  if (strict && !known) throw EOrvError("Format not supported in this revision");
  int32_t key = 0;
  // The texts are kept as raw bytes for now, because the charset that decides their code page
  // comes later in the header.
  std::string listCaption = ReadText(store, key);
  std::string currentCaption = ReadText(store, key);
  std::string listSuffix = ReadText(store, key);
  std::string description = ReadText(store, key);
  std::string flag = ReadText(store, key);
  header.Flag = QImage::fromData(QByteArray::fromStdString(flag), "BMP");
  header.MinFontSize = kDefaultMinFontSize;
  if (known && header.Revision >= 1) {
    int32_t value = 0;
    store.ReadInteger(value, true);
    header.Version = static_cast<uint32_t>(value);
    // Revision 2 added three records in the middle of the header; reading them for revision 1
    // would shift everything after them.
    if (header.Revision >= 2) {
      store.ReadInteger(header.FurtherValue, true);
      header.FurtherText1 = ReadText(store, key);
      header.FurtherText2 = ReadText(store, key);
    }
    header.InputMethod = ReadText(store, key);
    header.FontName = ReadText(store, key);
    store.ReadInteger(value, true);
    header.Charset = static_cast<uint8_t>(value & 0xFF);
    if (header.Revision == 4) store.ReadInteger(header.MinFontSize, true);
    // Revisions 1 to 3 still hold the default at this point and pass. A revision 4 pack asking for
    // 5 gets 9 and a warning.
    if (header.MinFontSize < kMinFontSizeLow || header.MinFontSize > kMinFontSizeHigh) {
      header.Warning = Format("The language pack's minimum font size %d is out of range (%d to %d); %d is used",
                              header.MinFontSize, kMinFontSizeLow, kMinFontSizeHigh, kDefaultMinFontSize);
      header.MinFontSize = kDefaultMinFontSize;
    }
  }
  // Must come after the charset has been read, since CodePage depends on it.
  const int codePage = header.CodePage();
  header.ListCaption = Decode(codePage, listCaption);
  header.CurrentCaption = Decode(codePage, currentCaption);
  header.ListSuffix = Decode(codePage, listSuffix);
  header.Description = Decode(codePage, description);
  header.FurtherText1 = Decode(codePage, header.FurtherText1);
  header.FurtherText2 = Decode(codePage, header.FurtherText2);
  header.FontName = Decode(codePage, header.FontName);
  return true;
}

// Matches without regard to case, either the whole path or the part after its last dot: excluding
// "Label2" covers "Form1.Label2" and the same name on other forms.
bool TLanguageRecord::IsExcluded(const std::string& path) const {
  const std::string bare = path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1);
  for (const std::string& excluded : m_excluded)
    if (strcasecmp(excluded.c_str(), path.c_str()) == 0 || strcasecmp(excluded.c_str(), bare.c_str()) == 0)
      return true;
  return false;
}

namespace {

// A null pointer stands for all forms of the application.
std::vector<QWidget*> FormsOf(QWidget* only) { return only != nullptr ? std::vector<QWidget*>{only} : ApplicationForms(); }

}  // namespace

// With `formsOnlyDirect`, as revision 0 needs it, the list holds a form and its named direct
// children. Excluded components are removed at the end, so they are neither translated nor saved.
std::vector<std::pair<std::string, QObject*>> TLanguageRecord::ListComponents(bool formsOnlyDirect, QWidget* only) const {
  TComponentList all;
  for (QWidget* form : FormsOf(only)) {
    if (formsOnlyDirect) {
      all.emplace_back(form->objectName().toStdString(), form);
      for (QObject* child : form->children())
        if (!child->objectName().isEmpty())
          all.emplace_back(form->objectName().toStdString() + "." + child->objectName().toStdString(), child);
    } else {
      ListFormComponents(form, all);
    }
  }
  std::vector<std::pair<std::string, QObject*>> listed;
  for (auto& entry : all)
    if (!IsExcluded(entry.first)) listed.push_back(std::move(entry));
  return listed;
}

void TLanguageRecord::PinExcludedFonts(QWidget* only) const {
  // A widget takes its parent's font unless it has one of its own: an excluded one gets its own.
  for (QWidget* form : FormsOf(only)) {
    TComponentList all;
    ListFormComponents(form, all);
    for (const auto& [path, component] : all) {
      if (!IsExcluded(path) || !HasFont(component)) continue;
      auto* widget = static_cast<QWidget*>(component);
      QFont own = widget->font();
      // Setting the value it already has looks idle, but it marks the family as the widget's own
      // in Qt, so a later change of the parent's font no longer reaches it. The size below works
      // the same way.
      own.setFamily(own.family());
      own.setPointSizeF(own.pointSizeF());
      widget->setFont(own);
    }
  }
}

void TLanguageRecord::ApplyFonts(const std::vector<std::pair<std::string, QObject*>>& components) const {
  // Read once before the loop, which may change the very font it is taken from.
  const QString programFont = MainWindow != nullptr ? MainWindow->font().family() : QApplication::font().family();
  const QString packFont = QString::fromStdString(Header.FontName);
  for (const auto& [path, component] : components) {
    if (!HasFont(component)) continue;
    auto* widget = static_cast<QWidget*>(component);
    QFont font = widget->font();
    bool changed = false;
    // A widget whose family differs from the program's was given it on purpose or by an earlier
    // pack, and keeps it.
    if (!packFont.isEmpty() && font.family() == programFont && font.family() != packFont) {
      font.setFamily(packFont);
      changed = true;
    }
    // Raises small fonts and never shrinks one: with a minimum of 9, size 8 becomes 9 and 11
    // stays. A font sized in pixels reports -1 and is left alone.
    if (Header.Revision == 4 && font.pointSize() > 0 && font.pointSize() < Header.MinFontSize) {
      font.setPointSize(Header.MinFontSize);
      changed = true;
    }
    if (changed) widget->setFont(font);
  }
}

namespace {

const QObject* Find(const std::vector<std::pair<std::string, QObject*>>& components, const std::string& path) {
  for (const auto& [name, component] : components)
    if (strcasecmp(name.c_str(), path.c_str()) == 0) return component;
  return nullptr;
}

// 33 (1 and the 0x20 bit) applies, a plain 1 does not, and 0 marks a text the component did not
// have.
bool Applies(int32_t key) { return key > 0 && (key & kTranslated) != 0; }

}  // namespace

// A group is the path, the alignment from revision 3 on, then caption, hint and lines. Each of
// these records is read even if the component cannot use it, because the next group is found by
// position alone.
void TLanguageRecord::ApplyGroups(TStorefile& store, const std::vector<std::pair<std::string, QObject*>>& components) const {
  const int codePage = Header.CodePage();
  const bool hasAlignment = Header.Revision >= 3;
  while (!store.Eof()) {
    int32_t key = 0;
    const std::string path = Decode(codePage, ReadText(store, key));
    auto* component = const_cast<QObject*>(Find(components, path));
    if (component == nullptr) {
      // Passes over the rest of the group, so that the next record read is a path again.
      Skip(store, hasAlignment ? 4 : 3);
      continue;
    }
    const TPropertyAdapter& adapter = AdapterOf(component);
    // Replacing the lines of a list can reset its selection, so the index is remembered here and
    // set again after the texts.
    const int itemIndex = adapter.GetItemIndex ? adapter.GetItemIndex(component) : -1;
    if (hasAlignment) {
      int32_t alignment = 0;
      store.ReadInteger(alignment, true);
      // Other values, such as the 0 that SaveToFile writes, leave the alignment as it is.
      if ((alignment == 1 || alignment == 2) && adapter.SetAlignment) adapter.SetAlignment(component, alignment);
    }
    const std::string caption = Decode(codePage, ReadText(store, key));
    if (Applies(key) && adapter.SetCaption) adapter.SetCaption(component, QString::fromStdString(caption));
    const std::string hint = Decode(codePage, ReadText(store, key));
    if (Applies(key) && adapter.SetHint) {
      adapter.SetHint(component, QString::fromStdString(hint));
      // A marked hint with key 50 (2 + 16 + 32) turns the hint display on; 34 (2 + 32) turns it
      // off.
      if (adapter.HasShowHint) SetShowHint(component, (key & kShowHintFlag) != 0);
    }
    const std::string lines = Decode(codePage, ReadText(store, key));
    if (Applies(key) && adapter.SetLines) adapter.SetLines(component, SplitLines(QString::fromStdString(lines)));
    if (adapter.SetItemIndex) adapter.SetItemIndex(component, itemIndex);
  }
}

void TLanguageRecord::ApplyRevision0(TStorefile& store, QWidget* only) const {
  const auto components = ListComponents(true, only);
  const int codePage = Header.CodePage();
  while (!store.Eof()) {
    int32_t kind = 0;
    const std::string path = Decode(codePage, ReadText(store, kind));
    auto* component = const_cast<QObject*>(Find(components, path));
    // In revision 0 the key of the path record tells what follows: 11 means text, hint and lines,
    // 12 lines alone, 6 to 10 and 13 text and hint, and other kinds nothing.
    const int records = kind == 11 ? 3 : kind == 12 ? 1 : (kind >= 6 && kind <= 13) ? 2 : 0;
    if (component == nullptr) {
      Skip(store, records);
      continue;
    }
    const TPropertyAdapter& adapter = AdapterOf(component);
    int32_t key = 0;
    if (kind != 12 && records >= 2) {
      const QString text = QString::fromStdString(Decode(codePage, ReadText(store, key)));
      const QString hint = QString::fromStdString(Decode(codePage, ReadText(store, key)));
      // This revision has no mark for translated texts; an empty text means the component keeps
      // its own.
      if (!text.isEmpty() && adapter.SetCaption) adapter.SetCaption(component, text);
      if (!hint.isEmpty() && adapter.SetHint) adapter.SetHint(component, hint);
    }
    if (kind == 11 || kind == 12) {
      const QString lines = QString::fromStdString(Decode(codePage, ReadText(store, key)));
      if (!lines.isEmpty() && adapter.SetLines) adapter.SetLines(component, SplitLines(lines));
    }
  }
}

// Returns false when the file cannot be opened or has too few records, and throws on an unknown
// revision. `only` limits the work to one form.
bool TLanguageRecord::LoadAndApply(const std::string& file, QWidget* only) {
  TStorefile store(TLangList::kSignature, file);
  store.SetReadOnly(true);
  if (!store.Open()) return false;
  // Read into a local first, so a pack that fails here leaves the header of the previous one in
  // place.
  TPackHeader header;
  if (!ReadHeader(store, header, true)) return false;
  Header = header;
  if (Header.Revision == 0) {
    ApplyRevision0(store, only);
    return true;
  }
  // Has to come before ApplyFonts: a font set on a parent would otherwise pass down to the
  // excluded widgets.
  PinExcludedFonts(only);
  const auto components = ListComponents(false, only);
  ApplyFonts(components);
  ApplyGroups(store, components);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

void TLanguageRecord::SaveToFile(const std::string& file, const std::function<void(const std::string&)>& onError,
                                 bool applies) {
  // Added to the keys of the texts below. Without it the pack is a template whose texts change
  // nothing when applied.
  const int32_t mark = applies ? kTranslated : 0;
  TStorefile store(TLangList::kSignature, file);
  // Records are appended, so an old file must go first or its records would stay in front.
  store.DeleteFile();
  if (!store.Open()) throw EOrvFileCreateError(Format("Cannot create the language file %s", file));
  const TPackHeader& h = Header;
  // Revision in the upper half, language in the lower: revision 4 with 0x0409 gives 0x00040409.
  // The order of the header records below must match ReadHeader for revision 4.
  store.AppendInteger(kKeyIdentity, static_cast<int32_t>(uint32_t(h.Revision) << 16 | h.LanguageId));
  store.AppendString(1, EncodeWestern(h.ListCaption));
  store.AppendString(2, EncodeWestern(h.CurrentCaption));
  store.AppendString(3, EncodeWestern(h.ListSuffix));
  store.AppendString(4, EncodeWestern(h.Description));
  QByteArray flag;
  if (!h.Flag.isNull()) {
    QBuffer buffer(&flag);
    buffer.open(QIODevice::WriteOnly);
    h.Flag.save(&buffer, "BMP");
  }
  // Written even when there is no flag, because the records after it are found by their position.
  store.AppendData(5, flag.constData(), static_cast<int32_t>(flag.size()));
  store.AppendInteger(kKeyVersion, static_cast<int32_t>(h.Version));
  store.AppendInteger(kKeyFurtherValue, h.FurtherValue);
  store.AppendString(kKeyFurtherText1, EncodeWestern(h.FurtherText1));
  store.AppendString(kKeyFurtherText2, EncodeWestern(h.FurtherText2));
  store.AppendString(kKeyInputMethod, EncodeWestern(h.InputMethod));
  store.AppendString(kKeyFontName, EncodeWestern(h.FontName));
  store.AppendInteger(kKeyCharset, h.Charset);
  // Shares its key with the further value above; ReadHeader tells the two apart by position, not
  // by key.
  store.AppendInteger(kKeyFurtherValue, h.MinFontSize);

  const auto components = ListComponents(false);
  for (size_t i = 0; i < components.size(); ++i) {
    // Caught for each component, so one failure is reported with its index and the others are
    // still saved.
    try {
      QObject* component = components[i].second;
      const TPropertyAdapter& adapter = AdapterOf(component);
      // Trimming only decides whether there is a text; what gets written below keeps its outer
      // blanks.
      const QString caption = adapter.GetCaption ? adapter.GetCaption(component).trimmed() : QString();
      const QString hint = adapter.GetHint ? adapter.GetHint(component).trimmed() : QString();
      const bool hasLines = static_cast<bool>(adapter.GetLines);
      // A component that can hold lines counts even when they are empty, so its group is written.
      const int texts = int(!caption.isEmpty()) + int(!hint.isEmpty()) + int(hasLines);
      if (texts == 0) continue;
      // The group is made whole before any of it is written, so a failure leaves no half group.
      const std::string path = EncodeWestern(components[i].first);
      const std::string captionText = caption.isEmpty() ? std::string() : EncodeWestern(adapter.GetCaption(component).toStdString());
      const std::string hintText = hint.isEmpty() ? std::string() : EncodeWestern(adapter.GetHint(component).toStdString());
      const std::string linesText = hasLines ? EncodeWestern(adapter.GetLines(component).join("\r\n").toStdString()) : std::string();
      // 18 is 2 with the show-hint bit; a component without that property is stored as if hints
      // were on.
      const int32_t hintKey = !adapter.HasShowHint ? 18 : 2 + 16 * int(ShowHint(component));
      store.AppendString(kKeyComponent + texts, path);
      store.AppendInteger(kKeyAlignment, 0);
      // A missing text is still written, empty and with key 0, so that the group keeps its fixed
      // number of records.
      store.AppendString(caption.isEmpty() ? 0 : 1 | mark, captionText);
      store.AppendString(hint.isEmpty() ? 0 : hintKey | mark, hintText);
      // An empty list is not marked: applying it would empty the first line of a list filled later.
      store.AppendString(hasLines ? 3 | (linesText.empty() ? 0 : mark) : 0, linesText);
    } catch (const std::exception& error) {
      if (onError) onError(Format("Exception %s - component No %d", error.what(), static_cast<int>(i)));
    }
  }
  store.Close();
}

// ---------------------------------------------------------------------------------------------
// The list of packs

TLangList::TLangList(QObject* owner, std::string programFolder) : QObject(owner), m_programFolder(std::move(programFolder)) {
  // The object name doubles as the name of the registry value in LoadFromRegistry and
  // SaveToRegistry.
  setObjectName("Lng_LangId");
  if (!m_programFolder.empty() && m_programFolder.back() != '/') m_programFolder += '/';
  UserDefaultLanguage = UserDefaultLanguageId;
}

namespace {
// The list that was last given a main window. TranslateNewForm reaches it from code that has no
// list at hand, and the destructor clears it.
TLangList* programList = nullptr;
}

TLangList::~TLangList() {
  if (programList == this) programList = nullptr;
}

void TLangList::SetMainWindow(QWidget* window) {
  m_english.MainWindow = window;
  m_active.MainWindow = window;
  programList = this;
}

void TLangList::TranslateForm(QWidget* form) {
  // After a failed switch m_applied is false, so new forms keep their built-in texts like the rest
  // of the program.
  if (!m_applied || m_index < 0 || m_index >= static_cast<int>(m_entries.size())) return;
  try {
    // Reads the pack file again, this time for the one form.
    m_active.LoadAndApply(PackFileName(m_entries[m_index].Value), form);
  } catch (const std::exception& error) {
    if (OnSwitchError) OnSwitchError(error.what());
  }
}

void TranslateNewForm(QWidget* form) {
  if (programList != nullptr) programList->TranslateForm(form);
}

// Looks beside the program, then in its "system" folder. The last choice, under the current
// folder, is returned without checking that it exists.
std::string TLangList::LanguageFolder() const {
  std::error_code error;
  if (std::filesystem::is_directory(m_programFolder + SubDir, error)) return m_programFolder + SubDir + "/";
  if (std::filesystem::is_directory(m_programFolder + "system/" + SubDir, error))
    return m_programFolder + "system/" + SubDir + "/";
  std::string current = std::filesystem::current_path(error).string();
  if (!current.empty() && current.back() != '/') current += '/';
  return current + SubDir + "/";
}

// The value is written as eight hex digits: 0x0409 gives 00000409, and variant 1 of the same
// language 00010409.
std::string TLangList::PackFileName(uint32_t value) const {
  return LanguageFolder() + FilePrefix + Format("%.8X", static_cast<int64_t>(value)) + ".SPK";
}

bool TLangList::Scan() {
  m_entries.clear();
  const auto languages = WindowsLanguages();
  for (size_t i = 1; i < languages.size(); ++i) {
    for (uint32_t variant = 0;; ++variant) {
      const uint32_t value = variant << 16 | languages[i].Id;
      const std::string file = PackFileName(value);
      std::error_code error;
      // Variants are counted from 0 up to the first missing file, so a gap in the numbers hides
      // the packs behind it.
      if (!std::filesystem::exists(file, error)) break;
      TStorefile store(kSignature, file);
      store.SetReadOnly(true);
      // A revision this program does not know is still listed: choosing it says why it fails.
      TPackHeader header;
      // An unreadable pack is left out, but the search goes on with the next variant.
      if (!store.Open() || !TLanguageRecord::ReadHeader(store, header, false)) continue;
      std::string display = header.ListCaption;
      if (header.Revision >= 1 && header.Revision <= kHighestRevision) display += " [" + PackedVersionToText(header.Version) + "]";
      m_entries.push_back({display + " - " + header.ListSuffix, value});
    }
  }
  return !m_entries.empty();
}

void TLangList::SetLanguageIndex(int index) {
  if (index < 0 || index >= static_cast<int>(m_entries.size())) return;
  const uint32_t current = m_index >= 0 && m_index < static_cast<int>(m_entries.size()) ? m_entries[m_index].Value : 0;
  // The handler may refuse the switch, and then nothing has changed yet. `current` is 0 when no
  // language was selected.
  if (BeforeLanguageSwitch && !BeforeLanguageSwitch(current, m_entries[index].Value)) return;
  m_index = index;
  // Saved before loading, so the choice is remembered even if the pack then fails.
  if (Autoload) SaveToRegistry();
  // Cleared first, so that an exception in the load leaves the list marked as not applied.
  m_applied = false;
  try {
    m_applied = m_active.LoadAndApply(PackFileName(m_entries[index].Value));
    if (m_applied && !m_active.Header.Warning.empty() && OnSwitchWarning) OnSwitchWarning(m_active.Header.Warning);
  } catch (const std::exception& error) {
    if (OnSwitchError) OnSwitchError(error.what());
  }
  if (m_applied && AfterLanguageSwitch) AfterLanguageSwitch();
}

// True means that an entry matched; the switch itself may still have been refused or have failed.
bool TLangList::SelectFirst(const std::function<bool(uint32_t)>& matches) {
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (!matches(m_entries[i].Value)) continue;
    SetLanguageIndex(static_cast<int>(i));
    return true;
  }
  return false;
}

// Tries the exact value, then the same language in another variant, then the same primary language
// in the low ten bits: 0x0C07 and 0x0407 both reduce to 0x007.
bool TLangList::SelectByValue(uint32_t value) {
  return SelectFirst([value](uint32_t v) { return v == value; }) ||
         SelectFirst([value](uint32_t v) { return (v & 0xFFFF) == (value & 0xFFFF); }) ||
         SelectFirst([value](uint32_t v) { return (v & 0x3FF) == (value & 0x3FF); });
}

bool TLangList::SelectUserDefault() {
  const uint16_t id = UserDefaultLanguage ? UserDefaultLanguage() : 0x0409;
  return SelectFirst([id](uint32_t v) { return (v & 0xFFFF) == id; }) ||
         SelectFirst([id](uint32_t v) { return (v & 0x3FF) == (id & 0x3FF); });
}

bool TLangList::LoadFromRegistry() {
  if (!RegKey.empty()) {
    const std::string name = objectName().toStdString();
    // The machine-wide value is asked first and wins over the user's own. A stored value settles
    // the matter: if no pack fits it, the user's default language is not tried.
    for (TRegistryScope scope : {TRegistryScope::Machine, TRegistryScope::User}) {
      TRegistryKey key(scope);
      if (!key.OpenKeyReadOnly(RegKey)) continue;
      if (auto value = key.ReadInteger(name)) return SelectByValue(static_cast<uint32_t>(*value));
    }
  }
  return SelectUserDefault();
}

void TLangList::SaveToRegistry() {
  if (RegKey.empty() || m_index < 0 || m_index >= static_cast<int>(m_entries.size())) return;
  TRegistryKey key(TRegistryScope::User);
  if (key.OpenKey(RegKey, true)) key.WriteInteger(objectName().toStdString(), static_cast<int32_t>(m_entries[m_index].Value));
}

std::string TLangList::CurrentLanguageName() const { return m_applied ? m_active.Header.CurrentCaption : std::string(); }

QImage TLangList::LoadFlag(uint16_t languageId) const {
  // A bare language id has no variant part, so this is the file of variant 0.
  TStorefile store(kSignature, PackFileName(languageId));
  store.SetReadOnly(true);
  if (!store.Open() || !store.GoTo(5)) return {};
  std::string bytes;
  store.ReadString(bytes, false);
  return QImage::fromData(QByteArray::fromStdString(bytes), "BMP");
}

bool TLangList::WriteOriginalPack(uint32_t version, const std::string& fontName, bool asEnglishEntry) {
  TPackHeader& h = m_english.Header;
  h = TPackHeader();
  h.Version = version;
  h.FontName = fontName;
  h.ListCaption = "English";
  h.CurrentCaption = "English";
  h.ListSuffix = "English (United States)";
  try {
    // Forms normally made on demand have to exist while the pack is written, or their texts would
    // be missing; they are destroyed when this block ends.
    std::vector<std::unique_ptr<QWidget>> madeForWriting;
    for (const auto& make : OnDemandForms) madeForWriting.push_back(make(m_english.MainWindow));
    // As an English entry the pack gets a regular name that Scan can find. Otherwise it becomes
    // ORIGINAL.SPK, which Scan does not look for, and its texts are not marked for applying.
    const std::string file = asEnglishEntry ? PackFileName(h.LanguageId) : LanguageFolder() + FilePrefix + "ORIGINAL.SPK";
    m_english.SaveToFile(
        file, [this](const std::string& message) { if (OnSwitchError) OnSwitchError(message); }, asEnglishEntry);
  } catch (const std::exception& error) {
    if (OnSwitchError) OnSwitchError(error.what());
    return false;
  }
  return true;
}

void TLangList::Startup(const std::vector<std::string>& arguments) {
  for (std::string argument : arguments) {
    // Works on a copy: lower case and dashes for slashes make "/CO" equal to "-co". The test below
    // takes any argument that begins that way.
    std::transform(argument.begin(), argument.end(), argument.begin(), [](unsigned char c) { return std::tolower(c); });
    std::replace(argument.begin(), argument.end(), '/', '-');
    if (argument.rfind("-co", 0) != 0) continue;
    QApplication::beep();
    Scan();
    const QWidget* window = m_english.MainWindow;
    WriteOriginalPack(ParseVersionString(ProgramFileVersion()),
                      (window != nullptr ? window->font() : QApplication::font()).family().toStdString());
    break;
  }
  // Scans after a pack may have been written, so the selection below works on the current files.
  Scan();
  if (Autoload) LoadFromRegistry();
}

// ---------------------------------------------------------------------------------------------

uint16_t LanguageIdOfLocale(const std::string& locale) {
  // Cuts off encoding and modifier: "de_AT.UTF-8@euro" becomes "de_AT", which the table turns into
  // 0x0C07.
  const std::string name = locale.substr(0, locale.find_first_of(".@"));
  // Variants of a language by territory.
  static const std::pair<const char*, uint16_t> kTerritories[] = {
      {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C}, {"fr_MC", 0x180C},
      {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007}, {"de_LI", 0x1407}, {"en_GB", 0x0809},
      {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_ZA", 0x1C09},
      {"nl_BE", 0x0813}, {"it_CH", 0x0810}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"es_MX", 0x080A},
      {"es_AR", 0x2C0A}, {"es_CL", 0x340A}, {"es_CO", 0x240A}, {"sv_FI", 0x081D}, {"zh_TW", 0x0404},
      {"zh_CN", 0x0804}, {"zh_HK", 0x0C04}, {"zh_SG", 0x1004}};
  for (const auto& [territory, id] : kTerritories)
    if (strcasecmp(name.c_str(), territory) == 0) return id;
  const uint32_t lcid = DvdLanguageOfLocale(locale).lcid;
  // An lcid of 0 or 1 names no usable language here, so US English takes its place.
  return lcid > 1 ? static_cast<uint16_t>(lcid) : 0x0409;
}

uint16_t UserDefaultLanguageId() {
  // The usual POSIX order for message languages; a variable that is set but empty is passed over.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return LanguageIdOfLocale(value);
  }
  return 0x0409;
}
