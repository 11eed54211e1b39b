// Checks and folder work of a new conversion job.

#include "Common/Various_utils.h"
#include "IFO/mux/U_DVDMux_50.h"
#include "IFO/menus/U_Menu_50.h"
#include "app/job/U_ConversionDriver.h"
#include "app/job/U_ConversionJob.h"
#include "app/settings/U_MovranaSettings.h"
#include "app/project/U_VTHelper.h"
#include "conversion/U_AvConverter.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QString>

#include <cstdlib>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace conversionjob;
namespace fs = std::filesystem;

// The extension goes first, then dots and spaces at the ends; dots inside stay. "  Trip..mp4"
// becomes "  Trip." and then "Trip", while "....avi" leaves "..." and then nothing, which is
// replaced by "DVD".
TEST(ConversionJob, DvdNameFromTheFirstSource) {
  struct TCase {
    const char* source;
    const char* name;
  } cases[] = {
      {"/v/Holiday.avi", "Holiday"}, {"/v/Holiday...avi", "Holiday"}, {"/v/  Trip..mp4", "Trip"},
      {"/v/a.b.c.vob", "a.b.c"},     {"/v/noext", "noext"},
      // Names that would put the disc into the working folder or its parent.
      {"/v/....avi", "DVD"},         {"/v/...avi", "DVD"},           {"/v/ .. .avi", "DVD"},  {"/v/.avi", "DVD"},
  };
  for (const auto& c : cases) EXPECT_EQ(DvdNameFromSource(c.source), c.name) << c.source;
}

// Progress is scaled to 65536 and cut to a whole number: 1 of 3 is 21845.33 and gives 21845. A
// total of zero or less gives 0 instead of a division, and more done than the total stays at
// 65536.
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
  // Measured once and reused for both comparisons, so other programs writing to the disk meanwhile
  // cannot change the outcome.
  uint64_t free = WorkingFolderFreeSpace(missing);
  EXPECT_GT(free, 0u);
  EXPECT_TRUE(EnoughFreeSpace(free, static_cast<int64_t>(free)));  // exactly the target: the job starts
  EXPECT_FALSE(EnoughFreeSpace(free, static_cast<int64_t>(free) + 1));
  // df needs an existing path, so it is asked about the parent that does exist. MountPointOf()
  // must find the same mount for the folder that is not there yet.
  auto df = testsupport::RunCommand({"df", "--output=target", dir.path().string()});
  ASSERT_EQ(df.exitCode, 0);
  // The first line of the output is the column title; the mount point follows on the second.
  std::string mount = df.output.substr(df.output.find('\n') + 1);
  while (!mount.empty() && (mount.back() == '\n' || mount.back() == ' ')) mount.pop_back();
  EXPECT_EQ(MountPointOf(missing), mount);
}

TEST(ConversionJob, DvdFolderDeletionIsRefusedWhereItWouldLoseUserData) {
  testsupport::TTempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work / "Film" / "VIDEO_TS");
  fs::create_directories(dir / "home");
  // Points the home folder into the temporary tree, so the check can be tried without the real
  // one. The setting stays for the rest of the process.
  setenv("HOME", (dir / "home").c_str(), 1);
  // Lies inside the folder to be deleted. The same folder is allowed with a source elsewhere and
  // refused with this one.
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
  // The refused spellings of the working folder use a trailing slash, "." and "..", one of them
  // through a folder "x" that does not exist. Paths therefore have to be normalised before they
  // are compared.
  for (const auto& c : cases) {
    std::string why = WhyDvdFolderIsNotDeletable(c.folder, work.string(), c.sources);
    // The empty text needs an exact comparison, since each string contains the empty one and
    // HasSubstr would pass on any refusal.
    if (*c.refusal == '\0')
      EXPECT_EQ(why, "") << c.folder;
    else
      EXPECT_THAT(why, testing::HasSubstr(c.refusal)) << c.folder;
  }
}

// Nothing, a former disc's folders only (nobody was asked), or everything (a person said Yes); the
// user's own files survive all but the last.
TEST(ConversionJob, PrepareDvdFolderClearsAsAskedAndMakesAudioTs) {
  struct TCase {
    TDvdFolderClearing clearing;
    // The first flag stands for the old contents of both disc folders, VIDEO_TS and AUDIO_TS,
    // which are kept or cleared together.
    bool videoTsKept, notesKept;
  } cases[] = {{TDvdFolderClearing::Nothing, true, true},
               {TDvdFolderClearing::DiscFolders, false, true},
               {TDvdFolderClearing::Everything, false, false}};
  for (const auto& c : cases) {
    testsupport::TTempDir dir;
    const fs::path folder = dir / "work" / "Film";
    fs::create_directories(folder / "AUDIO_TS");
    fs::create_directories(folder / "VIDEO_TS");
    testsupport::WriteTextFile(folder / "VIDEO_TS" / "VTS_01_1.VOB", "old");
    testsupport::WriteTextFile(folder / "AUDIO_TS" / "stale", "old");
    testsupport::WriteTextFile(folder / "notes.txt", "mine");
    std::string error;
    ASSERT_TRUE(PrepareDvdFolder(folder.string() + "/", c.clearing, error)) << error;
    // Holds even after everything was cleared: AUDIO_TS is made again after the clearing, empty.
    EXPECT_TRUE(fs::is_directory(folder / "AUDIO_TS"));
    EXPECT_EQ(fs::exists(folder / "VIDEO_TS" / "VTS_01_1.VOB"), c.videoTsKept) << int(c.clearing);
    EXPECT_EQ(fs::exists(folder / "AUDIO_TS" / "stale"), c.videoTsKept) << int(c.clearing);
    EXPECT_EQ(fs::exists(folder / "notes.txt"), c.notesKept) << int(c.clearing);
  }

  testsupport::TTempDir dir;
  std::string error;
  // Neither "new" nor "Other" exists, so missing parents are made as well.
  ASSERT_TRUE(PrepareDvdFolder((dir / "new/Other/").string(), TDvdFolderClearing::Nothing, error)) << error;
  EXPECT_TRUE(fs::is_directory(dir / "new/Other/AUDIO_TS"));
  // A plain file in the place of a parent folder makes the creation fail, and the error has to
  // name the folder that could not be made.
  testsupport::WriteTextFile(dir / "file", "x");
  EXPECT_FALSE(PrepareDvdFolder((dir / "file/Sub/").string(), TDvdFolderClearing::Nothing, error));
  EXPECT_THAT(error, testing::HasSubstr("AUDIO_TS"));
}

// One job at a time holds a DVD folder; the lock file lies beside the folder, goes with its holder,
// and a holder that dies without letting go leaves a folder the next job can take.
TEST(ConversionJob, ADvdFolderIsHeldByOneJobAtATime) {
  testsupport::TTempDir dir;
  const std::string folder = (dir / "work" / "clip").string() + "/";
  const std::string lockFile = (dir / "work" / ".clip.lock").string();
  // The lock lies beside the folder and not in it, so clearing the folder's contents cannot take
  // the lock file away.
  EXPECT_EQ(conversionjob::TDvdFolderLock::LockFileFor(folder), lockFile);
  std::string error;
  {
    // Both holders live in one process, so the lock has to belong to the holder and not to the
    // process. A lock of the fcntl record kind would let the second one in.
    conversionjob::TDvdFolderLock first, second;
    ASSERT_TRUE(first.Acquire(folder, error)) << error;
    EXPECT_TRUE(std::filesystem::exists(lockFile));
    EXPECT_FALSE(std::filesystem::exists(folder)) << "taking the lock makes nothing inside the folder";
    EXPECT_FALSE(second.Acquire(folder, error));
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(error, "The DVD folder \"" + folder + "\" is being written by another job; this job stops and changes nothing");
    first.Release();
    EXPECT_FALSE(std::filesystem::exists(lockFile));
    // Not released by hand: the end of the scope has to do it, which the check after the block
    // relies on.
    ASSERT_TRUE(second.Acquire(folder, error)) << error;
  }
  EXPECT_FALSE(std::filesystem::exists(lockFile)) << "gone with its holder";

  // A holder killed without letting go: the file stays, the lock does not.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    conversionjob::TDvdFolderLock held;
    std::string ignored;
    _exit(held.Acquire(folder, ignored) ? 0 : 1);
  }
  int status = 0;
  // Waiting makes sure the child is gone before the next Acquire(), and its exit code 0 proves
  // that it did hold the lock.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(lockFile));
  conversionjob::TDvdFolderLock next;
  // A leftover lock file alone does not mean that the folder is taken; what counts is whether
  // somebody holds the lock on it.
  EXPECT_TRUE(next.Acquire(folder, error)) << error;
}

TEST(ConversionJob, TheLockOfALongNameFitsAndStaysUnique) {
  testsupport::TTempDir dir;
  // 244 bytes: the plain lock name ".NAME.lock" is the longest a file name may be.
  const std::string fits(244, 'a');
  EXPECT_EQ(fs::path(TDvdFolderLock::LockFileFor((dir / fits).string() + "/")).filename().string(), "." + fits + ".lock");
  // Legal names of 250 bytes, one of them of two-byte characters: cut at a character, a hash added.
  std::string accented;
  // 125 characters of two bytes each make 250 bytes. With the dot in front and ".lock" behind, the
  // plain name would have 256, one more than the 255 a file name may have.
  for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";
  // These two differ in their last byte alone. Cutting would make their lock names equal, and the
  // two folders would then block each other; the hash keeps them apart.
  const std::string plain = std::string(249, 'b') + "1", other = std::string(249, 'b') + "2";
  std::set<std::string> names;
  for (const std::string& name : {plain, other, accented}) {
    SCOPED_TRACE(name.substr(240));
    const fs::path folder = dir / name;
    const std::string lock = TDvdFolderLock::LockFileFor(folder.string() + "/");
    const std::string lockName = fs::path(lock).filename().string();
    EXPECT_LE(lockName.size(), 255u);
    // A shortened name has the form dot, start of the folder name, dot, eight lowercase hex digits
    // and ".lock".
    EXPECT_TRUE(std::regex_match(lockName, std::regex(R"(\..+\.[0-9a-f]{8}\.lock)"))) << lockName;
    // Decoding replaces an incomplete UTF-8 sequence with a substitute character, so a name cut in
    // the middle of a character does not survive the round trip.
    EXPECT_EQ(QString::fromUtf8(lockName.data(), qsizetype(lockName.size())).toUtf8().toStdString(), lockName)
        << "cut inside a character";
    names.insert(lockName);
    TDvdFolderLock held;
    std::string error;
    // Taking the lock shows that the file system accepts the shortened name, beyond its length
    // being right on paper.
    ASSERT_TRUE(held.Acquire(folder.string() + "/", error)) << error;
    EXPECT_TRUE(fs::is_regular_file(lock));
  }
  EXPECT_EQ(names.size(), 3u);
}

TEST(ConversionJob, TheLockIsARegularFileOfOursAndNoLinkIsFollowed) {
  testsupport::TTempDir dir;
  const std::string folder = (dir / "clip").string() + "/";
  const fs::path lock = dir / ".clip.lock";
  const fs::path target = dir / "target";
  struct TCase {
    const char* Name;
    // Puts the obstacle at the path of the lock file before Acquire() is tried. An ASSERT inside
    // it leaves the lambda and not the test.
    std::function<void()> Make;
    const char* Error;
    std::string Target;  // what the link's target holds afterwards
  } cases[] = {
      {"a dangling link", [&] { fs::create_symlink(target, lock); }, "is a symbolic link; it is left as it is", "(none)"},
      {"a link to a file", [&] {
         testsupport::WriteTextFile(target, "mine");
         fs::create_symlink(target, lock);
       }, "is a symbolic link; it is left as it is", "mine"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); }, "is not a regular file of this user", "(none)"},
      {"a folder", [&] { fs::create_directory(lock); }, "cannot be locked", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Make();
    // symlink_status looks at the link itself. With status, a dangling link would look like a
    // missing file.
    const auto before = fs::symlink_status(lock).type();
    TDvdFolderLock held;
    std::string error;
    EXPECT_FALSE(held.Acquire(folder, error));
    EXPECT_THAT(error, ::testing::HasSubstr(c.Error));
    EXPECT_THAT(error, ::testing::HasSubstr(lock.string()));
    // Release() after a failed Acquire() must not touch what lies at the path, because this holder
    // never owned it.
    held.Release();
    // Left as it was: nothing made at the link's target, nothing removed.
    EXPECT_EQ(fs::symlink_status(lock).type(), before);
    EXPECT_EQ(fs::exists(target) ? testsupport::ReadWholeFile(target) : "(none)", c.Target);
    // For a link this removes the link and not its target, so the target needs a removal of its
    // own before the next case.
    fs::remove_all(lock);
    fs::remove_all(target);
  }
  // A lock file replaced while held is not removed by its former holder.
  TDvdFolderLock held;
  std::string error;
  ASSERT_TRUE(held.Acquire(folder, error)) << error;
  // The name now belongs to a different file from the one that was locked. Release() has to notice
  // this before removing by name, or it would delete the lock of another holder.
  fs::remove(lock);
  testsupport::WriteTextFile(lock, "someone else's");
  held.Release();
  EXPECT_EQ(testsupport::ReadWholeFile(lock), "someone else's");
}

// Only a VIDEO_TS with something in it is a disc to ask about; the DVD folder ends with "/".
TEST(ConversionJob, OnlyAFilledVideoTsIsAnExistingDisc) {
  testsupport::TTempDir dir;
  for (const char* folder : {"notes", "plain", "disc/VIDEO_TS"}) fs::create_directories(dir / folder);
  testsupport::WriteTextFile(dir / "notes" / "holiday.txt", "x");
  // Here the folder around VIDEO_TS has a file but VIDEO_TS itself is empty, so looking one level
  // too high would give the wrong answer.
  fs::create_directories(dir / "empty" / "VIDEO_TS");
  testsupport::WriteTextFile(dir / "empty" / "notes.txt", "x");
  testsupport::WriteTextFile(dir / "disc" / "VIDEO_TS" / "VIDEO_TS.IFO", "x");
  // A plain file named VIDEO_TS: the answer must be false, not an error from listing it.
  testsupport::WriteTextFile(dir / "plain" / "VIDEO_TS", "a file");
  EXPECT_FALSE(VideoTsHoldsFiles((dir / "notes/").string()));
  EXPECT_FALSE(VideoTsHoldsFiles((dir / "empty/").string()));
  EXPECT_FALSE(VideoTsHoldsFiles((dir / "plain/").string()));
  EXPECT_FALSE(VideoTsHoldsFiles((dir / "missing/").string()));
  EXPECT_TRUE(VideoTsHoldsFiles((dir / "disc/").string()));

  EXPECT_EQ(DvdFolderFor("/home/u/Movrana", "clip"), "/home/u/Movrana/clip/");
  // Trailing slashes of the working folder are reduced to one, and the result ends with exactly
  // one. For the root this gives "/clip/" and not "//clip/".
  EXPECT_EQ(DvdFolderFor("/home/u/Movrana//", "clip"), "/home/u/Movrana/clip/");
  EXPECT_EQ(DvdFolderFor("/", "clip"), "/clip/");
}

namespace {

// The entries as the log shows them.
std::vector<std::string> Shown(const std::vector<TJobLogEntry>& entries) {
  // A check item begins with "[X] " or "[ ] ", and a warning has "!" before its text, so one
  // comparison of strings covers kind, state, severity and wording.
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back((e.CheckItem ? (e.Checked ? "[X] " : "[ ] ") : "") + std::string(e.Severity == TSeverity::EVT_WARNING ? "!" : "") + e.Text);
  return out;
}

// A translation that changes nothing, for blocks whose English texts are compared.
std::string Same(std::string_view text) { return std::string(text); }

}  // namespace

TEST(ConversionJob, JobLogBlocksFollowTheSettings) {
  TMovranaSettings settings("/opt/movrana");
  EXPECT_EQ(Shown(BurnSettingsBlock(settings)),
            (std::vector<std::string>{"--------------Default burn settings begin--------------",
                                      "[X] Burn result to DVD", "[ ] Include originals", "[ ] Prefer SAO for DVD-R",
                                      "[ ] Don't eject after burn complete", "[X] Delete files after burn complete",
                                      "No default writer set", "--------------Default burn settings end--------------"}));
  EXPECT_EQ(Shown(EncodingBlock(settings, Same)),
            (std::vector<std::string>{"--------------Encoding begin--------------", "Encoder quality: 50%",
                                      "[ ] Engine Log"}));

  // Turns the switches round from the defaults checked above, so that a line tied to the wrong
  // setting shows up.
  settings.Burn_On_Dvd = false;
  settings.Burn_AddOriginalFilesToDvd = settings.Burn_Prefer_SAO_Mode = settings.Burn_Dont_Eject_At_Completion = true;
  settings.Burn_delete_files = false;
  // With a writer set, the line "No default writer set" goes and the chosen speed takes its place.
  settings.Burn_Writer = 'E';
  settings.Burn_Speed = "8x";
  // The quality is shown as a percentage that falls as this value rises: 3 gives 33%, as 100 / 3
  // cut to a whole number.
  settings.Enc_video_qmin = 3;
  settings.enc_Log_Engine_Messages = true;
  EXPECT_EQ(Shown(BurnSettingsBlock(settings)),
            (std::vector<std::string>{"--------------Default burn settings begin--------------",
                                      "[ ] Burn result to DVD", "[X] Include originals", "[X] Prefer SAO for DVD-R",
                                      "[X] Don't eject after burn complete", "[ ] Delete files after burn complete",
                                      "Default speed selected: 8x", "--------------Default burn settings end--------------"}));
  EXPECT_EQ(Shown(EncodingBlock(settings, Same)),
            (std::vector<std::string>{"--------------Encoding begin--------------", "Encoder quality: 33%",
                                      "[X] Engine Log"}));
  // The texts go through the translation.
  auto upper = [](std::string_view text) { return "T:" + std::string(text); };
  // Index 1 is the first line after the opening banner. The number is in place behind the
  // translated text.
  EXPECT_EQ(Shown(EncodingBlock(settings, upper))[1], "T:Encoder quality: 33%");
}

TEST(ConversionJob, TheJobsParametersFollowTheSettings) {
  TMovranaSettings settings("/opt/movrana");
  settings.Enc_target_size = 4400;
  settings.TvFmt_Video_Standard = e_video_standard::vs_forcentsc;
  settings.TvFmt_TV_Screen = e_tv_screen::tvs_forcewide;
  settings.Enc_Conversion_priority = TThreadPriority::tpHigher;
  settings.Enc_video_qmin = 5;
  settings.enc_Log_Engine_Messages = true;
  settings.Burn_AddOriginalFilesToDvd = true;
  TMenuStorage menu;
  menu.set_present(true);
  menu.title = "Holiday";

  const TConversionJobSettings job = JobSettingsFor(settings, "/work/Holiday/", menu);
  EXPECT_EQ(job.VideoFolder, "/work/Holiday/VIDEO_TS/");
  // The setting counts in MiB: 4400 gives 4613734400 bytes, which no longer fits into 32 bits,
  // hence the 64-bit factor.
  EXPECT_EQ(job.CapacityBytes, int64_t{4400} * 1024 * 1024);
  // The job carries plain numbers where the settings have enumerations, so these three checks pin
  // the numbers the enumerators turn into.
  EXPECT_EQ(job.VideoStandard, 2);
  EXPECT_EQ(job.TvScreen, 2);
  EXPECT_EQ(job.Priority, 4);
  EXPECT_EQ(job.VideoQMin, 5);
  EXPECT_TRUE(job.EngineLog);
  EXPECT_TRUE(job.AddOriginals);
  EXPECT_TRUE(job.Menu.present());
  EXPECT_EQ(job.Menu.title, "Holiday");
  // The two callbacks come back empty; the settings have nothing to put there.
  EXPECT_FALSE(job.OnPreparing);
  EXPECT_FALSE(job.OnSizesKnown);

  // A priority beyond the scale (a hand-edited store) is the highest the converter takes.
  settings.Enc_Conversion_priority = static_cast<TThreadPriority>(9);
  // A target size of 0 passes through as a capacity of 0 and is not replaced by a default.
  settings.Enc_target_size = 0;
  EXPECT_EQ(JobSettingsFor(settings, "/w/", menu).Priority, 6);
  EXPECT_EQ(JobSettingsFor(settings, "/w/", menu).CapacityBytes, 0);
}

TEST(ConversionJob, MenuSettingsBlockAndHandOver) {
  TMenuStorage menu;
  menu.auto_play = false;
  menu.sequential_play = false;
  EXPECT_EQ(Shown(MenuSettingsBlock(menu, Same)),
            (std::vector<std::string>{"--------------Menu settings begin--------------", "[X] Menu",
                                      "[ ] Auto start playback", "[X] Loop playback", "[ ] Sequential playback",
                                      "--------------Menu settings end--------------"}));
  // Without a menu its options have no meaning, so the block shrinks to the unchecked "Menu" line
  // between the banners. The banners are not translated.
  menu.set_present(false);
  auto upper = [](std::string_view text) { return "T:" + std::string(text); };
  EXPECT_EQ(Shown(MenuSettingsBlock(menu, upper)),
            (std::vector<std::string>{"--------------Menu settings begin--------------", "[ ] T:Menu",
                                      "--------------Menu settings end--------------"}));

  // The job's menu reaches the driver; a title whose file cannot be opened ends the start after it.
  struct TCase {
    bool present;
  } cases[] = {{true}, {false}};
  for (const TCase& c : cases) {
    // A new driver for each case, so the menu of the first cannot be seen in the second.
    TAvConversionDriver driver;
    TConversionJobSettings job;
    job.Menu.set_present(c.present);
    job.Menu.auto_play = false;
    job.Menu.loop_playback = false;
    job.Menu.sequential_play = false;
    job.Menu.title = "Summer";
    job.Menu.background = "/pictures/beach.jpg";
    job.Menu.set_entries_per_pages(6);
    job.Menu.Title_Font.Name = "DejaVu Serif";
    job.Menu.Title_Font.Size = 30;
    job.Menu.Title_Font.Style = TProjectFont::fsItalic | TProjectFont::fsStrikeOut;
    job.Menu.Title_Font.Color = 0x0000FF;
    TVideo_segments_collection titles;
    // The missing file makes StartJob() fail, so nothing is converted. The menu has been handed
    // over by then and can be read from the converter.
    titles.Add().FileSet.Add().Cluster.AddFile("/nonexistent/clip.avi", -1);
    std::string error;
    EXPECT_FALSE(driver.StartJob(titles, job, error));
    const TIfoParametersContext& ifo = driver.Converter().IfoParameters();
    const TDVD_Menu_collection& pages = driver.Converter().MenuCollection();
    EXPECT_EQ(ifo.menuPresent, c.present);
    // Without a menu the playback options and the look stay as they were.
    EXPECT_EQ(std::vector<bool>({ifo.autoPlay, ifo.loopPlayback, ifo.sequentialPlayback}),
              std::vector<bool>(3, !c.present));
    EXPECT_EQ(pages.Title.toStdString(), c.present ? "Summer" : "");
    EXPECT_EQ(pages.Background.toStdString(), c.present ? "/pictures/beach.jpg" : "");
    // 6 comes from the job, 4 is what the page collection has when nothing is handed over.
    EXPECT_EQ(pages.EntriesPerPage(), c.present ? 6 : 4);
    if (c.present) {
      // Italic and strike-out set the second and fourth of the four style flags; the colour number
      // arrives unchanged.
      EXPECT_EQ(pages.TitleFont(), (TFont{"DejaVu Serif", 30, false, true, false, true, 0x0000FF}));
    }
  }
}

TEST(ConversionJob, ProjectSizeLinesAndTheOriginalsThatDoNotFit) {
  const int64_t capacity = int64_t{4400} << 20, audio = int64_t{300} << 20, sources = int64_t{3500} << 20;
  // The expected lines use the program's own size formatting, so this test depends on the figures
  // and not on how they are written.
  auto B = [](int64_t n) { return ByteSizeToText(n); };
  struct TCase {
    bool addOriginals;
    int64_t availableVideo;
    std::vector<std::string> lines;
    bool addedAfter;
  } cases[] = {
      {false, capacity - audio, {"Project size " + B(capacity) + " (" + B(audio) + " audio - " + B(capacity - audio) + " video)"}, false},
      {true, int64_t{1} << 30,
       {"Project size " + B(capacity) + " (" + B(audio) + " audio - " + B(int64_t{1} << 30) + " video - " + B(sources) + " originals)"},
       true},
      {true, (int64_t{1} << 30) - 1,
       {"Project size " + B(capacity) + " (" + B(audio) + " audio - " + B(capacity - audio) + " video)"},
       false},
  };
  for (const auto& c : cases) {
    // The flag goes in as the wish and comes back as the decision, so a copy is passed and the
    // case keeps its own value for the comparison.
    bool add = c.addOriginals;
    EXPECT_EQ(Shown(ProjectSizeEntries({capacity, audio, c.availableVideo, sources}, add, Same)), c.lines);
    EXPECT_EQ(add, c.addedAfter);
  }
}
