// The original-files copier: numbering, folder listing, cancellation and failures, on real files.

#include "AppTestSupport.h"
#include "app/job/U_FileBrowser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <fstream>
#include <sys/stat.h>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testsupport::ReadWholeFile;
using testsupport::WriteTextFile;
namespace fs = std::filesystem;

namespace {

// Sorted because a directory iterator promises no order, and the tests compare whole lists and
// take front() as the lowest number. Subfolders are listed too, but not entered.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Wires a copier to counters and a log. The tests fill the tree, run CopyTo and then look at the
// destination folder, the counters and the logged lines.
class Copier : public ::testing::Test {
protected:
  Copier() {
    apptest::Application();
    tree.SetLog([this](const void*, TSeverity severity, std::string_view fmt, std::span<const TFormatArg> args) {
      // The same lock is taken here and in Logged, so a line logged from another thread cannot
      // collide with a test that is reading the list.
      std::lock_guard guard(logLock);
      log.push_back({severity, FormatOrRaw(fmt, args)});
    });
    tree.OnStart = [this] { ++starts; };
    tree.OnDone = [this] { ++dones; };
  }
  // Starts the copy and waits for its end.
  bool CopyTo(const fs::path& destination) {
    // False here means that the copier refused to start, in which case there is no end to wait
    // for.
    if (!tree.StartCopy(destination.string() + "/")) return false;
    // Both conditions are needed: OnDone may run while the copier still counts as copying. A test
    // that copies more than once must set dones back to 0 first, or the first half is already true
    // from the earlier run.
    return apptest::SpinUntil([this] { return dones > 0 && !tree.Copying(); }, 20000);
  }
  std::vector<std::string> Logged(TSeverity severity) {
    std::lock_guard guard(logLock);
    std::vector<std::string> texts;
    for (const auto& [s, text] : log)
      if (s == severity) texts.push_back(text);
    return texts;
  }

  // Declared first and therefore destroyed last, so the folder outlives the tree that works in it.
  testsupport::TTempDir dir;
  TBrowseTree tree;
  std::mutex logLock;
  std::vector<std::pair<TSeverity, std::string>> log;
  int starts = 0;
  int dones = 0;
};

}  // namespace

TEST_F(Copier, FilesAreNumberedWithTheDigitsOfTheirCount) {
  // One count for each width: 9 files need one digit, 12 need two and 100 need three.
  for (size_t count : {9u, 12u, 100u}) {
    SCOPED_TRACE(count);
    std::vector<std::string> files;
    for (size_t i = 0; i < count; ++i) {
      files.push_back((dir / ("src" + std::to_string(count)) / ("f" + std::to_string(i) + ".avi")).string());
      fs::create_directories(fs::path(files.back()).parent_path());
      WriteTextFile(files.back(), "content " + std::to_string(i));
    }
    tree.Clear();
    dones = 0;
    ASSERT_TRUE(tree.AddFiles(files));
    // A separate folder for each count, so that the number of names found belongs to this round
    // alone.
    const fs::path out = dir / ("out" + std::to_string(count));
    ASSERT_TRUE(CopyTo(out));
    const auto names = Names(out);
    ASSERT_EQ(names.size(), count);
    // The first number is padded to the width of the count: "1", "01" or "001". The padding also
    // makes the alphabetical order the numerical one, so names.front() is the first file.
    const std::string width = count == 9 ? "1" : count == 12 ? "01" : "001";
    EXPECT_EQ(names.front(), width + " - f0.avi");
    EXPECT_EQ(ReadWholeFile(out / names.front()), "content 0");
    // The last file carries the count itself, and its source index is one lower: "12 - f11.avi"
    // for 12 files.
    EXPECT_THAT(names, Contains(std::to_string(count) + " - f" + std::to_string(count - 1) + ".avi"));
  }
  // starts is not reset between the rounds, so it adds up to one start for each of the three.
  EXPECT_EQ(starts, 3);
  EXPECT_THAT(Logged(TSeverity::EVT_INFO), Contains(HasSubstr("Copying \"")));
  EXPECT_TRUE(Logged(TSeverity::EVT_ERROR).empty());
}

TEST_F(Copier, TimesAndTheReadOnlyBitAreKept) {
  const fs::path source = dir / "film.avi";
  WriteTextFile(source, std::string(300000, 'x'));  // more than one chunk
  // utimensat takes the access time first and the modification time second. The two differ by
  // 200,000,000 seconds, so a copy that swapped them would be noticed.
  const timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);
  // The missing file is dropped while the list is built. AddFiles still succeeds, the total counts
  // film.avi only, and the copy is numbered "1" as the single entry.
  ASSERT_TRUE(tree.AddFiles({source.string(), (dir / "missing.avi").string()}));
  EXPECT_EQ(tree.TotalBytes(), 300000);
  ASSERT_TRUE(CopyTo(dir / "out"));
  const fs::path copy = dir / "out" / "1 - film.avi";
  struct stat info {};
  // Read before the contents are compared, because reading the copy could move its access time.
  ASSERT_EQ(stat(copy.c_str(), &info), 0);
  EXPECT_EQ(ReadWholeFile(copy), ReadWholeFile(source));
  EXPECT_EQ(info.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(info.st_atim.tv_sec, 1000000000);
  // The mask 0222 covers the write bits of owner, group and others; none of them may be set.
  EXPECT_EQ(info.st_mode & 0222, 0u);
  EXPECT_EQ(tree.CopiedBytes(), 300000);
}

TEST_F(Copier, NothingToCopyStartsNothing) {
  EXPECT_FALSE(tree.AddFiles({}));
  // A list in which no file exists is refused like an empty one, and StartCopy then has nothing to
  // work on.
  EXPECT_FALSE(tree.AddFiles({(dir / "missing.avi").string()}));
  EXPECT_FALSE(tree.StartCopy((dir / "out").string()));
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(tree.Stop());
}

TEST_F(Copier, AFolderIsListedWithoutItsDotFolders) {
  for (const char* sub : {"src/.git", "src/sub"}) fs::create_directories(dir / sub);
  WriteTextFile(dir / "src" / "a.txt", "12345");
  WriteTextFile(dir / "src" / ".hidden", "123");
  WriteTextFile(dir / "src" / ".git" / "config", "1234567");
  WriteTextFile(dir / "src" / "sub" / "b.txt", "12");
  ASSERT_TRUE(tree.AddFolder((dir / "src").string() + "/", true));
  // 5 bytes of a.txt, 3 of .hidden and 2 of sub/b.txt make 10. The 7 bytes in .git are not
  // counted: the rule drops dot folders, not dot files.
  EXPECT_EQ(tree.TotalBytes(), 10);
  ASSERT_TRUE(CopyTo(dir / "out"));
  // Files from a folder keep their names and their place below it; the numbering applies to
  // AddFiles.
  EXPECT_THAT(Names(dir / "out"), ElementsAre(".hidden", "a.txt", "sub"));
  EXPECT_EQ(ReadWholeFile(dir / "out" / "sub" / "b.txt"), "12");

  // Not recursive: the folder's own files only, measured alone after a Clear.
  tree.Clear();
  ASSERT_TRUE(tree.AddFolder((dir / "src").string(), false));
  // 5 and 3 bytes; the 2 in sub are left out.
  EXPECT_EQ(tree.TotalBytes(), 8);
}

TEST_F(Copier, CancellingRemovesThePartlyCopiedFileAndStillEnds) {
  const fs::path big = dir / "big.avi";
  {
    std::ofstream out(big, std::ios::binary);
  }
  // Growing the empty file gives it 512 MiB without writing them, which makes the copy long enough
  // for a progress call to come before its end.
  fs::resize_file(big, 512ull << 20);
  WriteTextFile(dir / "after.avi", "after");
  ASSERT_TRUE(tree.AddFiles({big.string(), (dir / "after.avi").string()}));
  int ticks = 0;
  tree.OnProgress = [&](int position, const TFileEntry& current) {
    ++ticks;
    // Each progress call must be about the big file: after the cancellation the second file is
    // never begun.
    EXPECT_EQ(current.SourcePath(), big.string());
    EXPECT_LT(position, 65535);
    // Stop is called from inside the progress callback and on the first tick only. It returns true
    // there because a copy is running, and false at the end of the test when none is.
    if (ticks == 1) {
      EXPECT_TRUE(tree.Stop(true));
    }
  };
  ASSERT_TRUE(CopyTo(dir / "out"));
  EXPECT_GE(ticks, 1);
  // A cancelled copy reports its end once, just as a finished one does; CopyTo depends on that.
  EXPECT_EQ(dones, 1);
  EXPECT_TRUE(Names(dir / "out").empty());
  EXPECT_FALSE(tree.Stop());
}

TEST_F(Copier, AFileThatFailsIsLeftOutAndTheOthersAreCopied) {
  // A source that cannot be read is skipped; a destination that cannot be written (a full disk) makes
  // the copy a failed one.
  struct TCase {
    const char* Name;
    // Runs after AddFiles has accepted the source, so the failure strikes during the copy and not
    // while the list is built.
    std::function<void(const fs::path& source, const fs::path& out)> Break;
    const char* Error;
    bool WriteFailed;
    rlim_t FileSizeLimit;  // bytes a file may grow to while copying; 0 = no limit
  };
  const TCase cases[] = {
      {"gone", [](const fs::path& source, const fs::path&) { fs::remove(source); }, "COPY ORIGINAL: Can't open File", false, 0},
      {"destination is a folder",
       [](const fs::path&, const fs::path& out) { fs::create_directories(out / "1 - broken.avi"); },
       "COPY ORIGINAL: Can't create destination File", true, 0},
      {"unreadable",
       [](const fs::path& source, const fs::path&) {
         // A folder takes the place of the file: it can be opened for reading, but the read itself
         // fails, which leads to a different message than the missing file.
         fs::remove(source);
         fs::create_directory(source);
       },
       "COPY ORIGINAL: Can't read File", false, 0},
      // Shrunk since it was listed: what was read is not a whole copy.
      {"shrunk", [](const fs::path& source, const fs::path&) { fs::resize_file(source, 10); }, nullptr, false, 0},
      // The file-size limit refuses writes past it as a full disk refuses them.
      {"disk full", [](const fs::path&, const fs::path&) {}, "COPY ORIGINAL: Can't write destination File", true, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    testsupport::TTempDir work;
    const fs::path broken = work / "broken.avi";
    WriteTextFile(broken, std::string(1000, 'b'));
    WriteTextFile(work / "good.avi", "good");
    tree.Clear();
    log.clear();
    dones = 0;
    ASSERT_TRUE(tree.AddFiles({broken.string(), (work / "good.avi").string()}));
    // Made beforehand so that a case can put an obstacle in it, such as a folder with the very
    // name the copy would get.
    fs::create_directories(work / "out");
    c.Break(broken, work / "out");
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit returns an error that the copier can handle.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    if (c.FileSizeLimit) {
      // Only the soft limit is lowered; with the hard limit unchanged the process may raise it
      // again afterwards. At 500 bytes the 1000-byte file fails and the 4-byte one still fits.
      const rlimit limited{c.FileSizeLimit, before.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    const bool ended = CopyTo(work / "out");
    // Limit and handler are restored before the outcome is asserted, because a failed ASSERT
    // leaves the function at once.
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(ended);
    // The second file keeps number 2 although the first one failed.
    EXPECT_EQ(ReadWholeFile(work / "out" / "2 - good.avi"), "good");
    // Tests for a regular file and not for mere existence, since one case has a folder of that
    // name there.
    EXPECT_FALSE(fs::is_regular_file(work / "out" / "1 - broken.avi"));
    EXPECT_EQ(tree.WriteFailed(), c.WriteFailed);
    if (c.Error) {
      // Exactly one error line: the failed file is reported once and the good one adds nothing.
      EXPECT_THAT(Logged(TSeverity::EVT_ERROR), ElementsAre(HasSubstr(c.Error)));
    }
  }
  // The next copy starts without the failure.
  tree.Clear();
  WriteTextFile(dir / "again.avi", "again");
  ASSERT_TRUE(tree.AddFiles({(dir / "again.avi").string()}));
  dones = 0;
  ASSERT_TRUE(CopyTo(dir / "out"));
  EXPECT_FALSE(tree.WriteFailed());
}
