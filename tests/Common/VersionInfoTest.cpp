/*
 * Checks version numbers at three levels: parsing and packing version text, reading the version
 * note embedded in the built program and libraries, and the fixed words derived from the packed
 * number. For the note, readelf serves as an independent second reader, and its dump is decoded
 * here and compared with what TVersionInfo returns. Files without such a note must give empty
 * strings and zeros, not errors.
 */
#include "Common/C_VersionInfo.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

using namespace testsupport;

namespace {

// The version strings of the note with owner "Orv", decoded from readelf's hex dump.
std::map<std::string, std::string> ReadelfVersionStrings(const std::filesystem::path& file) {
  TCommandResult result = RunCommand({"readelf", "-n", file.string()});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::map<std::string, std::string> strings;
  std::istringstream lines(result.output);
  std::string line;
  // Set when a line names our owner and cleared once its data has been read, so the data of other
  // notes is skipped.
  bool ours = false;
  while (std::getline(lines, line)) {
    if (line.find("Owner") != std::string::npos) continue;
    // Without -W the description data may follow on the next line.
    if (std::regex_search(line, std::regex("^\\s+Orv\\s+0x"))) ours = true;
    const auto data = line.find("description data:");
    if (!ours || data == std::string::npos) continue;
    // 17 is the length of "description data:", so the stream starts at the first hex byte.
    std::istringstream bytes(line.substr(data + 17));
    std::string hex, pair;
    while (bytes >> hex) {
      const char c = static_cast<char>(std::stoi(hex, nullptr, 16));
      // The data is a run of "name=value" strings, each ended by a zero byte. Characters collect
      // until that byte, then the entry is stored.
      if (c != '\0') {
        pair += c;
        continue;
      }
      // Splitting at the first "=" keeps later ones in the value. An entry without "=" is dropped.
      if (auto equals = pair.find('='); equals != std::string::npos)
        strings[pair.substr(0, equals)] = pair.substr(equals + 1);
      pair.clear();
    }
    ours = false;
  }
  return strings;
}

}  // namespace

TEST(VersionInfo, PackedVersions) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"2.0.13.128", 0x02003480u},
      {"2, 0, 13, 128", 0x02003480u},
      {"1.2", 0x01020000u},
      {"1.2.3.1024", 0x01020C00u},  // the build has 10 bits: 1024 is 0
      {"", 0u},
      {"v2.x1", 0x02010000u},       // letters are skipped
      {"2.0.0.95.7.9", 0x0200005Fu},  // parts past the fourth are not used
  };
  for (auto [text, packed] : cases) EXPECT_EQ(ParseVersionString(text), packed) << text;
  EXPECT_EQ(PackedVersionToText(ParseVersionString("2.1.0.5")), "2.1.0.5");
}

TEST(VersionInfo, VersionTextAsNumber) {
  const std::pair<const char*, double> cases[] = {
      {"2.0.13.128", 2.013128}, {"", 0}, {"1.5", 1.5}, {"2,0,13", 2.013}, {"3.", 3.0}, {"2.0.13 beta", 2.013},
      {"abc", 0},
  };
  for (auto [text, number] : cases) EXPECT_DOUBLE_EQ(TVersionInfo::VersionToFloat(text), number) << text;
}

TEST(VersionInfo, DeliverablesCarryTheVersionThatReadelfShows) {
  for (const char* name : {"movrana", "liborv_kro.so", "libpelvue.so"}) {
    SCOPED_TRACE(name);
    const auto file = BinaryDir() / name;
    const auto expected = ReadelfVersionStrings(file);
    // With an empty map the at() calls below would throw instead of giving a readable failure.
    ASSERT_FALSE(expected.empty());
    TVersionInfo info(file.string());
    EXPECT_TRUE(info.InfoLoaded());
    EXPECT_EQ(info.FileVersion(), expected.at("FileVersion"));
    EXPECT_EQ(info.ProductVersion(), expected.at("ProductVersion"));
    EXPECT_EQ(info.ProductName(), expected.at("ProductName"));
    EXPECT_EQ(info.OriginalFilename(), name);
    EXPECT_EQ(info.FileDescription(), expected.at("FileDescription"));
    EXPECT_EQ(info.FileVersionInt(), ParseVersionString(expected.at("FileVersion")));
    EXPECT_EQ(info.FileSize(), static_cast<int64_t>(std::filesystem::file_size(file)));
    EXPECT_EQ(info.TranslationValue(), 0x04E40409u);
    EXPECT_EQ(info.LanguageName(), "English");
  }
  TCommandResult version = RunCommand({(BinaryDir() / "movrana").string(), "--version"});
  EXPECT_EQ(version.output, "Movrana " + TVersionInfo((BinaryDir() / "movrana").string()).FileVersion() + "\n");
}

TEST(VersionInfo, FileWithoutNoteReadsEmpty) {
  TTempDir dir;
  // The text looks like a version entry but is not in a note, so it must be ignored.
  WriteTextFile(dir / "plain.txt", "FileVersion=1.2.3.4\n");
  // This test program is an ELF file with notes of other owners but none of ours.
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  for (const std::string& file : {(dir / "plain.txt").string(), self, (dir / "missing").string()}) {
    SCOPED_TRACE(file);
    TVersionInfo info(file);
    EXPECT_FALSE(info.InfoLoaded());
    EXPECT_EQ(info.FileVersion(), "");
    EXPECT_EQ(info.CompanyName(), "");
    EXPECT_EQ(info.FileVersionInt(), 0u);
    EXPECT_EQ(info.FileVersionFloat(), 0.0);
    EXPECT_EQ(info.FileMajorVersion(), 0u);
    EXPECT_EQ(info.LanguageCount(), 0u);
    EXPECT_EQ(info.LanguageName(), "");
  }
  // The size is known even without version data: the line written above is 20 bytes with its
  // newline.
  EXPECT_EQ(TVersionInfo((dir / "plain.txt").string()).FileSize(), 20);
}

TEST(VersionInfo, FixedVersionWords) {
  TVersionInfo info((BinaryDir() / "movrana").string());
  const uint32_t packed = info.FileVersionInt();
  EXPECT_EQ(info.FileMajorVersion(), ((packed >> 24) << 16) | ((packed >> 16) & 0xFF));
  EXPECT_EQ(info.FileMinorVersion(), (((packed >> 10) & 0x3F) << 16) | (packed & 0x3FF));
  EXPECT_EQ(info.FileType(), 1u);
  EXPECT_EQ(TVersionInfo((BinaryDir() / "liborv_kro.so").string()).FileType(), 2u);
}
