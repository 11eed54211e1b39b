// Checks and folder work of a new conversion job.

#include "app/U_ConversionJob.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace conversionjob;
namespace fs = std::filesystem;

TEST(ConversionJob, DvdNameFromTheFirstSource) {
  struct TCase {
    const char* source;
    const char* name;
  } cases[] = {
      {"/v/Holiday.avi", "Holiday"}, {"/v/Holiday...avi", "Holiday"}, {"/v/  Trip..mp4", "Trip"},
      {"/v/a.b.c.vob", "a.b.c"},     {"/v/....avi", ""},             {"/v/noext", "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(DvdNameFromSource(c.source), c.name) << c.source;
}

TEST(ConversionJob, ProgressValue) {
  struct TCase {
    int64_t done, total;
    int32_t value;
  } cases[] = {{0, 100, 0}, {50, 100, 32768}, {100, 100, 65536}, {1, 3, 21845}, {5, 0, 0}, {5, -1, 0}, {200, 100, 65536}};
  for (const auto& c : cases) EXPECT_EQ(ProgressValue(c.done, c.total), c.value) << c.done << "/" << c.total;
}

TEST(ConversionJob, FreeSpaceOfAFolderNotMadeYet) {
  testsupport::TTempDir dir;
  const std::string missing = (dir / "not/yet/made").string();
  uint64_t free = WorkingFolderFreeSpace(missing);
  EXPECT_GT(free, 0u);
  EXPECT_TRUE(EnoughFreeSpace(free, static_cast<int64_t>(free)));  // exactly the target: the job starts
  EXPECT_FALSE(EnoughFreeSpace(free, static_cast<int64_t>(free) + 1));
  auto df = testsupport::RunCommand({"df", "--output=target", dir.path().string()});
  ASSERT_EQ(df.exitCode, 0);
  std::string mount = df.output.substr(df.output.find('\n') + 1);
  while (!mount.empty() && (mount.back() == '\n' || mount.back() == ' ')) mount.pop_back();
  EXPECT_EQ(MountPointOf(missing), mount);
}

TEST(ConversionJob, DvdFolderDeletionIsRefusedWhereItWouldLoseUserData) {
  testsupport::TTempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work / "Film" / "VIDEO_TS");
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  const std::string source = (work / "Film" / "film.avi").string();
  testsupport::WriteTextFile(source, "x");
  struct TCase {
    std::string folder;
    std::vector<std::string> sources;
    const char* refusal;  // empty: allowed
  } cases[] = {
      {(work / "Film/").string(), {"/elsewhere/film.avi"}, ""},
      {(work / "Film/").string(), {source}, "holds the source file"},
      {(work / " . /").string(), {}, "no name of its own"},
      {(work / "").string(), {}, "working folder itself"},
      {(work / "Film/..").string(), {}, "working folder itself"},
      {work.string() + "/./", {}, "working folder itself"},
      {"/", {}, "no name of its own"},
      {(dir / "home/").string(), {}, "home folder"},
      {(dir / "x/../work").string(), {}, "working folder itself"},
  };
  for (const auto& c : cases) {
    std::string why = WhyDvdFolderIsNotDeletable(c.folder, work.string(), c.sources);
    if (*c.refusal == '\0')
      EXPECT_EQ(why, "") << c.folder;
    else
      EXPECT_THAT(why, testing::HasSubstr(c.refusal)) << c.folder;
  }
}

TEST(ConversionJob, PrepareDvdFolderClearsItsContentAndMakesAudioTs) {
  testsupport::TTempDir dir;
  const fs::path folder = dir / "work" / "Film";
  fs::create_directories(folder / "VIDEO_TS");
  testsupport::WriteTextFile(folder / "VIDEO_TS" / "VTS_01_1.VOB", "old");
  testsupport::WriteTextFile(folder / "notes.txt", "old");
  std::string error;
  ASSERT_TRUE(PrepareDvdFolder(folder.string() + "/", true, error)) << error;
  EXPECT_TRUE(fs::is_directory(folder / "AUDIO_TS"));
  EXPECT_FALSE(fs::exists(folder / "VIDEO_TS"));
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));

  ASSERT_TRUE(PrepareDvdFolder((dir / "new/Other/").string(), false, error)) << error;
  EXPECT_TRUE(fs::is_directory(dir / "new/Other/AUDIO_TS"));

  testsupport::WriteTextFile(dir / "file", "x");
  EXPECT_FALSE(PrepareDvdFolder((dir / "file/Sub/").string(), false, error));
  EXPECT_THAT(error, testing::HasSubstr("AUDIO_TS"));
}
