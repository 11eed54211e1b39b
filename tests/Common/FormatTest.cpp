/*
 * Pins down printf-style formatting with typed arguments: the text each directive yields, and how
 * a format that does not fit its arguments comes back unfilled instead of failing.
 */
#include "Common/U_Format.h"

#include <gtest/gtest.h>

TEST(Format, FillsTypedDirectives) {
  EXPECT_EQ(Format("%.2d:%.2d", 5, 7), "05:07");
  EXPECT_EQ(Format("%-4d %s", 12, "b."), "12   b.");
  EXPECT_EQ(Format("%.3g %s", 1.5, "Mb."), "1.5 Mb.");
  EXPECT_EQ(Format("%x|%X|%u", 255, 255u, uint64_t{1} << 40), "ff|FF|1099511627776");
  EXPECT_EQ(Format("%*d|%.*f", 4, 7, 2, 3.14159), "   7|3.14");
  EXPECT_EQ(Format("100%% %s", std::string("done")), "100% done");
  EXPECT_EQ(Format("Cannot open file %s", "/tmp/ä b"), "Cannot open file /tmp/ä b");
  EXPECT_EQ(Format("[%c%c]", 'a', uint8_t{66}), "[aB]");
}

TEST(Format, MismatchGivesRawText) {
  // A single integer satisfies none of these formats: they need another type, a second argument or
  // a complete, accepted directive.
  const std::vector<TFormatArg> one = {TFormatArg(3)};
  const char* failing[] = {"%s", "%d %d", "%f", "%", "%q", "%5", "%n", "%*d"};
  for (const char* fmt : failing) EXPECT_FALSE(TryFormat(fmt, one).has_value()) << fmt;
  EXPECT_EQ(Format("%s and %d", 3, "x"), "%s and %d");
  EXPECT_EQ(Format("only %d", 1, 2), "only 1");  // extra arguments are ignored
}
