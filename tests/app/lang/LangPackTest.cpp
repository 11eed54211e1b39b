// The language pack record file against hand-written bytes, the packs' header revisions, an
// independent reader, and switching the language of live forms.

#include "AppTestSupport.h"
#include "Common/U_Exceptions.h"
#include "Common/U_LogConsts.h"
#include "app/lang/C_LangPack.h"
#include "app/lang/C_TextStorage.h"
#include "app/lang/Lang_Storageobj.h"
#include "app/lang/U_TextStores.h"
#include "platform/TRegistryStore.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace {

// 17 characters. With the four-byte record count behind it, the first record starts at byte 21, an
// offset that the tests below use directly.
const std::string kSignature = "ORV LANGUAGE FILE";

// Built from integers so that zero bytes and values above 127 can be written plainly.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string Int32(int32_t value) {
  // Lowest byte first. The cast to unsigned gives negative numbers their plain bit pattern: -5
  // becomes FB FF FF FF.
  const auto v = static_cast<uint32_t>(value);
  return Bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24 & 0xFF)});
}

// One record as the format frames it.
std::string Record(int32_t key, const std::string& payload) {
  // The leading size counts what follows it (key, payload and trailer), while the trailer counts
  // the whole record. For "abc" that is 11 in front and 15 at the end, and it is the trailer that
  // lets a reader step backwards.
  const auto n = static_cast<int32_t>(payload.size());
  return Int32(n + 8) + Int32(key) + payload + Int32(n + 12);
}

std::string ReadFile(const fs::path& path) { return testsupport::ReadWholeFile(path); }

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A pack written byte by byte: header of the given revision, then the groups.
struct TPack {
  // Goes into the upper half of record 0 and decides which header records Build writes. Set it
  // before calling Group, which reads it too.
  int Revision = 4;
  uint16_t Id = 0x040C;
  // The literal is split because a hex escape takes in every hex digit that follows, and the "a"
  // of "ais" is one.
  std::string ListCaption = "Fran\xE7" "ais";  // code page 1252
  std::string CurrentCaption = "Fran\xE7" "ais";
  std::string Suffix = "French (Standard)";
  // One byte for each part of the version: 0x02000000 with 95 in the lowest byte is shown as
  // 2.0.0.95.
  uint32_t Version = 0x02000000 | 95;
  std::string FontName;
  int32_t Charset = 0;
  int32_t MinFontSize = 8;
  // Writes record 0 with the language id alone, in two bytes, which leaves no room for a revision.
  bool TwoByteIdentity = false;
  std::vector<std::string> Groups;

  // A component group of revisions 3 and 4.
  TPack& Group(const std::string& path, int32_t captionKey, const std::string& caption, int32_t hintKey = 0,
               const std::string& hint = "", int32_t linesKey = 0, const std::string& lines = "", int32_t align = 0) {
    // The order of the records is fixed: path, alignment, caption, hint, lines. A part that is not
    // given is still written, with key 0 and an empty payload, so each group has the same length
    // and its parts are found by position.
    std::string g = Record(531, path);
    if (Revision >= 3) g += Record(768, Int32(align));
    g += Record(captionKey, caption) + Record(hintKey, hint) + Record(linesKey, lines);
    Groups.push_back(g);
    return *this;
  }

  std::string Build() const {
    std::string records;
    int count = 0;
    auto add = [&](int32_t key, const std::string& payload) {
      records += Record(key, payload);
      ++count;
    };
    // Revision 4 and language 0x040C make 0x0004040C. The two-byte form is the lower half of the
    // same number, 0C 04.
    add(0, TwoByteIdentity ? Int32(Id).substr(0, 2) : Int32(int32_t(uint32_t(Revision) << 16 | Id)));
    add(1, ListCaption);
    add(2, CurrentCaption);
    add(3, Suffix);
    add(4, "line one\r\nline two");
    add(5, "");
    // Revision 0 ends with the six records above, and so does revision 5, which stands for a
    // format the reader does not know.
    if (Revision >= 1 && Revision <= 4) {
      add(512, Int32(static_cast<int32_t>(Version)));
      if (Revision >= 2) {
        add(516, Int32(7));
        add(517, "x");
        add(518, "y");
      }
      add(513, "");
      add(514, FontName);
      add(515, Int32(Charset));
      // Key 516 is then in the header twice, first with the 7 above and here with the minimum font
      // size. The key alone does not tell them apart; the position does.
      if (Revision == 4) add(516, Int32(MinFontSize));
    }
    std::string all = records;
    for (const std::string& g : Groups) {
      all += g;
      // Must agree with the number of records that Group writes, five with the alignment and four
      // without, or the count in the file would be wrong.
      count += Revision >= 3 ? 5 : 4;
    }
    return kSignature + Int32(count) + all;
  }
  void Write(const fs::path& path) const { WriteFile(path, Build()); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record file

TEST(LanguagePackFile, NewStoreAndAppendedRecordHaveTheDocumentedBytes) {
  testsupport::TTempDir dir;
  const fs::path file = dir / "sub/folder/pack.SPK";
  {
    // The inner block closes the store, so that the file is complete before it is read back.
    TStorefile store(kSignature, file.string());
    ASSERT_TRUE(store.Open());  // folders made as needed
  }
  EXPECT_EQ(ReadFile(file), kSignature + Int32(0));
  EXPECT_EQ(ReadFile(file).size(), 21u);
  {
    TStorefile store(kSignature, file.string());
    ASSERT_TRUE(store.Open());
    // A successful append returns the key it was given, and a refused one returns 0.
    EXPECT_EQ(store.AppendString(1, "abc"), 1);
  }
  // 0x0B is 3 + 8 and 0x0F is 3 + 12 for the payload "abc".
  EXPECT_EQ(ReadFile(file), kSignature + Int32(1) + Bytes({0x0B, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 'c', 0x0F, 0, 0, 0}));
  // Appending anywhere but at the end writes nothing.
  TStorefile store(kSignature, file.string());
  // A freshly opened store stands on its first record. With one record present that is not the
  // end, so the append is refused until Next has moved past it.
  ASSERT_TRUE(store.Open());
  EXPECT_EQ(store.AppendString(2, "de"), 0);
  store.Next();
  EXPECT_EQ(store.AppendString(2, "de"), 2);
  store.Close();
  // 21 bytes of header, 15 for "abc" and 14 for "de"; the refused append left no trace.
  EXPECT_EQ(ReadFile(file).size(), 21u + 15 + 14);
}

TEST(LanguagePackFile, WalksBothWaysAndReadsPartsOfRecords) {
  testsupport::TTempDir dir;
  const fs::path file = dir / "walk.SPK";
  WriteFile(file, kSignature + Int32(3) + Record(7, "first") + Record(8, "") + Record(9, Int32(-5)));
  TStorefile store(kSignature, file.string());
  store.SetReadOnly(true);
  ASSERT_TRUE(store.Open());
  EXPECT_EQ(store.Count(), 3);
  // From the end back to the start by the trailers alone.
  ASSERT_TRUE(store.Last());
  int32_t value = 0;
  // The second argument tells whether to move on after reading. With false the position stays on
  // the last record, from which the two steps back are counted.
  EXPECT_EQ(store.ReadInteger(value, false), 9);
  EXPECT_EQ(value, -5);
  EXPECT_TRUE(store.Prior());
  EXPECT_TRUE(store.Prior());
  // A step before the first record is refused and the position stays at 0, as the next line
  // confirms.
  EXPECT_FALSE(store.Prior());
  EXPECT_EQ(store.RecordNo(), 0);
  char buffer[16] = {};
  int32_t length = 99;
  EXPECT_EQ(store.ReadData(buffer, length, false), 7);
  // The length is changed by the call: it comes back as the number of bytes delivered.
  EXPECT_EQ(length, 5);
  // A smaller length on entry limits the read to that many bytes.
  length = 2;
  // Moves on by a whole record although only two of its five bytes were read, so the next read
  // finds key 8.
  EXPECT_EQ(store.ReadData(buffer, length, true), 7);
  EXPECT_EQ(std::string(buffer, 2), "fi");
  // Filled beforehand to show that an empty payload clears the text and does not leave it alone.
  std::string text = "x";
  EXPECT_EQ(store.ReadString(text, true), 8);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(store.GoTo(1));
  // The size is that of the payload alone, without the 12 bytes of framing.
  EXPECT_EQ(store.RecordSize(), 0);
  // Record numbers start at 0, so with three records 3 is already outside.
  EXPECT_FALSE(store.GoTo(3));
  EXPECT_THROW(
      {
        try {
          store.AppendInteger(1, 1);
        } catch (const EOrvError& error) {
          EXPECT_STREQ(error.what(), "Attempt to write a data while in ReadOnly mode");
          // Thrown again after the message has been checked, because the surrounding EXPECT_THROW
          // must still see it.
          throw;
        }
      },
      EOrvError);
}

TEST(LanguagePackFile, RefusesWrongSignaturesBrokenFramingAndNeverCreatesWhenReading) {
  testsupport::TTempDir dir;
  const std::string good = Record(1, "abc") + Record(2, "de");
  struct TCase {
    const char* name;
    std::string bytes;
    // Kept apart from the refusal itself: a wrong signature means some other kind of file, not a
    // damaged pack.
    bool corrupt;
  };
  // The truncated file is cut from 50 bytes to 40, inside the second record, which starts at byte
  // 36. A size of 0 would never lead a reader forward. The disagreeing trailer holds 99 where 15
  // belongs. Two million records would need at least 24,000,000 bytes, far more than the file has.
  const TCase cases[] = {
      {"sound", kSignature + Int32(2) + good, false},
      {"wrong signature", "ORV LANGUAGE FILF" + Int32(2) + good, false},
      {"truncated", (kSignature + Int32(2) + good).substr(0, 40), true},
      {"size beyond the end", kSignature + Int32(1) + Int32(0x7FFFFFF0) + Int32(1) + "abc", true},
      {"payload above the cap", kSignature + Int32(1) + Int32(17 * 1024 * 1024) + std::string(17 * 1024 * 1024, 'x'),
       true},
      {"size that loops", kSignature + Int32(1) + Int32(0) + Int32(0) + Int32(0), true},
      {"trailer that disagrees", kSignature + Int32(1) + Int32(11) + Int32(1) + "abc" + Int32(99), true},
      {"count above the records", kSignature + Int32(2000000) + good, true},
  };
  for (const TCase& c : cases) {
    const fs::path file = dir / "case.SPK";
    WriteFile(file, c.bytes);
    TStorefile store(kSignature, file.string());
    store.SetReadOnly(true);
    // Only the first case may open; the others must be refused by Open itself, before any record
    // is read.
    EXPECT_EQ(store.Open(), std::string(c.name) == "sound") << c.name;
    EXPECT_EQ(store.Corrupt(), c.corrupt) << c.name;
    EXPECT_EQ(ReadFile(file), c.bytes) << c.name << ": a read never writes";
  }
  TStorefile missing(kSignature, (dir / "missing.SPK").string());
  // Without this setting Open would create the missing file, as the first test shows.
  missing.SetReadOnly(true);
  EXPECT_FALSE(missing.Open());
  EXPECT_FALSE(fs::exists(dir / "missing.SPK"));
}

TEST(LanguagePackFile, PackHeadersOfEveryRevisionRead) {
  testsupport::TTempDir dir;
  for (int revision = 0; revision <= 5; ++revision) {
    TPack pack;
    pack.Revision = revision;
    pack.FontName = "Tahoma";
    pack.Charset = 0;
    pack.MinFontSize = 11;
    const fs::path file = dir / "rev.SPK";
    pack.Write(file);
    TStorefile store(kSignature, file.string());
    store.SetReadOnly(true);
    ASSERT_TRUE(store.Open()) << revision;
    TPackHeader header;
    if (revision == 5) {
      // The file opened without trouble because its framing is sound; it is the header reader that
      // rejects a revision above 4.
      EXPECT_THROW(TLanguageRecord::ReadHeader(store, header, true), EOrvError);
      continue;
    }
    ASSERT_TRUE(TLanguageRecord::ReadHeader(store, header, true)) << revision;
    EXPECT_EQ(header.Revision, revision);
    EXPECT_EQ(header.LanguageId, 0x040C);
    EXPECT_EQ(header.ListCaption, "Français") << revision;  // decoded from code page 1252
    EXPECT_EQ(header.Description, "line one\r\nline two");
    // Revision 0 has no font record, so the font set above never gets into the file.
    EXPECT_EQ(header.FontName, revision >= 1 ? "Tahoma" : "") << revision;
    EXPECT_EQ(header.Version, revision >= 1 ? pack.Version : 0u) << revision;
    // Only revision 4 stores the size, here 11; the older ones get the default of 9.
    EXPECT_EQ(header.MinFontSize, revision == 4 ? 11 : 9) << revision;
  }
  // A two-byte identity is revision 0 whatever follows.
  TPack old;
  old.TwoByteIdentity = true;
  old.Revision = 0;
  old.Write(dir / "old.SPK");
  TStorefile store(kSignature, (dir / "old.SPK").string());
  store.SetReadOnly(true);
  ASSERT_TRUE(store.Open());
  TPackHeader header;
  ASSERT_TRUE(TLanguageRecord::ReadHeader(store, header, true));
  EXPECT_EQ(header.Revision, 0);
  EXPECT_EQ(header.LanguageId, 0x040C);
}

// ---------------------------------------------------------------------------------------------
// Switching

namespace {

// A small form with one component of each kind a pack reaches.
struct TLangTestForm {
  QDialog Form;
  // Form owns the widgets through Qt's parent links, so plain pointers are enough. Page starts
  // without a parent and gets one when it is added to the tabs.
  QTabWidget* Tabs = new QTabWidget(&Form);
  QWidget* Page = new QWidget;
  QLabel* Title = new QLabel("Title", Page);
  QLabel* Kept = new QLabel("Kept", Page);
  QPushButton* HintOff = new QPushButton("One", Page);
  QPushButton* HintOn = new QPushButton("Two", Page);
  QComboBox* Items = new QComboBox(Page);
  QLineEdit* Excluded = new QLineEdit("Excluded", Page);
  // Three texts, of which the French pack translates the first two.
  TTextStorageComponent* Ts = new TTextStorageComponent(&Form, "Ts", {"Hello", "%d files", "Bye"});

  TLangTestForm() {
    Form.setObjectName("Frm_LangTest");
    Form.setWindowTitle("Test");
    Tabs->addTab(Page, "General");
    Page->setObjectName("Pg_General");
    Title->setObjectName("LbTitle");
    Kept->setObjectName("LbKept");
    HintOff->setObjectName("BtHintOff");
    HintOn->setObjectName("BtHintOn");
    Items->setObjectName("CbItems");
    Items->addItems({"one", "two", "three"});
    // Selects the last item, so that the tests can see whether replacing the item texts disturbs
    // the selection.
    Items->setCurrentIndex(2);
    Excluded->setObjectName("EdExcluded");
    Excluded->setToolTip("Excluded hint");
    QFont small = Form.font();
    // Smaller than the pack's minimum of 12, so that raising the size has a visible effect.
    small.setPointSize(8);
    Form.setFont(small);
  }
};

TPack FrenchPack() {
  TPack pack;
  pack.FontName = "DejaVu Serif";
  pack.MinFontSize = 12;
  // The number in a caption, hint or lines key says what the record is, and 0x20 marks it as
  // translated: 0x21 is applied, 0x01 is not. In 0x32 the extra 0x10 also switches the hint on.
  // The group "Nothing" names a component the form does not have, and both line lists are shorter
  // than what they replace.
  pack.Group("Frm_LangTest", 0x21, "Essai")
      .Group("Frm_LangTest.LbTitle", 0x21, "Titre")
      .Group("Frm_LangTest.LbKept", 0x01, "Gard\xE9")
      .Group("Frm_LangTest.Nothing", 0x21, "Rien")
      .Group("Frm_LangTest.BtHintOff", 0, "", 0x22, "Astuce")
      .Group("Frm_LangTest.BtHintOn", 0, "", 0x32, "Astuce 2")
      .Group("Frm_LangTest.CbItems", 0, "", 0, "", 0x23, "un\r\ndeux")
      .Group("Frm_LangTest.EdExcluded", 0x21, "Exclu", 0x22, "Exclu")
      .Group("Frm_LangTest.Ts", 0, "", 0, "", 0x23, "Bonjour\r\n%d fichiers")
      .Group("Frm_LangTest.Pg_General", 0x21, "G\xE9n\xE9ral");
  return pack;
}

struct TLangFixture {
  apptest::TPrivateEnvironment Environment;
  testsupport::TTempDir Program;
  // Takes its folder from Program, which must therefore stay declared before it.
  TLangList List{nullptr, Program.path().string()};
  std::vector<std::string> Errors;
  int AfterSwitch = 0;

  TLangFixture() {
    apptest::Application();
    fs::create_directories(Program / "lang");
    // Exclusion goes by the full path of form and component, the same path that heads a group in
    // the pack.
    List.ExcludedComps = {"Frm_LangTest.EdExcluded"};
    List.OnSwitchError = [this](const std::string& message) { Errors.push_back(message); };
    List.AfterLanguageSwitch = [this] { ++AfterSwitch; };
    // Fixed to English (United States), so that the results do not depend on the machine's locale.
    List.UserDefaultLanguage = [] { return uint16_t(0x0409); };
  }
  fs::path Pack(uint32_t value) const { return List.PackFileName(value); }
  std::optional<int32_t> Stored(TRegistryScope scope) const {
    TRegistryKey key(scope);
    // Opened for reading only, so that looking for a value does not create the key. No key gives
    // an empty result.
    if (!key.OpenKeyReadOnly("Software\\ORV\\Movrana")) return std::nullopt;
    return key.ReadInteger("Lng_LangId");
  }
};

}  // namespace

TEST(LanguageSwitch, AppliesOnlyTranslatedTextsAndKeepsWhatThePackLacks) {
  TLangFixture f;
  TLangTestForm t;
  f.List.SetMainWindow(&t.Form);
  FrenchPack().Write(f.Pack(0x040C));
  // The packs must be on disk before this call, because the list of languages comes from the files
  // found.
  ASSERT_TRUE(f.List.Scan());
  ASSERT_EQ(f.List.Languages().size(), 1u);
  EXPECT_EQ(f.List.Languages()[0].Display, "Français [2.0.0.95] - French (Standard)");

  f.List.SetLanguageIndex(0);
  EXPECT_TRUE(f.Errors.empty());
  EXPECT_EQ(f.AfterSwitch, 1);
  EXPECT_EQ(f.List.CurrentLanguageName(), "Français");
  EXPECT_EQ(t.Form.windowTitle(), "Essai");
  EXPECT_EQ(t.Title->text(), "Titre");
  EXPECT_EQ(t.Kept->text(), "Kept") << "key 01h is not marked translated";
  EXPECT_EQ(t.Tabs->tabText(0), "Général") << "a page by its own name, decoded from code page 1252";
  EXPECT_EQ(t.HintOff->toolTip(), "Astuce");
  // The key 0x22 brings a hint text without the flag that shows it, so the text changes and
  // ShowHint stays off.
  EXPECT_FALSE(t.HintOff->property("ShowHint").toBool());
  EXPECT_EQ(t.HintOn->toolTip(), "Astuce 2");
  EXPECT_TRUE(t.HintOn->property("ShowHint").toBool());
  EXPECT_EQ(t.Items->itemText(0), "un");
  EXPECT_EQ(t.Items->itemText(1), "deux");
  EXPECT_EQ(t.Items->itemText(2), "three") << "a short line list keeps the extra lines";
  EXPECT_EQ(t.Items->currentIndex(), 2);
  // The lookup ignores case: the key in the store is "%d files".
  EXPECT_EQ(t.Ts->Store.Translate("%D FILES"), "%d fichiers");
  // The pack has only two lines for this store, so the third text stands for itself.
  EXPECT_EQ(t.Ts->Store.Translate("Bye"), "Bye");
  // Fonts: the program's font becomes the pack's, raised to the pack's minimum size; the excluded
  // component keeps its texts and its font.
  EXPECT_EQ(t.Title->font().family(), "DejaVu Serif");
  EXPECT_EQ(t.Title->font().pointSize(), 12);
  EXPECT_EQ(t.Excluded->text(), "Excluded");
  EXPECT_EQ(t.Excluded->toolTip(), "Excluded hint");
  // Neither the pack's font nor its minimum reaches an excluded component, so the form's size of 8
  // remains.
  EXPECT_EQ(t.Excluded->font().pointSize(), 8);
  // The choice is stored for the user only.
  EXPECT_EQ(f.Stored(TRegistryScope::User), 0x040C);
  EXPECT_EQ(f.Stored(TRegistryScope::Machine), std::nullopt);
}

// A minimum font size outside 6 to 72 is replaced by 9, with a warning; the texts still apply.
TEST(LanguageSwitch, MinimumFontSizeOutsideItsBoundsBecomesNineWithAWarning) {
  struct TCase {
    int32_t stored;
    int expected;
    bool warned;
  };
  // 73 and 5 lie just outside the bounds, 72 and 6 exactly on them. A minimum of 6 is accepted but
  // changes nothing, because the form's 8 points are already larger: the minimum raises a size and
  // never lowers one.
  for (const TCase& c : {TCase{100000, 9, true}, TCase{73, 9, true}, TCase{5, 9, true}, TCase{-3, 9, true},
                         TCase{72, 72, false}, TCase{6, 8, false}}) {
    SCOPED_TRACE(c.stored);
    // Made anew for each case, so that the choice stored by one does not carry over to the next.
    TLangFixture f;
    std::vector<std::string> warnings;
    f.List.OnSwitchWarning = [&](const std::string& message) { warnings.push_back(message); };
    TLangTestForm t;
    f.List.SetMainWindow(&t.Form);
    TPack pack = FrenchPack();
    pack.MinFontSize = c.stored;
    pack.Write(f.Pack(0x040C));
    ASSERT_TRUE(f.List.Scan());
    f.List.SetLanguageIndex(0);
    EXPECT_TRUE(f.Errors.empty());
    EXPECT_EQ(t.Title->text(), "Titre");
    EXPECT_EQ(t.Title->font().pointSize(), c.expected);  // the form's own size is 8
    if (c.warned)
      EXPECT_THAT(warnings, testing::ElementsAre("The language pack's minimum font size " + std::to_string(c.stored) +
                                        " is out of range (6 to 72); 9 is used"));
    else
      EXPECT_TRUE(warnings.empty());
  }
}

TEST(LanguageSwitch, ChoosesByRegistryValueVariantAndPrimaryLanguage) {
  TLangFixture f;
  TPack french = FrenchPack();
  french.Write(f.Pack(0x040C));
  french.Suffix = "second";
  // The upper half of the value numbers the variants and the lower half is the language:
  // 0x0001040C is a second pack for 0x040C. The id inside the file is the same in both.
  french.Write(f.Pack(0x0001040C));
  french.Suffix = "Canada";
  french.Id = 0x0C0C;
  french.Write(f.Pack(0x0C0C));
  TPack german;
  german.Id = 0x0407;
  german.Write(f.Pack(0x0407));
  f.List.Scan();
  ASSERT_EQ(f.List.Languages().size(), 4u);
  EXPECT_EQ(f.List.Languages()[1].Value, 0x0001040Cu) << "variants follow their language";
  EXPECT_EQ(f.List.Languages()[3].Value, 0x0407u) << "table order: French before German";

  // The user's value picks the second French pack; the machine's wins over the user's.
  {
    // The block closes the key again, so that the value is written before the list reads it.
    TRegistryKey user(TRegistryScope::User);
    ASSERT_TRUE(user.OpenKey("Software\\ORV\\Movrana", true));
    user.WriteInteger("Lng_LangId", 0x0001040C);
  }
  EXPECT_TRUE(f.List.LoadFromRegistry());
  EXPECT_EQ(f.List.Languages()[f.List.LanguageIndex()].Value, 0x0001040Cu);
  {
    TRegistryKey machine(TRegistryScope::Machine);
    ASSERT_TRUE(machine.OpenKey("Software\\ORV\\Movrana", true));
    machine.WriteInteger("Lng_LangId", 0x0407);
  }
  EXPECT_TRUE(f.List.LoadFromRegistry());
  EXPECT_EQ(f.List.Languages()[f.List.LanguageIndex()].Value, 0x0407u);
  EXPECT_EQ(f.Stored(TRegistryScope::Machine), 0x0407) << "a choice is never written to the machine scope";

  // The second French pack gone: the first pack of language 040Ch.
  fs::remove(f.Pack(0x0001040C));
  f.List.Scan();
  // Reports success although the exact value is gone, because another pack of the same language
  // was taken.
  EXPECT_TRUE(f.List.SelectByValue(0x0001040C));
  EXPECT_EQ(f.List.Languages()[f.List.LanguageIndex()].Value, 0x040Cu);

  // French (Belgian) as the user's language: the first pack of primary language 0Ch.
  f.List.UserDefaultLanguage = [] { return uint16_t(0x080C); };
  f.List.SetLanguageIndex(0);
  EXPECT_TRUE(f.List.SelectUserDefault());
  EXPECT_EQ(f.List.Languages()[f.List.LanguageIndex()].Value, 0x040Cu);

  // A flag of a language that has only a variant pack: nothing, and no file left behind.
  fs::rename(f.Pack(0x0407), f.Pack(0x00010407));
  EXPECT_TRUE(f.List.LoadFlag(0x0407).isNull());
  // Looking for a flag must not open the store in its writing mode, which would create an empty
  // pack.
  EXPECT_FALSE(fs::exists(f.Pack(0x0407)));
}

TEST(LanguageSwitch, BrokenAndUnknownPacks) {
  TLangFixture f;
  TLangTestForm t;
  const std::string good = FrenchPack().Build();
  // Cuts into the trailer of the last record, so everything before it is still sound.
  WriteFile(f.Pack(0x040C), good.substr(0, good.size() - 3));  // truncated
  std::string looping = good;
  // Byte 21 is where the first record begins, and its size takes four bytes.
  looping.replace(21, 4, Int32(0));  // the first record's size
  WriteFile(f.Pack(0x0001040C), looping);
  std::string oversized = good;
  oversized.replace(21, 4, Int32(0x7FFFFFF0));
  WriteFile(f.Pack(0x0002040C), oversized);
  TPack future = FrenchPack();
  // Changed after the groups were made with revision 4. Build still counts five records for each
  // group, so the framing is right and only the revision is unknown.
  future.Revision = 5;
  future.Id = 0x0407;
  future.ListCaption = "Zukunft";
  future.Write(f.Pack(0x0407));
  f.List.Scan();
  ASSERT_EQ(f.List.Languages().size(), 1u) << "only the pack of an unknown revision is listed";
  // No version in brackets: this revision is written without a version record.
  EXPECT_EQ(f.List.Languages()[0].Display, "Zukunft - French (Standard)");
  // Choosing it reports the error; the index stays set, nothing is applied.
  f.List.SetLanguageIndex(0);
  EXPECT_EQ(f.Errors, std::vector<std::string>{"Format not supported in this revision"});
  EXPECT_EQ(f.List.LanguageIndex(), 0);
  // The callback belongs to a switch that succeeded, so an error leaves it uncalled.
  EXPECT_EQ(f.AfterSwitch, 0);
  EXPECT_EQ(f.List.CurrentLanguageName(), "");
  EXPECT_EQ(t.Title->text(), "Title");
}

TEST(LanguageSwitch, EnglishPackOfTheFormsAgreesWithAnIndependentReader) {
  TLangFixture f;
  TLangTestForm t;
  f.List.SetMainWindow(&t.Form);
  // The English pack must be there after this call, written from the texts of the main window set
  // just before.
  f.List.Startup({"file.avi", "/CO"});
  const fs::path english = f.Program / "lang/Movrana_ORIGINAL.SPK";
  ASSERT_TRUE(fs::exists(english));
  EXPECT_EQ(ReadFile(english).substr(0, 17), kSignature);
  EXPECT_TRUE(f.List.Languages().empty()) << "the English pack is not one of the choices";

  // Our reader's view of every record against the independent one.
  TStorefile store(kSignature, english.string());
  store.SetReadOnly(true);
  ASSERT_TRUE(store.Open());
  // Builds the same text that the Python tool prints: a line with the count, then for each record
  // its key and its payload in hexadecimal.
  std::string ours = "count " + std::to_string(store.Count()) + "\n";
  std::vector<std::string> payloads;
  while (!store.Eof()) {
    std::string payload;
    // The true moves to the next record; without it the loop would never reach the end.
    const int32_t key = store.ReadString(payload, true);
    payloads.push_back(payload);
    // Keys are printed unsigned, so that one with its top bit set does not appear as a negative
    // number.
    ours += std::to_string(static_cast<uint32_t>(key)) + " " + QByteArray::fromStdString(payload).toHex().toStdString() + "\n";
  }
  const auto python =
      testsupport::RunCommand({"python3", (testsupport::SourceDir() / "tests/app/tools/spk_dump.py").string(), english.string()});
  EXPECT_EQ(python.output, ours);

  TPackHeader header;
  // The loop above left the store at its end, and the header is read from the first record.
  store.First();
  ASSERT_TRUE(TLanguageRecord::ReadHeader(store, header, true));
  EXPECT_EQ(header.Revision, 4);
  EXPECT_EQ(header.LanguageId, 0x0409);
  // The form's texts as designed, untranslated: the title label's caption under key 1, the lines of
  // the text store under key 3, the excluded edit left out.
  auto group = std::find(payloads.begin(), payloads.end(), "Frm_LangTest.LbTitle");
  ASSERT_NE(group, payloads.end());
  // Records of a group are found by their distance from the path: one further is the alignment,
  // two the caption, three the hint and four the lines.
  EXPECT_EQ(*(group + 2), "Title");
  auto storeGroup = std::find(payloads.begin(), payloads.end(), "Frm_LangTest.Ts");
  ASSERT_NE(storeGroup, payloads.end());
  EXPECT_EQ(*(storeGroup + 4), "Hello\r\n%d files\r\nBye");
  EXPECT_EQ(std::find(payloads.begin(), payloads.end(), "Frm_LangTest.EdExcluded"), payloads.end());
}

TEST(LanguageSwitch, UsersDefaultLanguageFromTheLocale) {
  // The encoding after the dot plays no part, and "de_AT" without one works as well. Names that
  // stand for no known language fall back to 0x0409.
  const std::pair<const char*, uint16_t> cases[] = {
      {"fr_BE.UTF-8", 0x080C}, {"fr_FR.UTF-8", 0x040C}, {"de_AT", 0x0C07}, {"C", 0x0409},
      {"POSIX", 0x0409},       {"xx_YY", 0x0409},       {"ja_JP.eucJP", 0x0411}};
  for (const auto& [locale, id] : cases) EXPECT_EQ(LanguageIdOfLocale(locale), id) << locale;
}

TEST(TextStores, HoldEveryTextTheirFormsTranslate) {
  // Every literal handed to a translation call is a key of its form's store: the options dialog's in
  // "Ts_Options", all others in the main window's "Ts".
  const std::regex call(R"re(\b(?:Translate|translate|Tr|TrF|Fmt)\(\s*"((?:[^"\\]|\\.)*)")re");
  const TTextStorage mainStore(MainWindowTexts());
  const TTextStorage optionsStore(OptionsTexts());
  int literals = 0;
  for (const auto& entry : fs::recursive_directory_iterator(testsupport::SourceDir() / "app")) {
    if (entry.path().extension() != ".cpp") continue;
    // The file name alone decides which store must hold the text, so a literal added to the wrong
    // list is reported too.
    const TTextStorage& store = entry.path().filename() == "F_Options.cpp" ? optionsStore : mainStore;
    const std::string source = ReadFile(entry.path());
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
      std::string text = (*it)[1];
      // In the source a quote inside a literal is written with a backslash, while the store's key
      // has the quote alone.
      text = std::regex_replace(text, std::regex(R"(\\")"), "\"");
      ++literals;
      const auto& keys = store.Keys();
      EXPECT_NE(std::find(keys.begin(), keys.end(), text), keys.end())
          << entry.path().filename() << ": \"" << text
          << "\" is not a key of its text store (add it to its list in app/lang/U_TextStores.cpp)";
    }
  }
  // Guards the test itself: if the folder were empty or the pattern no longer matched, the loop
  // would check nothing and still pass.
  EXPECT_GT(literals, 50);
}
