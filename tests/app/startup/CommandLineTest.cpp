// The command line as the program normalises it.

#include "app/startup/U_CommandLine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAreArray;

TEST(CommandLine, Normalisation) {
  // At 300 characters the value is longer than the 255 that are kept. The cut falls after the
  // split at "=", so "-fl=" does not count towards the limit and all 255 remaining characters
  // belong to the value.
  const std::string longValue(300, 'v');
  struct TCase {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> entries;
  } cases[] = {
      {"joined with =", {"-auto=TRUE"}, {"auto", "TRUE"}},
      {"split", {"-auto", "TRUE"}, {"auto", "TRUE"}},
      {"no dash", {"auto=TRUE"}, {"auto", "TRUE"}},
      {"=word is not split", {"=word"}, {"word"}},
      {"blank entries go", {"  ", "", "-file", " /v/a.avi "}, {"file", "/v/a.avi"}},
      {"absolute paths kept whole", {"-file", "/home/a/clip.avi"}, {"file", "/home/a/clip.avi"}},
      {"a path after =", {"-file=/home/a/clip.avi"}, {"file", "/home/a/clip.avi"}},
      {"only the first = splits", {"-file=/v/a=b.avi"}, {"file", "/v/a=b.avi"}},
      {"one dash removed", {"--close"}, {"-close"}},
      {"value cut to 255", {"-fl=" + longValue}, {"fl", longValue.substr(0, 255)}},
      {"bare path", {"/v/film.mp4"}, {"/v/film.mp4"}},
  };
  for (const auto& c : cases) EXPECT_THAT(TCmdLine(c.arguments).Entries(), ElementsAreArray(c.entries)) << c.what;
}

TEST(CommandLine, OptionsCompareWithoutCase) {
  // Only one flat list of entries is kept, so an option's value is simply the entry that follows
  // its name: "FILE" is followed by "/v/A.avi", while "close" stands last and has nothing after
  // it.
  TCmdLine cmd({"-FILE", "/v/A.avi", "-Auto", "true", "-close"});
  EXPECT_TRUE(cmd.HasOption("file"));
  EXPECT_TRUE(cmd.HasOption("CLOSE"));
  EXPECT_FALSE(cmd.HasOption("shutdown"));
  EXPECT_EQ(cmd.OptionValue("file"), "/v/A.avi");  // values keep their case
  EXPECT_EQ(cmd.OptionValue("auto"), "true");
  EXPECT_EQ(cmd.OptionValue("close"), "");  // the last entry has no value
  // An absent option gives the same empty text as one without a value; HasOption tells the two
  // apart.
  EXPECT_EQ(cmd.OptionValue("fl"), "");
}
