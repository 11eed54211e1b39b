// The language pack record file against hand-written bytes, the packs' header revisions, an
// independent reader, and switching the language of live forms.

#include "AppTestSupport.h"
#include "Common/U_Exceptions.h"
#include "Common/U_LogConsts.h"
#include "app/C_LangPack.h"
#include "app/C_TextStorage.h"
#include "app/Lang_Storageobj.h"
#include "platform/TRegistryStore.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// The signature is 17 bytes long and is written without a length or a terminating zero, so the
// record count that follows starts at offset 17.
const std::string kSignature = "ORV LANGUAGE FILE";

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Little-endian, low byte first. The shifts work on the unsigned copy so that negative values come
// out in two's complement: -5 gives FB FF FF FF.
std::string Int32(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  return Bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24 & 0xFF)});
}

// One record as the format frames it.
std::string Record(int32_t key, const std::string& payload) {
  // The leading number is the distance from the start of the record to its trailer, and the
  // trailer is the size of the whole record. For "abc", n is 3: 11 in front and 15 behind, 15
  // bytes in total. The trailer is what lets a reader step backwards.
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
  // Set this before calling Group(), which reads it at once to decide on the align record. Build()
  // reads it again for the count, and the two must agree.
  int Revision = 4;
  uint16_t Id = 0x040C;
  // The literal is split because a hex escape takes in every hex digit after it, and the "a" of
  // "ais" is one.
  std::string ListCaption = "Fran\xE7" "ais";  // code page 1252
  std::string CurrentCaption = "Fran\xE7" "ais";
  std::string Suffix = "French (Standard)";
  uint32_t Version = 0x02000000 | 95;
  std::string FontName;
  int32_t Charset = 0;
  int32_t MinFontSize = 8;
  bool TwoByteIdentity = false;
  std::vector<std::string> Groups;

  // A component group of revisions 3 and 4.
  TPack& Group(const std::string& path, int32_t captionKey, const std::string& caption, int32_t hintKey = 0,
               const std::string& hint = "", int32_t linesKey = 0, const std::string& lines = "", int32_t align = 0) {
    // Five records, or six from revision 3 on, where the align record comes second. Build() relies
    // on these numbers when it counts.
    std::string g = Record(531, path);
    if (Revision >= 3) g += Record(768, Int32(align));
    g += Record(captionKey, caption) + Record(hintKey, hint) + Record(linesKey, lines);
    Groups.push_back(g);
    return *this;
  }

  // Header records go through add(), which keeps the count in step. That gives 6 records for
  // revision 0, 10 for revision 1, 13 for 2 and 3, and 14 for 4. Revision 5 gets the 6 common
  // ones, enough to carry its number.
  std::string Build() const {
    std::string records;
    int count = 0;
    auto add = [&](int32_t key, const std::string& payload) {
      records += Record(key, payload);
      ++count;
    };
    // The revision sits in the high word and the language in the low one: revision 4 with 0x040C
    // gives 0x0004040C. The two-byte form keeps the low word, bytes 0C 04, and so has no room for
    // a revision.
    add(0, TwoByteIdentity ? Int32(Id).substr(0, 2) : Int32(int32_t(uint32_t(Revision) << 16 | Id)));
    add(1, ListCaption);
    add(2, CurrentCaption);
    add(3, Suffix);
    add(4, "line one\r\nline two");
    add(5, "");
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
      // In revision 4 this is the second record with key 516. The first one, further up, holds 7,
      // so the key alone does not tell them apart; their order does.
      if (Revision == 4) add(516, Int32(MinFontSize));
    }
    std::string all = records;
    for (const std::string& g : Groups) {
      all += g;
      count += Revision >= 3 ? 6 : 5;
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
    TStorefile store(kSignature, file.string());
    ASSERT_TRUE(store.Open());  // folders made as needed
  }
  EXPECT_EQ(ReadFile(file), kSignature + Int32(0));
  // 17 bytes of signature and 4 of count.
  EXPECT_EQ(ReadFile(file).size(), 21u);
  {
    TStorefile store(kSignature, file.string());
    ASSERT_TRUE(store.Open());
    // The file has no records yet, so the store already stands at the end and may append without
    // moving.
    EXPECT_EQ(store.AppendString(1, "abc"), 1);
  }
  EXPECT_EQ(ReadFile(file), kSignature + Int32(1) + Bytes({0x0B, 0, 0, 0, 1, 0, 0, 0, 'a', 'b', 'c', 0x0F, 0, 0, 0}));
  // Appending anywhere but at the end writes nothing.
  TStorefile store(kSignature, file.string());
  // After reopening, the store stands on record "abc" and not behind it. The append is therefore
  // refused with 0 until Next() has stepped past that record.
  ASSERT_TRUE(store.Open());
  EXPECT_EQ(store.AppendString(2, "de"), 0);
  store.Next();
  EXPECT_EQ(store.AppendString(2, "de"), 2);
  store.Close();
  // The refused append left no trace: 21 bytes of head, 15 for "abc" and 14 for "de".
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
  // With false the store stays on the record, so the two Prior() calls below lead from key 9 over
  // 8 to 7. The third finds nothing before the first record and leaves the position at 0.
  EXPECT_EQ(store.ReadInteger(value, false), 9);
  EXPECT_EQ(value, -5);
  EXPECT_TRUE(store.Prior());
  EXPECT_TRUE(store.Prior());
  EXPECT_FALSE(store.Prior());
  EXPECT_EQ(store.RecordNo(), 0);
  char buffer[16] = {};
  // The length goes in as the most to copy and comes back as the number of bytes read. 99 is more
  // than the payload has, so 5 comes back.
  int32_t length = 99;
  EXPECT_EQ(store.ReadData(buffer, length, false), 7);
  EXPECT_EQ(length, 5);
  // A partial read with true still moves on by a whole record: two bytes of "first" are copied,
  // and the next read finds key 8.
  length = 2;
  EXPECT_EQ(store.ReadData(buffer, length, true), 7);
  EXPECT_EQ(std::string(buffer, 2), "fi");
  std::string text = "x";
  EXPECT_EQ(store.ReadString(text, true), 8);
  EXPECT_EQ(text, "");
  // Positions count from 0, so 1 is the empty record with key 8 and 3 is already past the end.
  // RecordSize() is the payload without its framing, hence 0.
  EXPECT_TRUE(store.GoTo(1));
  EXPECT_EQ(store.RecordSize(), 0);
  EXPECT_FALSE(store.GoTo(3));
  // The inner catch checks the message and throws again, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          store.AppendInteger(1, 1);
        } catch (const EOrvError& error) {
          EXPECT_STREQ(error.what(), "Attempt to write a data while in ReadOnly mode");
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
    bool corrupt;
  };
  // A foreign signature is refused without being called corrupt, while damage behind a valid
  // signature sets Corrupt(). The truncated case keeps 40 of 50 bytes: the head (21), the first
  // record (15) and 4 bytes of the second.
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
    EXPECT_EQ(store.Open(), std::string(c.name) == "sound") << c.name;
    EXPECT_EQ(store.Corrupt(), c.corrupt) << c.name;
    EXPECT_EQ(ReadFile(file), c.bytes) << c.name << ": a read never writes";
  }
  TStorefile missing(kSignature, (dir / "missing.SPK").string());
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
    // A new header for each revision, so that nothing read in an earlier round can pass for a
    // value of this one.
    TPackHeader header;
    // The reader throws on a revision it does not know instead of returning false, and the header
    // then has nothing to compare.
    if (revision == 5) {
      EXPECT_THROW(TLanguageRecord::ReadHeader(store, header, true), EOrvError);
      continue;
    }
    ASSERT_TRUE(TLanguageRecord::ReadHeader(store, header, true)) << revision;
    EXPECT_EQ(header.Revision, revision);
    EXPECT_EQ(header.LanguageId, 0x040C);
    EXPECT_EQ(header.ListCaption, "Français") << revision;  // decoded from code page 1252
    EXPECT_EQ(header.Description, "line one\r\nline two");
    EXPECT_EQ(header.FontName, revision >= 1 ? "Tahoma" : "") << revision;
    EXPECT_EQ(header.Version, revision >= 1 ? pack.Version : 0u) << revision;
    // The pack asks for 11 in each round, but Build() writes that record for revision 4 alone. The
    // others must show the default of 9.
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
