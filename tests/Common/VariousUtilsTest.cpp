#include "Common/Various_utils.h"

#include "Common/U_Exceptions.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(VariousUtils, ByteSizeToText) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0    b."},
      {1023, "1023 b."},
      {-5, "-5   b."},  // signed, never a huge unsigned number
      {1024, "1 Kb."},
      {1536 * 1024, "1.5 Mb."},
      {12595, "12.3 Kb."},
      {int64_t{1048576} * 1010, "1010 Mb."},
      {int64_t{1} << 50, "1024 Tb."},
      {int64_t{1} << 60, "1048576 Tb."},
  };
  for (auto [count, text] : cases) EXPECT_EQ(ByteSizeToText(count), text) << count;
}

TEST(VariousUtils, CompareNumberedNames) {
  EXPECT_LT(CompareNumberedNames("2.0.0.95", "2.0.0.100"), 0);
  EXPECT_EQ(CompareNumberedNames("2.0.1", "2.0.1.0"), 0);
  EXPECT_GT(CompareNumberedNames("3", "2.9.9"), 0);
  EXPECT_EQ(CompareNumberedNames("v 2.0", "2.0x"), 0);
  EXPECT_EQ(CompareNumberedNames("", ""), 0);
}

TEST(VariousUtils, DurationToText) {
  EXPECT_EQ(DurationToText(':', 3725000 / 86400000.0), "62:05");
  EXPECT_EQ(DurationToText(':', 0), "00:00");
  EXPECT_EQ(DurationToText('.', 1.0 + 61000 / 86400000.0), "01.01");  // whole days are ignored
  EXPECT_EQ(DurationToText(':', 3725999 / 86400000.0), "62:05");       // seconds are truncated
}

TEST(VariousUtils, WrapWideText) {
  struct TCase {
    std::u32string text;
    int width;
    int limit;
    std::u32string line;
    std::u32string rest;
  } cases[] = {
      {U"short", 10, 20, U"short", U""},
      {U"hello world again", 7, 20, U"hello", U"world again"},
      {U"abcdefghij", 4, 20, U"abcd-", U"efghij"},
      {U"abcdefgh ij", 4, 20, U"abcdefgh", U"ij"},     // forward search finds the blank
      {U"abcdefgh ij", 4, 6, U"abcd-", U"efgh ij"},    // but not past the limit
      {U"abc", 0, 0, U"a-", U"bc"},                     // width below 1 counts as 1
      // Letters whose low byte is that of a break character are letters: U+0420, U+062D, U+4E2D.
      {U"ПР ОГРАММУ", 6, 20, U"ПР", U"ОГРАММУ"},
      {U"ГОРОД ПРОГРАММУ", 12, 20, U"ГОРОД", U"ПРОГРАММУ"},
      {U"حخحخ حخ", 2, 3, U"حخ-", U"حخ حخ"},
      {U"中文中文中文", 4, 4, U"中文中文", U"中文"},        // ideographs break without a hyphen
      {U"ＮＨＫ　ＮＨＫ", 2, 3, U"ＮＨＫ", U"ＮＨＫ"},      // at the ideographic space, trimmed
      {U"ab中文", 2, 2, U"ab-", U"中文"},                  // a Latin word before them keeps it
      {U"ab\u00A0cd ef", 4, 4, U"ab\u00A0c-", U"d ef"},  // a no-break space never breaks
  };
  for (const auto& c : cases) {
    std::u32string text = c.text, line;
    WrapWideText(text, {U' ', U'-', U'.', U'\u3000'}, c.width, line, c.limit);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(text, c.rest);
  }
  std::u32string text = U"abcdef", line;
  int rounds = 0;
  while (!text.empty() && rounds < 100) {
    WrapWideText(text, {U' '}, 0, line, 0);
    ++rounds;
  }
  EXPECT_TRUE(text.empty());
}

TEST(VariousUtils, AlignmentAndBytes) {
  EXPECT_EQ(AlignUp(2049, 2048), 4096u);
  EXPECT_EQ(AlignUp(2048, 2048), 2048u);
  EXPECT_EQ(AlignUp(0, 16), 0u);
  EXPECT_EQ(AlignUp64(int64_t{5} << 32 | 1, 2048), (int64_t{5} << 32) + 2048);
  const int64_t values[] = {5, -3, 9};
  EXPECT_EQ(MinInt64Array(values), -3);
  EXPECT_THROW(MinInt64Array({}), EOrvAssertion);
  EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
  EXPECT_EQ(LowerCaseChar('Q'), 'q');
  EXPECT_EQ(LowerCaseChar('\xC4'), '\xC4');
}

TEST(VariousUtils, FileSystemQueries) {
  EXPECT_GT(DiskFreeSpace("/tmp"), 0u);
  EXPECT_GT(DiskFreeSpace(""), 0u);
  // A folder yet to be made is measured on its nearest existing parent. Other tests write files
  // meanwhile, so the two readings only have to agree to within a few hundred megabytes.
  const double missing = static_cast<double>(DiskFreeSpace("/tmp/no-such-folder/not/yet"));
  const double parent = static_cast<double>(DiskFreeSpace("/tmp"));
  EXPECT_GT(missing, 0.0);
  EXPECT_NEAR(missing, parent, 512.0 * 1024 * 1024);
  EXPECT_EQ(FileSizeByName("/nonexistent/file"), 0);
  EXPECT_NEAR(UnixSecondsToDateTime(0), 25569.0, 1e-9);
}
