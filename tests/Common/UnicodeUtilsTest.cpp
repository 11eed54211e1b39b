/*
 * Exercises the file layer from the bottom up: splitting names as plain text, querying and
 * searching folders, opening and deleting by descriptor, the stream class built for whole files,
 * and decoding old code pages to UTF-8. Tests that touch the disk work in a temporary folder of
 * their own, and names with accents, blanks and "*" are mixed in because they must pass through
 * unchanged. Low-level calls report failure by a return value, while the stream throws a separate
 * exception type for opening, creating and wrong use.
 */
#include "Common/U_SpannedFileStream.h"
#include "Common/U_UnicodeUtils.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::ReadWholeFile;
using testsupport::TTempDir;
using testsupport::WriteTextFile;

TEST(UnicodeUtils, NameHelpers) {
  // The extension starts at the last dot of the last name part, so the dot in "/dir.x/file" does
  // not count and "arch.tar.gz" keeps "arch.tar" as its base. A name that starts with its only dot
  // is all extension, which leaves ".hidden" with an empty base name.
  struct TCase {
    const char* name;
    const char* fileName;
    const char* dir;      // without trailing "/"
    const char* dirSlash; // with it
    const char* ext;
    const char* baseName;
    const char* changed;  // extension changed to ".bup"
  } cases[] = {
      {"/video/movie.avi", "movie.avi", "/video", "/video/", ".avi", "movie", "/video/movie.bup"},
      {"/dir.x/file", "file", "/dir.x", "/dir.x/", "", "file", "/dir.x/file.bup"},
      {"/a/arch.tar.gz", "arch.tar.gz", "/a", "/a/", ".gz", "arch.tar", "/a/arch.tar.bup"},
      {"/top.avi", "top.avi", "/", "/", ".avi", "top", "/top.bup"},  // the root stays a root
      {"rel.avi", "rel.avi", "", "", ".avi", "rel", "rel.bup"},
      {"a/b/", "", "a/b", "a/b/", "", "", "a/b/.bup"},
      {"/m/.hidden", ".hidden", "/m", "/m/", ".hidden", "", "/m/.bup"},
      {"/m/c:d.avi", "c:d.avi", "/m", "/m/", ".avi", "c:d", "/m/c:d.bup"},  // ":" is an ordinary character
      {"/m/ä ö.Vob", "ä ö.Vob", "/m", "/m/", ".Vob", "ä ö", "/m/ä ö.bup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideExtractFileName(c.name), c.fileName);
    EXPECT_EQ(WideExtractFilePath(c.name, false), c.dir);
    EXPECT_EQ(WideExtractFilePath(c.name, true), c.dirSlash);
    EXPECT_EQ(WideExtractFileExt(c.name, false), c.ext);
    // With true the extension comes without its dot. The check for an empty string is needed
    // because substr(1) on it would throw.
    EXPECT_EQ(WideExtractFileExt(c.name, true), std::string(c.ext).substr(std::string(c.ext).empty() ? 0 : 1));
    EXPECT_EQ(WideExtractFileBaseName(c.name), c.baseName);
    EXPECT_EQ(WideChangeFileExt(c.name, ".bup"), c.changed);
    EXPECT_EQ(ToLongPath(c.name), c.name);
    std::string shortName;
    // The result is the length in bytes, not characters, so "ä" counts as two.
    EXPECT_EQ(WideShortPath(c.name, shortName), static_cast<int>(std::string(c.name).size()));
    EXPECT_EQ(shortName, c.name);
  }
  const std::pair<const char*, const char*> include[] = {{"", ""}, {"/a", "/a/"}, {"/a/", "/a/"}, {"/", "/"}};
  for (auto [in, out] : include) EXPECT_EQ(WideIncludeTrailingBackslash(in), out) << in;
  // Just one slash is taken off, so "/a//" still ends in one.
  const std::pair<const char*, const char*> exclude[] = {{"", ""}, {"/a/", "/a"}, {"/a", "/a"}, {"/a//", "/a/"}};
  for (auto [in, out] : exclude) EXPECT_EQ(WideExcludeTrailingBackslash(in), out) << in;
  EXPECT_TRUE(WideFilesAvailable);
}

TEST(UnicodeUtils, FileAndFolderQueries) {
  TTempDir dir;
  const std::string d = dir.path().string();
  WriteTextFile(dir / "Fïlm ü.avi", "12345");
  // The "*" is a legal character in a name here, yet the same character is a wildcard in searches,
  // so this file tests both readings.
  WriteTextFile(dir / "a*b.avi", "xy");
  WriteTextFile(dir / "notes.txt", "");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_directory(dir / "empty");
  std::filesystem::create_directory(dir / "hidden");
  WriteTextFile(dir / "hidden" / ".only", "h");

  // Folders and missing names report size 0, the same as an empty file, so the size alone does not
  // tell whether a file exists. A pattern that matches a file counts as existing too.
  struct TCase {
    std::string name;
    bool fileExists;
    bool dirExists;
    int64_t size;
  } cases[] = {
      {d + "/Fïlm ü.avi", true, false, 5},
      {d + "/a*b.avi", true, false, 2},  // a name with "*" is found as itself first
      {d + "/notes.txt", true, false, 0},
      {d + "/missing.avi", false, false, 0},
      {d + "/sub", false, true, 0},
      {d + "/sub/", false, false, 0},  // a folder name with a trailing "/" is not found
      {"/", false, true, 0},
      {d + "/*.txt", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideFileExists(c.name), c.fileExists);
    EXPECT_EQ(WideDirectoryExists(c.name), c.dirExists);
    EXPECT_EQ(WideFileSize(c.name), c.size);
  }
  EXPECT_TRUE(WideDirectoryIsEmpty(d + "/empty"));
  // A missing folder counts as empty, so this query cannot stand in for an existence check.
  EXPECT_TRUE(WideDirectoryIsEmpty(d + "/does-not-exist"));
  EXPECT_FALSE(WideDirectoryIsEmpty(d + "/hidden"));  // a hidden file counts
  EXPECT_FALSE(WideDirectoryIsEmpty(d));
  EXPECT_FALSE(WideDirectoryIsEmpty("/"));

  // A set is used because a folder search returns names in no fixed order.
  std::set<std::string> found;
  TWideSearchRec rec;
  for (bool more = WideFindFirst(d + "/*.avi", rec); more; more = WideFindNext(rec)) found.insert(rec.Name);
  EXPECT_EQ(found, (std::set<std::string>{"Fïlm ü.avi", "a*b.avi"}));
  found.clear();
  // "*.*" matches names without a dot as well, such as "sub", and the search also returns "." and
  // "..".
  for (bool more = WideFindFirst(d + "/*.*", rec); more; more = WideFindNext(rec)) {
    found.insert(rec.Name);
    if (rec.Name == "sub") {
      // Attr is a set of bits, so the folder bit is masked out before comparing.
      EXPECT_EQ(rec.Attr & kAttrDirectory, kAttrDirectory);
    }
  }
  WideFindClose(rec);
  EXPECT_EQ(found, (std::set<std::string>{".", "..", "Fïlm ü.avi", "a*b.avi", "notes.txt", "sub", "empty", "hidden"}));
}

TEST(UnicodeUtils, OpenCreateDelete) {
  TTempDir dir;
  const std::string file = (dir / "ä.bin").string();
  WriteTextFile(file, "data");
  struct TCase {
    std::string name;
    uint16_t mode;
    bool opens;
  } cases[] = {
      {file, kModeOpenRead | kModeShareDenyNone, true},
      {file, kModeOpenReadWrite | kModeShareDenyWrite, true},
      {file, kModeOpenWrite | kModeShareExclusive, true},
      {file, 0x03, false},  // no such access
      {file, 0x50, false},  // no such sharing
      {"", kModeOpenRead, false},
      {(dir / "missing").string(), kModeOpenRead, false},
      {dir.path().string(), kModeOpenRead, false},  // a folder is not a file
  };
  for (const auto& c : cases) {
    int fd = WideOpenFile(c.name, c.mode);
    EXPECT_EQ(fd >= 0, c.opens) << c.name << " mode " << c.mode;
    // Closing before the next row keeps one row's sharing mode from bearing on the next.
    if (fd >= 0) close(fd);
  }

  EXPECT_EQ(WideCreateFile("ab", kAccessWrite, 0, TCreateDisposition::CreateAlways), -1);
  // CreateNew refuses a name that already exists; the call after it succeeds because "new.bin" is
  // not there yet.
  EXPECT_EQ(WideCreateFile(file, kAccessWrite, 0, TCreateDisposition::CreateNew), -1);
  int fd = WideCreateFile((dir / "new.bin").string(), kAccessRead | kAccessWrite, 0, TCreateDisposition::CreateNew);
  ASSERT_GE(fd, 0);
  close(fd);

  ASSERT_TRUE(WideSetFileAttributes(file, kAttrReadOnly));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Read-only takes the write bit from owner, group and others alike. Going back to normal is only
  // required to return the owner's.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_TRUE(WideSetFileAttributes(file, kAttrNormal));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_FALSE(WideSetFileAttributes((dir / "missing").string(), kAttrNormal));

  EXPECT_TRUE(WideDeleteFile(file));
  // The second call fails because the file is already gone, and the folder below is refused
  // although it exists.
  EXPECT_FALSE(WideDeleteFile(file));
  EXPECT_FALSE(WideDeleteFile(dir.path().string()));
}

TEST(WFileStream, CreateOpenAndErrors) {
  TTempDir dir;
  const std::string name = (dir / "VTS_01_0.IFO").string();
  WriteTextFile(name, "old contents");
  {
    TWFileStream s(name, kModeCreate);  // empties an existing file
    EXPECT_EQ(s.Size(), 0);
    s.WriteBuffer("0123456789", 10);
    // Three bytes before the end of ten is position 7, and reading "789" moves to 10. Cutting the
    // file to 4 then pulls the position back to 4. The two seeks reach 2 and 3, which leaves one
    // byte for the failing read of three.
    EXPECT_EQ(s.Seek(-3, TSeekOrigin::End), 7);
    char c[3];
    s.ReadBuffer(c, 3);
    EXPECT_EQ(std::string(c, 3), "789");
    s.SetSize(4);
    EXPECT_EQ(s.Position(), 4);
    EXPECT_EQ(s.Size(), 4);
    EXPECT_EQ(s.Seek(2, TSeekOrigin::Begin), 2);
    EXPECT_EQ(s.Seek(1, TSeekOrigin::Current), 3);
    EXPECT_THROW(s.ReadBuffer(c, 3), EOrvStreamError);  // only one byte left
  }
  // Read only after the block has ended, when the stream is destroyed and its file closed.
  EXPECT_EQ(ReadWholeFile(name), "0123");
  {
    TWFileStream s(name, kModeOpenRead | kModeShareDenyNone);
    EXPECT_EQ(s.Size(), 4);
    TWFileStream copy((dir / "copy.IFO").string(), kModeCreate);
    // Moving to 3 first shows that a count of 0 rewinds the source: without that, only one byte
    // would be copied. A count of -1 copies what is left, which is nothing by then.
    s.Seek(3, TSeekOrigin::Begin);
    EXPECT_EQ(copy.CopyFrom(s, 0), 4);  // 0: the whole source from its start
    EXPECT_EQ(copy.CopyFrom(s, -1), 0);
    EXPECT_THROW(copy.CopyFrom(s, 1), EOrvStreamError);  // the source is used up
    EXPECT_THROW(s.WriteBuffer("x", 1), EOrvFileError);  // opened for reading
  }
  EXPECT_EQ(ReadWholeFile(dir / "copy.IFO"), "0123");

  const std::string missing = (dir / "missing.IFO").string();
  try {
    TWFileStream s(missing, kModeOpenRead | kModeShareDenyNone);
    FAIL() << "opened a missing file";
  } catch (const EOrvFileOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file " + missing);
  }
  const std::string noFolder = (dir / "no" / "x.IFO").string();
  try {
    // Create mode makes the file but not the folder it belongs in.
    TWFileStream s(noFolder, kModeCreate);
    FAIL() << "created a file in a missing folder";
  } catch (const EOrvFileCreateError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file " + noFolder);
  }
  try {
    // The rights have to be refused before the file is opened, since create mode would already
    // have emptied it.
    TWFileStream s(name, 1, kModeCreate);
    FAIL() << "accepted rights";
  } catch (const EOrvAssertion& e) {
    EXPECT_EQ(e.message(), "Wrong rights");
  }
  EXPECT_EQ(ReadWholeFile(name), "0123");  // the refused stream did not touch the file
}

TEST(CodePages, ListAndDecode) {
  const auto& list = CodePageList();
  std::set<int> numbers;
  for (const auto& cp : list) {
    // insert reports false for a number already in the set, so this catches a code page listed
    // twice.
    EXPECT_TRUE(numbers.insert(cp.Number).second) << cp.Number;
    EXPECT_FALSE(cp.Name.empty());
  }
  for (int needed : {437, 850, 866, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 28591, 65001})
    EXPECT_TRUE(numbers.count(needed)) << needed;
  EXPECT_STREQ(CodePageIconvName(1252), "CP1252");
  EXPECT_EQ(CodePageIconvName(12345), nullptr);

  // Code page 1200 stores two bytes per character, low byte first: AC 20 is U+20AC, the euro sign.
  // Its bytes include a zero, so the string is built with an explicit length of 4; otherwise it
  // would end after "A".
  struct TCase {
    int codePage;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {1252, "\x80 caf\xE9", "€ café"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {866, "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
      {437, "\x9B\xE1", "¢ß"},
      {932, "\x82\xA0\x83\x41", "あア"},
      {1253, "\xC1\xE8\xDE\xED\xE1", "Αθήνα"},
      {1200, std::string("A\0\xAC\x20", 4), "A€"},
      {65001, "ok \xFF end", "ok \xEF\xBF\xBD end"},  // undecodable byte: replacement character, decoding goes on
      {65001, "cut \xE2\x82", "cut \xEF\xBF\xBD"},    // sequence cut off at the end
      {1252, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCodePage(c.codePage, c.bytes), c.utf8) << c.codePage;
  EXPECT_EQ(DecodeCodePage(12345, "x"), std::nullopt);
  // Each E9 byte becomes the two-byte UTF-8 form of "é", so the output is twice the input. That
  // many bytes also show that decoding is not limited to a small fixed buffer.
  std::string big(100000, '\xE9');
  auto decoded = DecodeCodePage(1252, big);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 200000u);
}
