/*
 * Drives the add and drop paths of TProjectFiles with real clips that ffmpeg makes in a temporary
 * folder. TAddRun ties one TProjectFiles to a recorder, to fixed settings and to hooks that count
 * or store what the run reports. A test writes its files, starts a run through Add or DropFiles,
 * and then compares the project, the warnings and the message boxes with exact expected lists.
 * Such lists also fix the order of the messages and catch extra ones, so a change of wording or
 * sorting shows up here.
 */
#include "ProjectTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using projecttest::TRecorder;
using testsupport::TTempDir;
namespace fs = std::filesystem;

// One box holds both lines. Log.Boxes is compared as a whole list, so a second box in the same run
// fails the test too.
const char* const kBox = "At least one file can't be converted.\nSee the log for more details.";

// Makes two seconds of 160x120 MPEG-4 video at 25 frames per second with stereo MP3 sound. Later
// checks depend on these numbers (the aspect ratio, the length, the chapter count) and on the
// sound being mp3, which one test puts on the blacklist.
void MakeAvi(const fs::path& file) {
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2", "-c:v", "mpeg4",
                                   "-q:v", "5", "-c:a", "libmp3lame", "-b:a", "96k", file.string()});
}

// The add run with recorded hooks and settings that make chapters on short clips.
struct TAddRun {
  TProjectFiles Files;
  TRecorder Log;
  TNewTitleDefaults Settings;
  // The run gets this by reference and clears it, so a later Add on the same object starts without
  // it.
  bool AutoFlag = false;
  int Builds = 0;
  std::vector<int> MenuPages;
  int SubtitleChanges = 0;

  TAddRun() {
    Log.Attach(Files);
    Settings.Chapters.IntervalMs = 500;
    Settings.Chapters.SkipSmall = false;
    Settings.Aud_default_language = "fr";
    Settings.Stt_default_language = "de";
    Settings.Stt_relative_position = 70;
    Settings.Stt_Default_Font.Name = "DejaVu Sans";
    Settings.Stt_Default_Font.Size = 20;
    Settings.Auth_Loop_Playback = false;
    Settings.Menu_Default_title = "From settings";
    Settings.Menu_Entries_Per_Pages = 0x105;  // low byte 5
    // The hooks capture this, so a TAddRun has to stay where it was built. In a copy they would
    // still read and count in the first object.
    Files.Defaults = [this] { return Settings; };
    Files.StartBuild = [this] { ++Builds; };
    Files.ShowMenuPageOfLastTitle = [this](int page) { MenuPages.push_back(page); };
    Files.OnSubtitlesChanged = [this](TVideoSegmentstorage&) { ++SubtitleChanges; };
    // Integer division: the font size 20 set above gives 3300 / 40 = 82, the line_break that the
    // subtitles are expected to get.
    Files.LineCharCount = [](const TProjectFont& font) { return 3300 / (font.Size * 2); };
    Files.SetupFileFilters();
  }
  // AddPendingFiles empties the vector it is given, so Add takes its names by value and leaves the
  // caller's list alone.
  void Add(std::vector<std::string> names) { Files.AddPendingFiles(names, AutoFlag); }
  // Keeps the order of the log, which lets tests compare the whole list and so check the sequence
  // of the warnings as well.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> lines;
    for (const auto& [severity, text] : Log.Lines)
      if (severity == TSeverity::EVT_WARNING) lines.push_back(text);
    return lines;
  }
};

// Placeholder titles over one small file, to bring the project near its limit.
void FillTitles(TProjectFiles& files, const fs::path& file, int count) {
  // Goes straight to the collection, without probing and without the hooks of a run. The root
  // count does not follow by itself, hence the SyncRootCount at the end.
  for (int n = 0; n < count; ++n) {
    TVideoSegmentstorage& title = files.Project().Add();
    title.friendly_name = "T" + std::to_string(n);
    title.FileSet.Add().Cluster.AddFile(file.string(), -1);
  }
  files.SyncRootCount();
}

TEST(AddFiles, NewTitleFromAProbedSourceWithSubtitlesBesideIt) {
  TTempDir dir;
  const fs::path film = dir / "film.avi";
  MakeAvi(film);
  // film2.srt is meant to match, because the base name counts as a prefix. FILM.IT.SRT checks that
  // case is ignored, and the folder made next has a matching name but is no file.
  for (const char* name : {"film.srt", "film.en.srt", "film2.srt", "other.srt", "FILM.IT.SRT"}) projecttest::WriteSrt(dir / name);
  fs::create_directory(dir / "film.folder.srt");
  TAddRun run;
  run.AutoFlag = true;
  run.Add({film.string()});
  ASSERT_EQ(run.Files.Project().Count(), 1) << run.Log.All();
  EXPECT_TRUE(run.Log.Boxes.empty()) << run.Log.All();
  // With titles present the root count is one more than their number; an emptied project reports
  // 0.
  EXPECT_EQ(run.Files.RootCount(), 2);
  EXPECT_EQ(run.Builds, 1);
  EXPECT_FALSE(run.AutoFlag);
  EXPECT_EQ(run.MenuPages, std::vector<int>{0});

  const TVideoSegmentstorage& title = *run.Files.Project().Items(0);
  EXPECT_EQ(title.friendly_name, "film");
  const TAvFileCluster& group = *title.FileSet.Items(0);
  ASSERT_EQ(group.Cluster.Count(), 1);
  EXPECT_EQ(group.Cluster.GetAtom(0).FileSize(), static_cast<int64_t>(fs::file_size(film)));
  EXPECT_EQ(group.FormatName, "avi");
  EXPECT_NEAR(group.FrameRate, 25.0, 1e-3);
  EXPECT_NEAR(group.AspectRatio, 160.0 / 120.0, 1e-3);
  // Durations are in microseconds. The tolerance of 0.1 s is there because the encoded streams
  // need not end exactly at two seconds.
  EXPECT_NEAR(static_cast<double>(group.duration_from_user), 2e6, 1e5);
  EXPECT_EQ(group.duration_from_user, group.duration_from_file);
  EXPECT_TRUE(group.Sync_Ok);
  // Calculated from the probed length instead of a fixed 4, since a clip slightly under two
  // seconds has one chapter less: 1990000 / 500000 is 3.
  EXPECT_EQ(title.Chapters.Count(), static_cast<int>(group.duration_from_user / 500000));

  // The streams as ffprobe sees them.
  const auto probe = testsupport::RunCommand({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type", "-of",
                                              "csv=p=0", film.string()});
  ASSERT_EQ(probe.exitCode, 0) << probe.output;
  std::istringstream lines(probe.output);
  std::vector<std::string> expected;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) expected.push_back(line);
  // Has to be an ASSERT, because the loop below uses the same index for both lists.
  ASSERT_EQ(title.Streams.Count(), static_cast<int>(expected.size()));
  for (int i = 0; i < title.Streams.Count(); ++i) {
    const Tsegment_stream& stream = *title.Streams.Items(i);
    // The "?" equals no type that ffprobe prints, so a stream of another kind fails the
    // comparison.
    const std::string type = stream.stream_type == EStreamType::ST_VIDEO ? "video" : stream.stream_type == EStreamType::ST_AUDIO ? "audio" : "?";
    EXPECT_EQ(std::to_string(stream.stream_index) + "," + type, expected[static_cast<size_t>(i)]);
    EXPECT_EQ(stream.language, "fr");
    EXPECT_EQ(stream.file_index, 0);
    EXPECT_FALSE(stream.discard);
  }
  EXPECT_EQ(title.AudioStreamCount(), 1);
  // rfind with position 0 can match at the start only, so this tests the prefix and leaves the
  // rest of the description open.
  EXPECT_EQ(title.AudioStream(0)->description.rfind("Audio: mp3", 0), 0u) << title.AudioStream(0)->description;

  // film*.* subtitle files, whatever their case; not other.srt, not the folder.
  std::vector<std::string> attached;
  for (int k = 0; k < title.External_Subts.Count(); ++k) {
    const TExternal_Subt& subtitle = *title.External_Subts.Items(k);
    attached.push_back(fs::path(subtitle.filename()).filename().string());
    EXPECT_TRUE(subtitle.IsValid());
    EXPECT_EQ(subtitle.language(), "de");
    EXPECT_EQ(subtitle.Relative_position(), 70);
    EXPECT_EQ(subtitle.Font().Name, "DejaVu Sans");
    EXPECT_EQ(subtitle.line_break(), 82);
    EXPECT_EQ(subtitle.code_page(), 0u);  // the system's: UTF-8, or Western European when not UTF-8
  }
  // The order ignores case: a plain byte order would put FILM.IT.SRT first. film2.srt comes last
  // because '.' sorts before '2'.
  EXPECT_EQ(attached, (std::vector<std::string>{"film.en.srt", "FILM.IT.SRT", "film.srt", "film2.srt"}));
  // Four files were attached but the change is announced once for the title.
  EXPECT_EQ(run.SubtitleChanges, 1);

  // The first title brought the menu settings; a later one leaves the menu alone.
  EXPECT_EQ(run.Files.Menu().title, "From settings");
  EXPECT_EQ(run.Files.Menu().entries_per_pages(), 5);
  EXPECT_FALSE(run.Files.Menu().loop_playback);
  run.Settings.Menu_Default_title = "Changed";
  fs::copy_file(film, dir / "second.avi");
  run.Add({(dir / "second.avi").string()});
  EXPECT_EQ(run.Files.Project().Count(), 2);
  EXPECT_EQ(run.Files.Menu().title, "From settings");
  // Still 1, because the first run cleared AutoFlag and the second one therefore started no build.
  EXPECT_EQ(run.Builds, 1);
}

TEST(AddFiles, ProjectFileAmongTheNamesReplacesTheProject) {
  TTempDir dir;
  MakeAvi(dir / "a.avi");
  projecttest::WriteSrt(dir / "b.srt");
  // c.movrana: one title over a copy of the clip.
  fs::copy_file(dir / "a.avi", dir / "saved.avi");
  {
    TProjectFiles saved;
    TVideoSegmentstorage& title = saved.Project().Add();
    title.friendly_name = "from the project";
    title.FileSet.Add().Cluster.AddFile((dir / "saved.avi").string(), -1);
    title.Streams.Add().stream_type = EStreamType::ST_VIDEO;
    ASSERT_TRUE(saved.SaveProject((dir / "c.Movrana").string()));
    // The rename gives the file a lower-case ending, so the drop has to recognise a project file
    // whatever the case of its ending.
    fs::rename(dir / "c.Movrana", dir / "c.movrana");
  }
  TAddRun run;
  // Stays at -1 if the hook never reports 0, so the check for 1 also proves that the count went
  // through 0.
  int titlesWhenLoaded = -1;
  run.Files.OnRootCountChanged = [&](int count) {
    if (count == 0) titlesWhenLoaded = run.Files.Project().Count();
  };
  // Dropped on empty space: the subtitle name is skipped, the names are sorted first.
  run.Files.DropFiles({(dir / "c.movrana").string(), (dir / "b.srt").string(), (dir / "a.avi").string()}, -1, run.AutoFlag);
  EXPECT_EQ(titlesWhenLoaded, 1);  // a.avi was added before the project replaced it
  ASSERT_EQ(run.Files.Project().Count(), 1) << run.Log.All();
  EXPECT_EQ(run.Files.Project().Items(0)->friendly_name, "from the project");
  EXPECT_EQ(run.Files.Project().GetProject_Name(), "c");
  EXPECT_TRUE(run.Warnings().empty()) << run.Log.All();
  EXPECT_TRUE(run.Log.Boxes.empty());
  EXPECT_TRUE(run.MenuPages.empty());  // the run ended with the project
}

TEST(AddFiles, TitleLimitSixtyFour) {
  TTempDir dir;
  MakeAvi(dir / "a.avi");
  fs::copy_file(dir / "a.avi", dir / "b.avi");
  TAddRun run;
  // The placeholders use the same a.avi that is added next. No warning is expected for that, so a
  // file held by titles from before the run does not count as a duplicate.
  FillTitles(run.Files, dir / "a.avi", 63);
  run.Add({(dir / "a.avi").string()});
  EXPECT_EQ(run.Files.Project().Count(), 64) << run.Log.All();
  // The page is the number of titles divided by the page size, 64 / 4 = 16. The index of the last
  // title, 63 / 4, would give 15.
  EXPECT_EQ(run.MenuPages, std::vector<int>{64 / 4});  // the menu kept its page size of 4
  // c.avi does not exist, yet one warning is expected for the two names: the run stops at the
  // limit before it looks at the second.
  run.Add({(dir / "b.avi").string(), (dir / "c.avi").string()});
  EXPECT_EQ(run.Files.Project().Count(), 64);
  EXPECT_EQ(run.Warnings(),
            std::vector<std::string>{"The limit in number of segments (64) has been reached. No other segments can be added."});
  EXPECT_TRUE(run.Log.Boxes.empty());
}

TEST(AddFiles, VobSetPartsMakeOneTitle) {
  TTempDir dir;
  const fs::path whole = dir / "whole.vob";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=2", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "mpeg2video", "-b:v",
                                   "1000k", "-c:a", "ac3", "-b:a", "192k", "-f", "vob", whole.string()});
  // Two parts cut at a pack boundary.
  std::ifstream in(whole, std::ios::binary);
  // The extra parentheses around the first argument keep the compiler from reading this line as
  // the declaration of a function.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Rounds half the size down to a multiple of 2048. For 301000 bytes, 150500 / 2048 is 73, so the
  // cut falls at 149504.
  const size_t cut = bytes.size() / 2 / 2048 * 2048;
  testsupport::WriteTextFile(dir / "VTS_01_1.VOB", bytes.substr(0, cut));
  testsupport::WriteTextFile(dir / "VTS_01_2.VOB", bytes.substr(cut));
  TAddRun run;
  // Given in the wrong order on purpose. After sorting, part 1 comes first and takes part 2 into
  // its cluster, so the later name of part 2 is skipped with a warning.
  run.Add({(dir / "VTS_01_2.VOB").string(), (dir / "VTS_01_1.VOB").string()});
  ASSERT_EQ(run.Files.Project().Count(), 1) << run.Log.All();
  const TFileCluster& cluster = run.Files.Project().Items(0)->FileSet.Items(0)->Cluster;
  ASSERT_EQ(cluster.Count(), 2);
  EXPECT_EQ(cluster.TotalSize(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(run.Files.Project().Items(0)->friendly_name, "VTS_01_1");
  EXPECT_EQ(run.Warnings(), std::vector<std::string>{"File \"VTS_01_2.VOB\" is already inside a file cluster. Skipped"});
  EXPECT_TRUE(run.Log.Boxes.empty());
}

// MP4 and MOV sources (the phone's and camera's containers) convert in sync: added without a warning.
TEST(AddFiles, Mp4AndMovSourcesAreAddedWithoutWarnings) {
  TTempDir dir;
  for (const char* name : {"phone.mp4", "camera.mov"})
    testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=1", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", "mpeg4", "-c:a", "aac",
                                     (dir / name).string()});
  TAddRun run;
  run.Add({(dir / "phone.mp4").string(), (dir / "camera.mov").string()});
  ASSERT_EQ(run.Files.Project().Count(), 2) << run.Log.All();
  // FFmpeg has one demuxer for both containers, with a name list that begins with "mov", so the
  // prefix is compared and not the whole name.
  EXPECT_EQ(run.Files.Project().Items(0)->FileSet.Items(0)->FormatName.rfind("mov", 0), 0u);
  EXPECT_EQ(run.Warnings(), std::vector<std::string>{}) << run.Log.All();
  EXPECT_TRUE(run.Log.Boxes.empty());
}

TEST(AddFiles, RefusedFilesAreReportedOnceWithOneBox) {
  TTempDir dir;
  const fs::path tone = dir / "tone.mp3";
  testsupport::GenerateWithFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-c:a",
                                   "libmp3lame", tone.string()});
  testsupport::WriteTextFile(dir / "notes.avi", "this is no film");
  TAddRun run;
  int statusShown = 0;
  run.Files.ShowLastLogEntry = [&] { ++statusShown; };
  // Makes clip.avi fail because of its sound, although its video is fine. tone.mp3 is still
  // reported for its missing video stream.
  run.Files.StreamBlacklist().push_back("mp3");
  MakeAvi(dir / "clip.avi");
  run.Add({tone.string(), (dir / "notes.avi").string(), (dir / "clip.avi").string()});
  EXPECT_EQ(run.Files.Project().Count(), 0);
  const std::vector<std::string> warnings = run.Warnings();
  const auto has = [&](const std::string& text) { return std::find(warnings.begin(), warnings.end(), text) != warnings.end(); };
  EXPECT_TRUE(has("File \"" + tone.string() + "\" not added (doesn't contain a video stream)")) << run.Log.All();
  EXPECT_TRUE(has("File \"" + (dir / "notes.avi").string() + "\" is unsupported or not A/V file")) << run.Log.All();
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.starts_with("File \"clip.avi\" not added (no support for Stream \"Audio: mp3");
  })) << run.Log.All();
  // The status line is refreshed once for each of the three refused files, while the box appears
  // once for the run.
  EXPECT_EQ(statusShown, 3);
  EXPECT_EQ(run.Log.Boxes, std::vector<std::string>{kBox});
}

TEST(AddFiles, NamesArrivingDuringARunAreAddedAfterIt) {
  TTempDir dir;
  MakeAvi(dir / "a.avi");
  fs::copy_file(dir / "a.avi", dir / "b.avi");
  fs::copy_file(dir / "a.avi", dir / "c.avi");
  TAddRun run;
  int calls = 0;
  // Another instance's command line handled while the run keeps the window alive.
  run.Files.ProcessMessages = [&] {
    // The hook may be called many times during a run. The counter goes up before the nested call,
    // so that call cannot lead to a second one.
    if (calls++ != 0) return;
    EXPECT_TRUE(run.Files.Busy());
    std::vector<std::string> more = {(dir / "c.avi").string(), (dir / "a.avi").string()};
    // Called while the run is busy, this takes the names over, which empties the vector. They are
    // added when the first batch is done, so c follows a and b, and the second a.avi is found as a
    // duplicate.
    run.Files.AddPendingFiles(more, run.AutoFlag);
    EXPECT_TRUE(more.empty());
  };
  run.Add({(dir / "b.avi").string(), (dir / "a.avi").string()});
  EXPECT_FALSE(run.Files.Busy());
  std::vector<std::string> names;
  for (int n = 0; n < run.Files.Project().Count(); ++n) names.push_back(run.Files.Project().Items(n)->friendly_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"})) << run.Log.All();
  EXPECT_EQ(run.Warnings(), std::vector<std::string>{"File \"a.avi\" is already inside a file cluster. Skipped"});
}

TEST(AddFiles, SubtitlesDroppedOnATitle) {
  TTempDir dir;
  MakeAvi(dir / "film.avi");
  projecttest::WriteSrt(dir / "film.srt");
  projecttest::WriteSrt(dir / "extra.srt");
  testsupport::WriteTextFile(dir / "broken.srt", "no subtitles in here\n");
  TAddRun run;
  // Adding the film already attaches film.srt beside it, which makes the same file a duplicate in
  // the drop below.
  run.Add({(dir / "film.avi").string()});
  ASSERT_EQ(run.Files.Project().Count(), 1);
  const TVideoSegmentstorage& title = *run.Files.Project().Items(0);
  ASSERT_EQ(title.External_Subts.Count(), 1);
  // The target is title 0, so these names are taken as its subtitles. The warnings below follow
  // the order of the drop: sorted names would put broken.srt before film.srt.
  run.Files.DropFiles({(dir / "film.srt").string(), (dir / "extra.srt").string(), (dir / "broken.srt").string()}, 0, run.AutoFlag);
  ASSERT_EQ(title.External_Subts.Count(), 2) << run.Log.All();
  EXPECT_EQ(title.External_Subts.Items(1)->filename(), (dir / "extra.srt").string());
  // A file without a subtitle is not attached, and the log says why.
  EXPECT_EQ(run.Warnings(),
            (std::vector<std::string>{"Subtitle File \"film.srt\" ignored, it is already included in this video segments.",
                                      "Subtitle file " + (dir / "broken.srt").string() +
                                          " holds no subtitle that can be shown"}));
  EXPECT_EQ(run.Files.Project().Count(), 1);
  EXPECT_TRUE(run.Log.Boxes.empty());
}

}  // namespace
